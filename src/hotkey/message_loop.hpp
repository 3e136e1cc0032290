#pragma once
// The thread that alone owns the system-wide hotkeys: it makes the hidden window, registers and
// gives up hotkeys as the management thread asks, and turns an accepted press into the action
// name of its configuration for the action thread. Also the key vocabulary of the hotkeys.
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "hotkey/manager.hpp"
#include "platform/global_hotkeys/global_hotkeys.hpp"
#include "support/clock.hpp"
#include "support/sync.hpp"

namespace vx::hotkey {

// The virtual-key code of a key name (upper-cased by the root locale first); "Unsupported key: "
// with the name as given when the table has no such key.
Result<uint32_t> key_to_virtual_key(std::string_view key);
// The registration flags of exact modifier names; "no repeat" is always set, unknown names add
// nothing.
uint32_t modifiers_to_flags(const std::vector<std::string>& modifiers);

// One debounce for all hotkeys: a press is accepted 300 ms or more after the last accepted one,
// which it then replaces; a dropped press leaves it as it was.
inline constexpr std::chrono::milliseconds kDebounce{300};
bool accept_press(Clock::time_point& last_accepted, Clock::time_point now);

// What the loop is started with; it owns all of it from then on.
struct MessageLoopArgs {
  Sender<Ready> ready;
  Sender<std::string> actions;
  Receiver<LoopRequest> requests;
  std::shared_ptr<IdTable> ids;
  std::shared_ptr<LastTrigger> last_trigger;
  std::shared_ptr<ConfigTable> configs;
};

// A request wakes the loop at once and so does a key event, so an idle loop sleeps long: waking
// every few milliseconds would cost an idle program a share of a core.
inline constexpr std::chrono::milliseconds kIdleWait{1000};

// The loop's steps, so a test can drive them one by one on its own thread.
class MessageLoop {
 public:
  MessageLoop(std::shared_ptr<platform::global_hotkeys::GlobalHotkeys> backend, Clock& clock, MessageLoopArgs args);

  // Makes the window, reports ready and fills the cells; false when there is no window.
  bool start();
  // Every waiting request, then at most one event (waiting for either when there is none);
  // false once the loop is asked to end.
  bool pass();
  // The closing lines after the loop was asked to end.
  void end();

 private:
  void handle(const RegistrationRequest& request);
  void handle(const UnregistrationRequest& request);
  void handle_press(int32_t id);

  std::shared_ptr<platform::global_hotkeys::GlobalHotkeys> backend_;
  Clock& clock_;
  MessageLoopArgs args_;
  // Set once when the window exists; the press handling reaches the tables only through them.
  // They belong to this loop, not to the process, so a test can run several loops.
  OnceCell<std::shared_ptr<IdTable>> ids_cell_;
  OnceCell<Sender<std::string>> action_cell_;
  OnceCell<std::shared_ptr<LastTrigger>> last_trigger_cell_;
  OnceCell<std::shared_ptr<ConfigTable>> configs_cell_;
  // Configuration id to the platform id of its accepted registration.
  std::unordered_map<std::string, int32_t> accepted_ids_;
};

// The thread body: start, passes until asked to end, then the closing lines.
void run_hotkey_message_loop(std::shared_ptr<platform::global_hotkeys::GlobalHotkeys> backend, Clock& clock,
                             MessageLoopArgs args);

}  // namespace vx::hotkey
