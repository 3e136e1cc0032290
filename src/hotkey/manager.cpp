/*
 * Records hotkey changes in the manager's table and forwards them as commands to the management
 * thread. Registering and updating share store_and_send and differ only in the command and the
 * error wording; unregistering erases, sends and returns without a pause.
 */
#include "hotkey/manager.hpp"

#include "support/text.hpp"

namespace vx::hotkey {

namespace {

Status store_and_send(const HotkeyManager& m, HotkeyConfig config, HotkeyCommand command,
                      std::string_view failure_kind) {
  auto table = m.hotkeys->lock();
  // A table that cannot be locked ends the call before anything is stored or sent.
  if (!table) return Err{table.take_error()};
  (*table)->insert_or_assign(config.id, std::move(config));
  if (auto sent = m.command_sender.send(std::move(command)); !sent) {
    return Err{vx::fmt("Failed to send {} command: {}", failure_kind, sent.error())};
  }
  // A failed send has returned already, so only a command on its way costs this pause.
  m.pause(kSendPause);
  return {};
}

}  // namespace

Status HotkeyManager::register_hotkey(HotkeyConfig config) const {
  // Copies the configuration before it is moved below: the table and the command each need their
  // own.
  HotkeyCommand command = Register{config};
  return store_and_send(*this, std::move(config), std::move(command), "register");
}

Status HotkeyManager::update_hotkey(HotkeyConfig config) const {
  HotkeyCommand command = Update{config};
  return store_and_send(*this, std::move(config), std::move(command), "update");
}

Status HotkeyManager::unregister_hotkey(const std::string& id) const {
  auto table = hotkeys->lock();
  if (!table) return Err{table.take_error()};
  (*table)->erase(id);
  // Sent for an unknown id too: the management thread decides whether anything is held.
  if (auto sent = command_sender.send(Unregister{id}); !sent) {
    return Err{vx::fmt("Failed to send unregister command: {}", sent.error())};
  }
  return {};
}

Result<std::vector<HotkeyConfig>> HotkeyManager::get_hotkeys() const {
  auto table = hotkeys->lock();
  if (!table) return Err{table.take_error()};
  std::vector<HotkeyConfig> out;
  out.reserve((*table)->size());
  // The entries are copied, so the result stays valid after the lock is released.
  for (const auto& [id, config] : **table) out.push_back(config);
  return out;
}

json::Value hotkeys_json(const std::vector<HotkeyConfig>& configs) {
  json::Array items;
  items.reserve(configs.size());
  // No configurations give an empty array, not null.
  for (const auto& c : configs) items.push_back(json::to_value(c));
  return json::Value::array(std::move(items));
}

}  // namespace vx::hotkey
