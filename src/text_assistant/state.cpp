/*
 * Builds the assistant's record, makes and hides its two windows, and supplies the text checks
 * used on captures. Start-up registers the menu-moved hook at once; 700 ms later the runtime's
 * timer creates the windows hidden, then starts the selection monitor. The recorded rectangles
 * follow the windows: a move or refresh overwrites the menu's, and hiding empties it, which is how
 * refresh_menu_bounds knows there is nothing to re-read.
 */
#include "text_assistant/state.hpp"

#include <cmath>
#include <thread>

#include "lib/window_events.hpp"
#include "support/log.hpp"
#include "support/unicode.hpp"

namespace vx::text_assistant {

using namespace std::chrono_literals;

TextAssistant::TextAssistant(TextAssistantServices s) : services(std::move(s)) {
  if (!services.gate) services.gate = std::make_shared<InjectionGate>();
  // Wrapped once the gate exists, since GatedInput dereferences it on each simulated key. From
  // here on the program's own keys are counted, whichever input layer was handed in.
  if (services.input) services.input = std::make_shared<GatedInput>(services.input, services.gate);
  // The runtime owns its clock, so this pointer's deleter does nothing and the runtime must
  // outlive the assistant.
  if (!services.clock) services.clock = services.runtime ? std::shared_ptr<Clock>(&services.runtime->clock(), [](Clock*) {})
                                                         : shared_system_clock();
}

std::shared_ptr<TextAssistant> text_assistant(shell::App& app) { return app.state<TextAssistant>(); }

namespace {

shell::WindowOptions window_options(std::string_view label, std::string url, int32_t size) {
  shell::WindowOptions o;
  o.label = std::string(label);
  o.url = std::move(url);
  o.title = std::string(kWindowTitle);
  o.size = {double(size), double(size)};
  o.visible = false;
  o.focused = false;
  // Showing or clicking the windows leaves the focus, and the selection, where the user works.
  o.focusable = false;
  o.decorations = false;
  o.transparent = true;
  o.always_on_top = true;
  o.skip_taskbar = true;
  o.utility = true;
  o.resizable = false;
  o.minimizable = false;
  o.maximizable = false;
  o.closable = false;
  // Never focused, they are always in the background, under tooltips and notifications.
  o.composite_without_gpu = false;
  return o;
}

}  // namespace

shell::WindowOptions icon_window_options() {
  shell::WindowOptions o = window_options(kIconWindow, "/text-assistant/icon.html", kIconSize);
  o.min_size = o.size;
  o.max_size = o.size;
  // Equal limits already keep it at 26; a GTK window that is not resizable ignores its default
  // size and takes the web view's 200x200 instead.
  o.resizable = true;
  o.shadow = false;
  return o;
}

shell::WindowOptions menu_window_options() {
  return window_options(kMenuWindow, "/text-assistant/menu.html", kMenuSize);
}

void precreate_windows(shell::App& app, const TextAssistant&) {
  // An existing window is left alone, so the trigger can call this again and retry a creation that
  // failed at start-up.
  if (!app.get_window(kIconWindow)) {
    if (auto created = app.create_window(icon_window_options()); !created) {
      log::warn(kLogTarget, "⚠️ Failed to precreate text-assistant icon: {}", created.error());
    }
  }
  if (!app.get_window(kMenuWindow)) {
    if (auto created = app.create_window(menu_window_options()); !created) {
      log::warn(kLogTarget, "⚠️ Failed to precreate text-assistant menu: {}", created.error());
    }
  }
}

void hide_window_by_label(shell::App& app, TextAssistant& ta, std::string_view label) {
  if (shell::WindowPtr window = app.get_window(label)) (void)window->hide();
  // Emptied even when the window does not exist or its hide fails, so the record does not keep a
  // window that was asked to go.
  if (label == kIconWindow) ta.icon_bounds.set(std::nullopt);
  if (label == kMenuWindow) {
    ta.menu_bounds.set(std::nullopt);
    ta.menu_dragging.store(false);
  }
}

void hide_icon(shell::App& app, TextAssistant& ta) { hide_window_by_label(app, ta, kIconWindow); }

void hide_windows(shell::App& app, TextAssistant& ta) {
  hide_window_by_label(app, ta, kIconWindow);
  hide_window_by_label(app, ta, kMenuWindow);
}

void set_menu_bounds(TextAssistant& ta, int32_t x, int32_t y) {
  const int32_t extent = ta.menu_extent.load();
  ta.menu_bounds.set(WindowRect{x, y, extent, extent});
}

void refresh_menu_bounds(shell::App& app, TextAssistant& ta) {
  if (!ta.menu_bounds.get()) return;
  shell::WindowPtr menu = app.get_window(kMenuWindow);
  if (!menu) return;
  auto visible = menu->is_visible();
  // A failed query counts as hidden and leaves the last rectangle as it was.
  if (!visible || !*visible) return;
  if (auto at = menu->outer_position()) set_menu_bounds(ta, at->x, at->y);
}

Status drag_menu(shell::App& app, TextAssistant& ta) {
  shell::WindowPtr menu = app.get_window(kMenuWindow);
  if (!menu) return Err{std::string("menu window not found")};
  if (auto at = menu->outer_position()) set_menu_bounds(ta, at->x, at->y);
  // Raised before the drag begins, so code that reacts to the menu moving can already see it;
  // hiding the menu lowers it.
  ta.menu_dragging.exchange(true);
  return menu->start_dragging();
}

int32_t physical(int32_t logical, double scale) {
  // Written as a negation so that NaN is caught along with zero and negatives. Otherwise halves
  // round away from zero: 26 at 1.25 is 32.5, giving 33.
  if (!(scale > 0) || !std::isfinite(scale)) return logical;
  return static_cast<int32_t>(std::lround(logical * scale));
}

void start_text_assistant(shell::App& app, std::shared_ptr<TextAssistant> ta) {
  app.manage(std::make_shared<lib::MenuBoundsHook>(lib::MenuBoundsHook{
      [weak = std::weak_ptr<TextAssistant>(ta)](int32_t x, int32_t y) {
        // The app keeps this hook, so it holds the assistant weakly and does nothing once that is
        // gone.
        if (auto t = weak.lock()) set_menu_bounds(*t, x, y);
      }}));
  Runtime* runtime = ta->services.runtime;
  if (!runtime) return;
  runtime->after(700ms, [&app, ta] {
    precreate_windows(app, *ta);
    spawn_selection_monitor(app, ta);
  });
}

std::string normalize_selected_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // A \r goes only when \n follows directly: "a\r\nb\rc" becomes "a\nb\rc".
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    out.push_back(text[i]);
  }
  return std::string(unicode::trim(out));
}

// One other character settles it: "***" is masked, while "**a" fails at its third character.
// Different marks may be mixed; malformed UTF-8 and empty text are not masked.
bool looks_masked(std::string_view text) {
  // The marks GTK, Qt and the browsers draw in place of a hidden character.
  static constexpr char32_t kMasks[] = {U'*', U'\u2022', U'\u25CF', U'\u2217', U'\u00B7', U'\u25AA'};
  if (text.empty()) return false;
  while (!text.empty()) {
    auto d = unicode::decode_utf8(text);
    if (!d) return false;
    bool mask = false;
    for (char32_t m : kMasks) mask = mask || d->code_point == m;
    if (!mask) return false;
    text.remove_prefix(d->length);
  }
  return true;
}

}  // namespace vx::text_assistant
