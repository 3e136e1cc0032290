#pragma once
// Start-up of the global hotkeys: the message loop and the management thread, the manager with
// the four default hotkeys, the action thread, the main window's key listener and the manager as
// managed state. Its pauses add up to 700 ms and more, so it runs on a thread of setup's own and
// never on the event loop.
#include <array>
#include <functional>
#include <memory>
#include <string_view>

#include "hotkey/manager.hpp"
#include "lib/hotkey_actions.hpp"
#include "platform/global_hotkeys/global_hotkeys.hpp"
#include "shell/app.hpp"
#include "support/clock.hpp"
#include "support/runtime.hpp"

namespace vx::lib {

struct DefaultHotkey {
  std::string_view id, name, key;
  std::array<std::string_view, 2> modifiers;  // empty names are not modifiers
  std::string_view action, registered, failed;
};

inline constexpr std::array<DefaultHotkey, 4> kDefaultHotkeys{{
    {"screenshot-area", "Area Selection", "Q", {"Alt", ""}, "take_screenshot_area",
     "✅ Default hotkey registered: Alt+Q for area screenshot", "Failed to register default area hotkey: "},
    {"screenshot-full", "Full Screenshot", "A", {"Alt", ""}, "take_screenshot_full",
     "✅ Default hotkey registered: Alt+A for full screenshot", "Failed to register default full hotkey: "},
    {"emergency-close-overlay", "Emergency Close Overlay", "Escape", {"Ctrl", "Shift"}, "close_all_overlays",
     "✅ Emergency hotkey registered: Ctrl+Shift+Escape to close stuck overlays",
     "Failed to register emergency hotkey: "},
    {"text-assistant", "Text Assistant", "S", {"Alt", ""}, "trigger_text_assistant",
     "✅ Text assistant hotkey registered: Alt+S", "Failed to register text assistant hotkey: "},
}};

hotkey::HotkeyConfig default_config(const DefaultHotkey& row);

struct HotkeySetupServices {
  // The platform hotkeys, handed to the message loop, which makes its window on its own thread.
  std::shared_ptr<platform::global_hotkeys::GlobalHotkeys> backend;
  // Stamps the debounce.
  std::shared_ptr<Clock> clock;
  // Setup's pauses and the manager's pause after each register or update.
  std::function<void(Clock::duration)> sleep;
  // Starts a thread that is never joined.
  std::function<void(std::function<void()>)> start_thread;
  HotkeyActionServices actions;

  // The X11 hotkeys, the real clock and sleeps, detached threads, and the actions on `runtime`.
  static HotkeySetupServices defaults(Runtime& runtime);
};

// Runs the whole start-up in its order on the calling thread, which it blocks for its pauses.
std::shared_ptr<hotkey::HotkeyManager> start_hotkeys(shell::App& app, HotkeySetupServices services);

}  // namespace vx::lib
