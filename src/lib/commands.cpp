/*
 * Assembles the program's commands on one Dispatcher. register_commands first adds the small
 * bodies defined here, then passes the same dispatcher to the registration function of each
 * feature. The local bodies report or clear the compare state, accept a well-formed hotkey binding
 * and confirm the hotkey manager; none of them changes a hotkey.
 */
#include "lib/commands.hpp"

#include <string>

#include "auth/commands.hpp"
#include "hotkey/commands.hpp"
#include "hotkey/manager.hpp"
#include "hotkey/records.hpp"
#include "lib/dispatcher.hpp"
#include "lib/shell_commands.hpp"
#include "screenshot/capture_commands.hpp"
#include "screenshot/capture_scripts.hpp"
#include "screenshot/clipboard_commands.hpp"
#include "screenshot/compare_state.hpp"
#include "screenshot/editor_window.hpp"
#include "screenshot/overlay_commands.hpp"
#include "screenshot/save_dialogs.hpp"
#include "support/text.hpp"
#include "text_assistant/commands.hpp"
#include "tracker/service/commands.hpp"
#include "tray/tray.hpp"
#include "watermark/commands.hpp"

namespace vx::lib {

using shell::App;

// The command name is put in front unchanged: "foo" gives "foo is not available in this version".
std::string not_available(std::string_view command) {
  return vx::fmt("{} is not available in this version", command);
}

namespace {

// The small bodies that belong to the dispatcher itself.
void dispatcher_commands(Dispatcher& d) {
  // The braces name the arguments that match the template's types; both are empty here, while
  // test_hotkey pairs HotkeyBinding with "binding".
  d.add<>("get_compare_state", Runs::Main, {},
          [](App&) -> CommandResult { return screenshot::compare_state_reply(); });
  d.add<>("clear_compare_state", Runs::Main, {}, [](App& app) -> CommandResult {
    screenshot::clear_compare_state(app);
    return json::Value();
  });
  // Only reads the binding: a malformed one is refused by the argument reader.
  d.add<hotkey::HotkeyBinding>("test_hotkey", Runs::Main, {"binding"},
                               [](App&, hotkey::HotkeyBinding) -> CommandResult { return json::Value(true); });
  // The hotkey threads are started once by setup; this only confirms the manager exists.
  d.add_with_state<hotkey::HotkeyManager>("start_hotkey_listener", Runs::Main, "manager", {},
                                          [](App&, hotkey::HotkeyManager&) -> CommandResult {
                                            return json::Value();
                                          });
}

}  // namespace

// Fills the caller's dispatcher in place. A new feature needs its registration call in this list,
// or this function leaves its commands out.
void register_commands(Dispatcher& d) {
  dispatcher_commands(d);
  register_shell_commands(d);
  auth::register_account_commands(d);
  screenshot::register_screenshot_commands(d);
  screenshot::register_capture_commands(d);
  screenshot::register_save_dialog_commands(d);
  screenshot::register_compare_commands(d);
  screenshot::register_clipboard_commands(d);
  screenshot::register_editor_commands(d);
  screenshot::register_script_commands(d);
  tray::register_tray_commands(d);
  watermark::register_watermark_commands(d);
  // These commands and start_hotkey_listener receive the HotkeyManager as managed state, so setup
  // has to provide one for them to work.
  hotkey::register_hotkey_commands(d);
  tracker::register_tracker_commands(d);
  text_assistant::register_text_assistant_commands(d);
}

}  // namespace vx::lib
