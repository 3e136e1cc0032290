/*
 * Plays the pointer, the keyboard and user activity from values a test sets, with each fake's
 * state behind its mutex. Both send calls go through record, which logs the sequence and then runs
 * the test's hook. The activity watch holds a single pending flag that announce sets and that
 * happened or wait consumes.
 */
#include "platform/input/fake_input.hpp"

#include <algorithm>
#include <utility>

#include "support/text.hpp"

namespace vx::platform::input {

std::optional<Pointer> FakeInput::pointer() {
  std::lock_guard lock(mu_);
  return pointer_;
}

KeySet FakeInput::keys_down() {
  std::lock_guard lock(mu_);
  ++key_reads_;
  // Queued readings are used up first, one per call: after two are queued, the third call returns
  // the standing set.
  if (!queued_.empty()) {
    KeySet next = queued_.front();
    queued_.pop_front();
    return next;
  }
  return keys_;
}

Status FakeInput::send_ctrl_chord(char letter) { return record(vx::fmt("ctrl+{}", letter)); }

Status FakeInput::send_shift_left(uint32_t count) { return record(vx::fmt("shift+left*{}", count)); }

Status FakeInput::record(std::string sequence) {
  std::function<void(const std::string&)> hook;
  {
    std::lock_guard lock(mu_);
    // Refused before the log and the hook, so a failed send leaves no trace in sent().
    if (unavailable_) return Err{std::string("No display to send keys to")};
    sent_.push_back(sequence);
    hook = hook_;
  }
  // Runs on a copy after the mutex is released, so the hook may call back into this object, for
  // instance set_keys, without deadlock.
  if (hook) hook(sequence);
  return {};
}

void FakeInput::set_pointer(std::optional<Pointer> p) {
  std::lock_guard lock(mu_);
  pointer_ = p;
}

void FakeInput::set_keys(KeySet keys) {
  std::lock_guard lock(mu_);
  keys_ = keys;
}

void FakeInput::queue_keys(std::vector<KeySet> readings) {
  std::lock_guard lock(mu_);
  queued_.insert(queued_.end(), readings.begin(), readings.end());
}

void FakeInput::set_unavailable(bool unavailable) {
  std::lock_guard lock(mu_);
  unavailable_ = unavailable;
}

void FakeInput::on_sequence(std::function<void(const std::string&)> hook) {
  std::lock_guard lock(mu_);
  hook_ = std::move(hook);
}

std::vector<std::string> FakeInput::sent() const {
  std::lock_guard lock(mu_);
  return sent_;
}

int FakeInput::key_reads() const {
  std::lock_guard lock(mu_);
  return key_reads_;
}

uint32_t FakeInput::activity_keys_down() {
  std::lock_guard lock(mu_);
  uint32_t n = 0;
  for (uint8_t vk : activity_keys_) {
    if (std::find(kActivityKeys.begin(), kActivityKeys.end(), vk) != kActivityKeys.end()) ++n;
  }
  return n;
}

void FakeInput::set_activity_keys(std::vector<uint8_t> virtual_keys) {
  std::lock_guard lock(mu_);
  activity_keys_ = std::move(virtual_keys);
}

bool FakeActivityWatch::happened() {
  std::lock_guard lock(mu_);
  return std::exchange(pending_, false);
}

bool FakeActivityWatch::wait(Clock::duration timeout, std::stop_token stop) {
  std::unique_lock lock(mu_);
  // Counted under the mutex before sleeping: once waits() shows the new number, this call is
  // already asleep or done.
  ++waits_;
  changed_.notify_all();
  changed_.wait_for(lock, stop, timeout, [&] { return pending_; });
  // The exchange runs first, so a stop request uses up a pending announcement and still returns
  // false.
  return std::exchange(pending_, false) && !stop.stop_requested();
}

void FakeActivityWatch::announce() {
  std::lock_guard lock(mu_);
  // Announcements made before anyone looks merge into one.
  pending_ = true;
  changed_.notify_all();
}

int FakeActivityWatch::waits() const {
  std::lock_guard lock(mu_);
  return waits_;
}

}  // namespace vx::platform::input
