#pragma once
// What a hotkey starts: the action thread, which turns the action names of system-wide hotkeys
// into detached tasks, and the listener of the main window's key presses, which matches them
// against the enabled hotkeys of the manager.
#include <functional>
#include <string>
#include <string_view>

#include "hotkey/manager.hpp"
#include "shell/app.hpp"
#include "support/json.hpp"
#include "support/result.hpp"
#include "support/runtime.hpp"

namespace vx::lib {

// The flows the actions run, and where their tasks run: start from defaults() and replace what a
// test needs to see.
struct HotkeyActionServices {
  // Starts `work` as a detached task.
  std::function<void(std::function<void()> work)> spawn;
  // The take-screenshot flow: type and trigger source; a message or an error text.
  std::function<Result<std::string>(shell::App&, std::string_view type, std::string_view trigger)> take_screenshot;
  std::function<Result<std::string>(shell::App&, std::string_view type, std::string_view trigger)>
      take_screenshot_with_save;
  std::function<void(shell::App&)> close_all_overlays;
  std::function<void(shell::App&)> text_assistant;
  // A message to the error-reporting service at error level.
  std::function<void(const std::string&)> report_error;

  // Tasks on `runtime`, the program's screenshot flows, the emergency close, the text assistant
  // and the process's reporting client.
  static HotkeyActionServices defaults(Runtime& runtime);
};

// Starts the task of one action name and returns at once; unknown names are logged.
void start_hotkey_action(shell::App& app, const HotkeyActionServices& services, const std::string& action);

// The action thread: one name at a time until every sender of the channel is gone.
void run_action_dispatcher(Receiver<std::string> actions, shell::App& app, HotkeyActionServices services);

// The `keydown` listener: a payload without the four keys of their types, or a table that cannot
// be read, is dropped silently; the first enabled hotkey that matches starts its task.
void handle_window_keydown(const json::Value& payload, const hotkey::HotkeyManager& manager, shell::App& app,
                           const HotkeyActionServices& services);

}  // namespace vx::lib
