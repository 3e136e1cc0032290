#pragma once
// Input for unit tests: the pointer and the held keys are set by the test (or follow a script of
// readings), and every simulated sequence is recorded instead of sent. Activity is announced by
// the test.
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "platform/input/input.hpp"

namespace vx::platform::input {

class FakeInput final : public Input, public ActivityInput {
 public:
  std::optional<Pointer> pointer() override;
  KeySet keys_down() override;
  uint32_t activity_keys_down() override;
  Status send_ctrl_chord(char letter) override;
  Status send_shift_left(uint32_t count) override;

  void set_pointer(std::optional<Pointer> p);
  void set_keys(KeySet keys);
  // The activity keys held, by virtual-key code; those outside kActivityKeys are not counted.
  void set_activity_keys(std::vector<uint8_t> virtual_keys);
  // Readings answered one per keys_down() call before the held set applies again.
  void queue_keys(std::vector<KeySet> readings);
  // Sequences fail (and are not recorded) while this is set, as without a display.
  void set_unavailable(bool unavailable);
  // Runs after each recorded sequence (a test plays the application's answer there).
  void on_sequence(std::function<void(const std::string&)> hook);

  // "ctrl+v", "shift+left*3", in the order sent.
  std::vector<std::string> sent() const;
  int key_reads() const;

 private:
  Status record(std::string sequence);

  mutable std::mutex mu_;
  std::optional<Pointer> pointer_ = Pointer{};
  KeySet keys_;
  std::vector<uint8_t> activity_keys_;
  std::deque<KeySet> queued_;
  bool unavailable_ = false;
  std::function<void(const std::string&)> hook_;
  std::vector<std::string> sent_;
  int key_reads_ = 0;
};

// Activity the test announces; waits end at an announcement or a stop (the timeout is real time).
class FakeActivityWatch final : public ActivityWatch {
 public:
  bool happened() override;
  bool wait(Clock::duration timeout, std::stop_token stop) override;

  void announce();
  // How many waits have begun so far.
  int waits() const;

 private:
  mutable std::mutex mu_;
  std::condition_variable_any changed_;
  bool pending_ = false;
  int waits_ = 0;
};

}  // namespace vx::platform::input
