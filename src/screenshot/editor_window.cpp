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
  return o;
}

std::string editor_data_script(std::string_view data_uri, std::string_view user_id) {
  return vx::fmt(
      "setTimeout(function() {{\n"
      "            window.__SCREENSHOT_DATA__ = {};\n"
      "            window.user_id = {};\n"
      "            console.log('Base64 image data set, length:', window.__SCREENSHOT_DATA__.length);\n"
      "            window.dispatchEvent(new CustomEvent('screenshot-data-ready', {{\n"
      "                detail: {{ dataLength: window.__SCREENSHOT_DATA__.length }}\n"
      "            }}));\n"
      "            console.log('screenshot-data-ready event dispatched');\n"
      "        }}, 500);",
      script_text(data_uri), script_text(user_id));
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
  const std::string data_script = editor_data_script(data_uri_of(payload), user_id);

  // The only wait, before any window is touched: the page's 5 s wait for its data starts when the
  // window loads, and a refresh must not eat into it.
  auto token = s.services.access_token(app);
  const std::string access_token = token ? std::move(token).value() : std::string();

  shell::WindowPtr window = app.get_window(kEditorLabel);
  if (window) {
    log::info(kLogTarget, "Editor window already exists, focusing...");
    if (Status focused = window->set_focus(); !focused) {
      return Err{vx::fmt("Failed to focus window: {}", focused.error())};
    }
  } else {
    log::info(kLogTarget, "Creating new editor window...");
    auto built = app.create_window(editor_window_options());
    if (!built) return Err{vx::fmt("Failed to create editor window: {}", built.error())};
    window = std::move(*built);
  }

  (void)eval_in_window(*window, api_url_script(s));
  (void)eval_in_window(*window, vx::fmt("window.__ACCESS_TOKEN__ = {};", script_text(access_token)));
  if (Status sent = eval_in_window(*window, data_script); !sent) {
    return Err{vx::fmt("Failed to set screenshot data: {}", sent.error())};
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
