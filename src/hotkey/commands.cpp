/*
 * Binds four page commands to the managed HotkeyManager. Each body calls one manager method; the
 * three that change something pass their Status through null_or, while the listing turns its
 * vector into a JSON array.
 */
#include "hotkey/commands.hpp"

#include "hotkey/manager.hpp"

namespace vx::hotkey {

namespace {

using lib::CommandResult;
using lib::Runs;
using shell::App;

// Success carries no data, so it becomes a default JSON value; a failure hands its error on as the
// command's own.
CommandResult null_or(Status s) {
  if (!s) return Err{s.take_error()};
  return json::Value();
}

}  // namespace

void register_hotkey_commands(lib::Dispatcher& d) {
  // Register and update keep the main thread for their pause; no page calls them at start.
  d.add_with_state<HotkeyManager, HotkeyConfig>(
      "register_hotkey", Runs::Main, "manager", {"config"},
      [](App&, HotkeyManager& m, HotkeyConfig c) -> CommandResult { return null_or(m.register_hotkey(std::move(c))); });
  // An id the manager does not know is no error here.
  d.add_with_state<HotkeyManager, std::string>(
      "unregister_hotkey", Runs::Main, "manager", {"id"},
      [](App&, HotkeyManager& m, std::string id) -> CommandResult { return null_or(m.unregister_hotkey(id)); });
  d.add_with_state<HotkeyManager, HotkeyConfig>(
      "update_hotkey", Runs::Main, "manager", {"config"},
      [](App&, HotkeyManager& m, HotkeyConfig c) -> CommandResult { return null_or(m.update_hotkey(std::move(c))); });
  d.add_with_state<HotkeyManager>("get_hotkeys", Runs::Main, "manager", {},
                                  [](App&, HotkeyManager& m) -> CommandResult {
                                    auto configs = m.get_hotkeys();
                                    // A table that cannot be locked fails the command instead of
                                    // looking like an empty list.
                                    if (!configs) return Err{configs.take_error()};
                                    return hotkeys_json(*configs);
                                  });
}

}  // namespace vx::hotkey
