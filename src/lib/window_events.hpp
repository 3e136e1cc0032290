#pragma once
// The program's window-event hook: closing `main` hides it while the tray icon exists and quits
// the program when there is none (an invisible process nobody can reach is worse than exiting);
// moving the text-assistant menu records its new place; when the editor window has gone, the
// next one is built ahead.
#include <cstdint>
#include <functional>

#include "shell/app.hpp"

namespace vx::lib {

inline constexpr std::string_view kMainWindow = "main";
inline constexpr std::string_view kTextAssistantMenuWindow = "text-assistant-menu";

// Where the text assistant learns that its menu moved (x, y in physical pixels). The text
// assistant registers it as managed state; until then moves are ignored.
struct MenuBoundsHook {
  std::function<void(int32_t x, int32_t y)> set_menu_bounds;
};

void handle_window_event(shell::App& app, shell::Window& window, shell::WindowEvent& event);

// For App::set_window_event_hook. `app` must outlive the hook.
shell::WindowEventHook window_event_hook(shell::App& app);

}  // namespace vx::lib
