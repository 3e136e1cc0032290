#pragma once
// The thread that turns hotkey commands into registration requests for the message loop: it
// keeps the threads' configuration table, hands out platform hotkey ids from 1 (one per
// attempted send, never reused) and maps them to configuration ids.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

#include "hotkey/manager.hpp"

namespace vx::hotkey {

struct ManagementArgs {
  Receiver<HotkeyCommand> commands;
  Sender<LoopRequest> requests;
  std::shared_ptr<IdTable> ids;
  std::shared_ptr<ConfigTable> configs;
};

// The thread's state and its handling of one command, so a test can drive it directly.
class Management {
 public:
  explicit Management(ManagementArgs args);

  void handle(const HotkeyCommand& command);
  // Blocks on the command channel and handles each command until every sender is gone.
  void run();
  // The id the next registration request will carry.
  int32_t next_id() const { return next_id_; }

 private:
  void on(const Register& command);
  void on(const Unregister& command);
  void on(const Update& command);
  void store(const HotkeyConfig& config);
  // Gives up the registration held for `id`, if any; whether the request was sent.
  std::optional<Status> give_up(const std::string& id);
  void map(int32_t n, const std::string& id, bool log_mapping);

  ManagementArgs args_;
  // Configuration id to the platform id of the last registration request sent for it.
  std::unordered_map<std::string, int32_t> registered_ids_;
  int32_t next_id_ = 1;
};

void run_hotkey_manager_thread(ManagementArgs args);

}  // namespace vx::hotkey
