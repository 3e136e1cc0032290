/*
 * Consumes hotkey commands from a channel and turns them into numbered requests for the message
 * loop. run blocks for a command, handle picks the matching overload of on, and that overload
 * changes the configuration table, gives up an earlier registration where needed and sends the new
 * one. registered_ids_ and next_id_ have no lock, so handling must stay on one thread; the two
 * shared tables are locked for each access.
 */
#include "hotkey/management.hpp"

#include <variant>

#include "support/log.hpp"

namespace vx::hotkey {

Management::Management(ManagementArgs args) : args_(std::move(args)) {
  log::info(kLogTarget, "🎧 Starting hotkey management thread...");
  log::info(kLogTarget, "✅ Hotkey management thread ready, waiting for commands...");
}

void Management::run() {
  while (auto command = args_.commands.recv()) handle(*command);
}

void Management::handle(const HotkeyCommand& command) {
  // A command type without a matching overload of on does not compile.
  std::visit([this](const auto& c) { on(c); }, command);
}

// A poisoned table skips only this change; the command goes on.
void Management::store(const HotkeyConfig& config) {
  if (auto configs = args_.configs->lock()) (*configs)->insert_or_assign(config.id, config);
}

// Called after the request has left, so a loop sharing this table may have written the same pair
// already; assigning it again changes nothing.
void Management::map(int32_t n, const std::string& id, bool log_mapping) {
  if (auto ids = args_.ids->lock()) {
    (*ids)->insert_or_assign(n, id);
    if (log_mapping) log::info(kLogTarget, "📝 Mapping: {} -> {}", n, id);
  }
}

std::optional<Status> Management::give_up(const std::string& id) {
  auto held = registered_ids_.find(id);
  if (held == registered_ids_.end()) return std::nullopt;
  // Copied first, because the erase invalidates the iterator.
  const int32_t n = held->second;
  registered_ids_.erase(held);
  Status sent = args_.requests.send(UnregistrationRequest{n});
  if (auto ids = args_.ids->lock()) (*ids)->erase(n);
  return sent;
}

void Management::on(const Register& command) {
  const HotkeyConfig& c = command.config;
  log::info(kLogTarget, "📝 Register command received: {} ({})", c.id, c.name);
  // Stored before the enabled check, so a disabled hotkey is still known to the table.
  store(c);
  if (!c.enabled) {
    log::info(kLogTarget, "⏸️ Skipping disabled hotkey: {}", c.id);
    return;
  }
  // A second registration of an id gives the first one up, as an update does; otherwise the old
  // grab would fire the new configuration and could never be removed.
  (void)give_up(c.id);
  const int32_t n = next_id_++;
  if (auto sent = args_.requests.send(RegistrationRequest{c, n}); !sent) {
    log::error(kLogTarget, "❌ Failed to send registration request: {}", sent.error());
    return;
  }
  // Recorded only once the request is on its way; it does not mean that the system accepted the
  // combination.
  registered_ids_[c.id] = n;
  map(n, c.id, true);
  log::info(kLogTarget, "✅ Registration request sent for: {} (ID: {})", c.id, n);
}

void Management::on(const Unregister& command) {
  const std::string& k = command.id;
  log::info(kLogTarget, "🗑️ Unregister command received: {}", k);
  if (auto configs = args_.configs->lock()) (*configs)->erase(k);
  auto sent = give_up(k);
  // Nothing was held, so no request went out and there is nothing to report.
  if (!sent) return;
  if (!*sent) log::error(kLogTarget, "❌ Failed to send unregistration request: {}", sent->error());
  log::info(kLogTarget, "✅ Unregistration request sent for: {}", k);
}

void Management::on(const Update& command) {
  const HotkeyConfig& c = command.config;
  log::info(kLogTarget, "🔄 Update command received: {} ({})", c.id, c.name);
  store(c);
  (void)give_up(c.id);
  // Checked after giving up, so an update that disables a hotkey also asks for its release.
  if (!c.enabled) {
    log::info(kLogTarget, "⏸️ Hotkey {} is disabled, unregistered", c.id);
    return;
  }
  // With the id held as 1 and next_id_ at 2, the loop receives unregistration 1, then registration
  // 2.
  const int32_t n = next_id_++;
  if (auto sent = args_.requests.send(RegistrationRequest{c, n}); !sent) {
    log::error(kLogTarget, "❌ Failed to send update registration request: {}", sent.error());
    return;
  }
  registered_ids_[c.id] = n;
  map(n, c.id, false);
  log::info(kLogTarget, "✅ Update registration request sent for: {} (ID: {})", c.id, n);
}

void run_hotkey_manager_thread(ManagementArgs args) {
  Management management(std::move(args));
  management.run();
}

}  // namespace vx::hotkey
