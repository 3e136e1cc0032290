/*
 * Checks each window event against three pairs of window label and event kind, and returns after
 * the first match, so one event causes at most one reaction. The factory at the end wraps this
 * check in a callable that carries the app with it.
 */
#include "lib/window_events.hpp"

#include "screenshot/editor_window.hpp"
#include "support/log.hpp"
#include "tray/tray.hpp"

namespace vx::lib {

void handle_window_event(shell::App& app, shell::Window& window, shell::WindowEvent& event) {
  using shell::WindowEventKind;
  if (window.label() == kTextAssistantMenuWindow && event.kind == WindowEventKind::Moved) {
    // Looked up again on each move, so the hook may be registered late. Its function can be empty
    // too, and calling an empty std::function throws.
    if (auto hook = app.state<MenuBoundsHook>(); hook && hook->set_menu_bounds) {
      hook->set_menu_bounds(event.position.x, event.position.y);
    }
    return;
  }
  if (window.label() == screenshot::kEditorLabel && event.kind == WindowEventKind::Destroyed) {
    screenshot::editor_window_destroyed(app);
    return;
  }
  if (window.label() != kMainWindow || event.kind != WindowEventKind::CloseRequested) return;

  if (tray::tray_exists(app)) {
    if (event.prevent_close) *event.prevent_close = true;
    (void)window.hide();
    log::info("vexamora_lib", "🔇 Main window hidden to tray (use tray menu to quit)");
    return;
  }
  // No tray to bring the window back from: let it close and end the program with it.
  app.exit(0);
}

shell::WindowEventHook window_event_hook(shell::App& app) {
  return [&app](shell::Window& window, shell::WindowEvent& event) { handle_window_event(app, window, event); };
}

}  // namespace vx::lib
