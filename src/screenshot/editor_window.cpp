#include "screenshot/editor_window.hpp"

#include "screenshot/overlay_windows.hpp"
#include "support/json.hpp"
#include "support/log.hpp"
#include "support/text.hpp"
#include "support/unicode.hpp"

namespace vx::screenshot {

namespace {

constexpr std::string_view kDataUriMark = "data:image";

// The payload as received when it already is a data URI (after leading blanks), else a PNG one.
// Trimming the end too cannot change the test: the mark holds no white space.
std::string data_uri_of(std::string_view payload) {
  if (unicode::trim(payload).starts_with(kDataUriMark)) return std::string(payload);
  return vx::fmt("data:image/png;base64,{}", payload);
}

// The data script's body: the two globals, then the event.
std::string data_script_body(std::string_view data_uri, std::string_view user_id) {
  return vx::fmt(
      "            window.__SCREENSHOT_DATA__ = {};\n"
      "            window.user_id = {};\n"
      "            console.log('Base64 image data set, length:', window.__SCREENSHOT_DATA__.length);\n"
      "            window.dispatchEvent(new CustomEvent('screenshot-data-ready', {{\n"
      "                detail: {{ dataLength: window.__SCREENSHOT_DATA__.length }}\n"
      "            }}));\n"
      "            console.log('screenshot-data-ready event dispatched');\n",
      script_text(data_uri), script_text(user_id));
}

// A hidden editor window was built ahead and not yet shown: nothing else hides the editor.
bool built_ahead(const shell::Window& window) { return !window.is_visible().value_or(true); }

// Shows the editor built ahead as a new one opens: maximized, centred (it was built so) and focused.
Status open_built_ahead(shell::Window& window) {
  if (Status shown = window.show(); !shown) return shown;
  return window.set_focus();
}

struct HandOverTarget {
  shell::WindowPtr window;
  bool built_ahead = false;  // still hidden: shown once its scripts are on their way
};

// The window the hand-over goes to: the open editor (focused), the one built ahead or a new one; a
// failure is the routine's answer.
Result<HandOverTarget> editor_for_hand_over(shell::App& app) {
  shell::WindowPtr window = app.get_window(kEditorLabel);
  if (window && !built_ahead(*window)) {
    log::info(kLogTarget, "Editor window already exists, focusing...");
    if (Status focused = window->set_focus(); !focused) {
      return Err{vx::fmt("Failed to focus window: {}", focused.error())};
    }
    return HandOverTarget{window};
  }
  log::info(kLogTarget, "Creating new editor window...");
  if (window) return HandOverTarget{window, true};
  auto built = app.create_window(editor_window_options());
  if (built) return HandOverTarget{std::move(*built)};
  // The editor built ahead can appear between the look-up and the build: that one is taken.
  window = app.get_window(kEditorLabel);
  if (!window || !built_ahead(*window)) return Err{vx::fmt("Failed to create editor window: {}", built.error())};
  return HandOverTarget{window, true};
}

}  // namespace

shell::WindowOptions editor_window_options() {
  shell::WindowOptions o;
  o.label = std::string(kEditorLabel);
  o.url = "/screenshot-editor/dist/index.html";
  o.title = "Screenshot Editor";
  o.size = {1200, 800};
  o.min_size = shell::LogicalSize{800, 600};
  o.resizable = o.minimizable = o.maximizable = o.closable = true;
  o.maximized = true;
  o.centered = true;
  o.visible = true;
  o.focused = true;
  // Every stroke, blur and undo redraws a full-size canvas; composited in software, each such frame
  // took a quarter of a second or more.
  o.composite_without_gpu = false;
  return o;
}

std::string editor_data_script(std::string_view data_uri, std::string_view user_id) {
  return vx::fmt("setTimeout(function() {{\n{}        }}, 500);", data_script_body(data_uri, user_id));
}

std::string editor_data_script_now(std::string_view data_uri, std::string_view user_id) {
  return vx::fmt("(function() {{\n{}        }})();", data_script_body(data_uri, user_id));
}

Status open_editor_window_with_base64(shell::App& app, Screenshots& s, std::string_view payload) {
  log::info(kLogTarget, "open_editor_window_with_base64 called (base64 length: {})", payload.size());
  std::string user_id;
  if (auto stored = s.services.user_id(app)) {
    user_id = std::move(*stored);
  } else {
    log::warn(kLogTarget, "⚠️ No User ID found for editor! Using 'unknown'");
    user_id = "unknown";
  }
  if (unicode::trim(payload).empty()) return Err{std::string("Received empty base64 payload")};
  const std::string data_uri = data_uri_of(payload);

  // The only wait, before any window is touched: the page's 5 s wait for its data starts when the
  // window loads, and a refresh must not eat into it.
  auto token = s.services.access_token(app);
  const std::string access_token = token ? std::move(token).value() : std::string();

  auto target = editor_for_hand_over(app);
  if (!target) return Err{target.take_error()};
  shell::Window& window = *target->window;

  bool page_ready = false;
  {
    auto editor = s.editor.lock();
    page_ready = editor->ready.lock() == target->window;
  }
  const std::string data_script =
      page_ready ? editor_data_script_now(data_uri, user_id) : editor_data_script(data_uri, user_id);
  (void)eval_in_window(window, api_url_script(s));
  (void)eval_in_window(window, vx::fmt("window.__ACCESS_TOKEN__ = {};", script_text(access_token)));
  if (Status sent = eval_in_window(window, data_script); !sent) {
    return Err{vx::fmt("Failed to set screenshot data: {}", sent.error())};
  }
  // The page of an editor built ahead takes its image while the window manager maps the window: its
  // first frame at the full size is the slow part of a showing.
  if (target->built_ahead) {
    if (Status opened = open_built_ahead(window); !opened) {
      return Err{vx::fmt("Failed to create editor window: {}", opened.error())};
    }
  }
  log::info(kLogTarget, "✅ Image data sent to frontend");
  log::info(kLogTarget, "✅ Editor window opened/focused with base64 data");
  return {};
}

Status open_editor_window_with_base64(shell::App& app, std::string_view payload) {
  auto s = screenshots(app);
  if (!s) return Err{std::string("Screenshots are not available")};
  return open_editor_window_with_base64(app, *s, payload);
}

void build_editor_ahead(shell::App& app) {
  // An editor is open (or being opened): the next one is built after it closes.
  if (app.get_window(kEditorLabel)) return;
  shell::WindowOptions o = editor_window_options();
  o.visible = false;
  o.page_globals.emplace_back(std::string(kEditorBuiltAheadGlobal), json::Value(true));
  auto built = app.create_window(o);
  // Lost to a hand-over that built its own: nothing to do.
  if (!built) {
    if (!app.get_window(kEditorLabel)) log::warn(kLogTarget, "⚠️ Could not build the editor ahead: {}", built.error());
    return;
  }
  log::info(kLogTarget, "🔧 Editor window built ahead (hidden)");
}

void start_building_editor_ahead(shell::App& app, std::shared_ptr<Screenshots> s) {
  app.listen(std::string(kEditorReadyEvent), [&app, weak = std::weak_ptr<Screenshots>(s)](const json::Value&) {
    auto shots = weak.lock();
    if (!shots) return;
    // One editor at a time: the page that said so is the editor window's.
    shell::WindowPtr window = app.get_window(kEditorLabel);
    shots->editor.lock()->ready = window;
  });
  s->editor.lock()->build_ahead = true;
  if (!s->services.later) return;
  s->services.later(kEditorAheadAfterStart, [&app] { build_editor_ahead(app); });
}

void editor_window_destroyed(shell::App& app) {
  auto s = screenshots(app);
  if (!s || !s->editor.lock()->build_ahead || !s->services.later) return;
  s->services.later(kEditorAheadAfterClose, [&app] { build_editor_ahead(app); });
}

void register_editor_commands(lib::Dispatcher& d) {
  d.add<std::string>("open_editor_window_with_base64", lib::Runs::Task, {"base64Data"},
                     [](shell::App& app, std::string payload) -> lib::CommandResult {
                       if (Status opened = open_editor_window_with_base64(app, payload); !opened) {
                         return Err{opened.error()};
                       }
                       return json::Value();
                     });
}

}  // namespace vx::screenshot
