#pragma once
// Hotkeys in memory: the test presses combinations, takes some away as another program would,
// and reads what is registered.
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <utility>

#include "platform/global_hotkeys/global_hotkeys.hpp"

namespace vx::platform::global_hotkeys {

struct Combination {
  uint32_t modifiers = 0;
  uint32_t virtual_key = 0;
  auto operator<=>(const Combination&) const = default;
};

class FakeGlobalHotkeys final : public GlobalHotkeys {
 public:
  Result<uint64_t> create_window() override;
  Result<void, uint32_t> register_hotkey(int32_t id, uint32_t modifiers, uint32_t virtual_key) override;
  bool unregister_hotkey(int32_t id) override;
  std::optional<Event> next_event() override;
  void wait_for_event(std::chrono::milliseconds most) override;
  void wake() override;

  // The next create_window fails with `error`.
  void fail_window(std::string error);
  // Another program holds `c`: registering it is refused.
  void hold_elsewhere(Combination c);
  // A press of `c`: reaches the loop as the id that holds it, if any (the NoRepeat flag is
  // ignored when matching, as the keyboard knows nothing of it).
  void press(Combination c);
  // A press reported under `id`, whether or not anything holds it.
  void press_id(int32_t id);
  void quit();

  // What is held, by id, with the flags as registered.
  std::map<int32_t, Combination> registered() const;
  int unregister_calls() const;

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::optional<std::string> window_error_;
  std::set<Combination> elsewhere_;
  std::map<int32_t, Combination> registered_;
  std::deque<Event> events_;
  bool woken_ = false;
  int unregister_calls_ = 0;
  uint64_t next_window_ = 0x1a2b3c;
};

}  // namespace vx::platform::global_hotkeys
