/*
 * Keeps registrations, refusals and pending events in memory under one mutex, so a test thread can
 * play the keyboard while a loop thread registers and polls. A press is matched to the id that
 * holds the combination and queued; next_event hands events out in order of arrival. Queuing an
 * event or calling wake also notifies wait_for_event, which sleeps but takes nothing from the
 * queue.
 */
#include "platform/global_hotkeys/fake_global_hotkeys.hpp"

namespace vx::platform::global_hotkeys {

namespace {
Combination without_repeat(Combination c) { return {c.modifiers & ~kModNoRepeat, c.virtual_key}; }
}  // namespace

Result<uint64_t> FakeGlobalHotkeys::create_window() {
  std::lock_guard lock(mu_);
  // The exchange clears the error as it is reported, so one failure is spent on one call and uses
  // up no window id.
  if (window_error_) return Err{*std::exchange(window_error_, std::nullopt)};
  return next_window_++;
}

Result<void, uint32_t> FakeGlobalHotkeys::register_hotkey(int32_t id, uint32_t modifiers, uint32_t virtual_key) {
  std::lock_guard lock(mu_);
  const Combination given{modifiers, virtual_key};
  // Conflicts are judged without the NoRepeat flag: while 0x4002 with key 0x41 is held, 0x0002
  // with 0x41 is refused under another id too.
  const Combination c = without_repeat(given);
  if (elsewhere_.count(c) || registered_.count(id)) return Err{kHotkeyAlreadyRegistered};
  for (const auto& [other, held] : registered_) {
    if (without_repeat(held) == c) return Err{kHotkeyAlreadyRegistered};
  }
  registered_.emplace(id, given);
  return {};
}

bool FakeGlobalHotkeys::unregister_hotkey(int32_t id) {
  std::lock_guard lock(mu_);
  ++unregister_calls_;
  return registered_.erase(id) > 0;
}

std::optional<Event> FakeGlobalHotkeys::next_event() {
  std::lock_guard lock(mu_);
  if (events_.empty()) return std::nullopt;
  Event e = events_.front();
  events_.pop_front();
  return e;
}

void FakeGlobalHotkeys::wait_for_event(std::chrono::milliseconds most) {
  std::unique_lock lock(mu_);
  cv_.wait_for(lock, most, [&] { return !events_.empty() || woken_; });
  // One wake ends one wait, even a wake that came before it; left set, the flag would end every
  // later wait at once.
  woken_ = false;
}

void FakeGlobalHotkeys::wake() {
  {
    std::lock_guard lock(mu_);
    woken_ = true;
  }
  cv_.notify_all();
}

void FakeGlobalHotkeys::fail_window(std::string error) {
  std::lock_guard lock(mu_);
  window_error_ = std::move(error);
}

void FakeGlobalHotkeys::hold_elsewhere(Combination c) {
  std::lock_guard lock(mu_);
  elsewhere_.insert(without_repeat(c));
}

void FakeGlobalHotkeys::press(Combination c) {
  {
    std::lock_guard lock(mu_);
    const Combination pressed = without_repeat(c);
    for (const auto& [id, held] : registered_) {
      if (without_repeat(held) == pressed) {
        events_.push_back(HotkeyPressed{id});
        // The first match is enough, since register_hotkey refuses a second holder.
        break;
      }
    }
  }
  cv_.notify_all();
}

void FakeGlobalHotkeys::press_id(int32_t id) {
  {
    std::lock_guard lock(mu_);
    events_.push_back(HotkeyPressed{id});
  }
  cv_.notify_all();
}

void FakeGlobalHotkeys::quit() {
  {
    std::lock_guard lock(mu_);
    events_.push_back(QuitRequested{});
  }
  cv_.notify_all();
}

std::map<int32_t, Combination> FakeGlobalHotkeys::registered() const {
  std::lock_guard lock(mu_);
  return registered_;
}

int FakeGlobalHotkeys::unregister_calls() const {
  std::lock_guard lock(mu_);
  return unregister_calls_;
}

}  // namespace vx::platform::global_hotkeys
