#pragma once
// The handle through which commands reach the hotkey threads, and what the three threads
// exchange. Setup registers the manager as managed state; the hotkey commands receive it from
// there and the main window's key listener holds a copy. Copies share every field.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "hotkey/records.hpp"
#include "support/channel.hpp"
#include "support/clock.hpp"
#include "support/result.hpp"
#include "support/sync.hpp"

namespace vx::hotkey {

inline constexpr std::string_view kLogTarget = "vexamora_lib::hotkey";

// Configuration id to configuration.
using ConfigTable = PoisonMutex<std::unordered_map<std::string, HotkeyConfig>>;
// Platform hotkey id to configuration id.
using IdTable = PoisonMutex<std::unordered_map<int32_t, std::string>>;
// The last accepted press, for the debounce shared by all hotkeys.
using LastTrigger = PoisonMutex<Clock::time_point>;

struct Register {
  HotkeyConfig config;
};
struct Unregister {
  std::string id;
};
struct Update {
  HotkeyConfig config;
};
// One message to the management thread.
using HotkeyCommand = std::variant<Register, Unregister, Update>;

// The management thread's requests to the message loop. Both kinds travel on one channel, so
// the loop handles them in the order they were sent: an update's unregistration comes before its
// registration, and a combination that stays the same is not refused by its own old grab.
struct RegistrationRequest {
  HotkeyConfig config;
  int32_t id = 0;
};
struct UnregistrationRequest {
  int32_t id = 0;
};
using LoopRequest = std::variant<RegistrationRequest, UnregistrationRequest>;

// The message loop's signal that its window exists.
struct Ready {};

inline constexpr std::chrono::milliseconds kSendPause{100};

struct HotkeyManager {
  Sender<std::string> action_sender;
  Sender<HotkeyCommand> command_sender;
  std::shared_ptr<ConfigTable> hotkeys = std::make_shared<ConfigTable>();
  std::shared_ptr<LastTrigger> last_trigger;
  std::shared_ptr<IdTable> id_map;
  // The pause after a register or update has been sent; a real sleep unless a test replaces it.
  std::function<void(Clock::duration)> pause = [](Clock::duration d) { system_clock().sleep_for(d); };

  // Each holds `hotkeys` locked from the start to the return, the send and the pause included.
  Status register_hotkey(HotkeyConfig config) const;
  Status unregister_hotkey(const std::string& id) const;
  Status update_hotkey(HotkeyConfig config) const;
  // Copies of every configuration, in no defined order.
  Result<std::vector<HotkeyConfig>> get_hotkeys() const;
};

// The JSON array of `configs`, each an object with its six keys in field order.
json::Value hotkeys_json(const std::vector<HotkeyConfig>& configs);

}  // namespace vx::hotkey
