#pragma once
// Time as everything in the program reads it. Code that waits or stamps takes a Clock so that
// tests can drive time by hand (ManualClock) and never wait on the real one.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace vx {

class Clock {
 public:
  using duration = std::chrono::steady_clock::duration;
  using time_point = std::chrono::steady_clock::time_point;

  virtual ~Clock() = default;

  // Monotonic time, for deadlines and intervals.
  virtual time_point now() const = 0;
  // Calendar time, for stamps that leave the process.
  virtual std::chrono::system_clock::time_point wall() const = 0;

  // Waits on `cv` (whose mutex `lock` holds) until it is notified or this clock reaches
  // `deadline`. It may wake early, like condition_variable::wait_until: callers re-check
  // their condition and loop. Answers timeout once the deadline has passed.
  virtual std::cv_status wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                                    time_point deadline) = 0;

  virtual void sleep_until(time_point deadline);
  void sleep_for(duration d);
};

// now + d, held inside the representable range (so "wait for ever" durations do not overflow).
Clock::time_point deadline_after(Clock::time_point now, Clock::duration d);

class SystemClock final : public Clock {
 public:
  time_point now() const override;
  std::chrono::system_clock::time_point wall() const override;
  std::cv_status wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                            time_point deadline) override;
  void sleep_until(time_point deadline) override;
};

// The process-wide real clock, for callers that were given none.
Clock& system_clock();
std::shared_ptr<Clock> shared_system_clock();

// Time that moves only when the test moves it. Threads waiting on it (sleepers, timers,
// timed receives) wake when an advance reaches their deadline. Thread-safe.
class ManualClock final : public Clock {
 public:
  // Starts at the steady clock's epoch, with the wall clock at 2024-01-01T00:00:00Z.
  ManualClock();

  time_point now() const override;
  std::chrono::system_clock::time_point wall() const override;
  std::cv_status wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                            time_point deadline) override;

  // Moves both clocks forward and wakes every waiter whose deadline is reached.
  void advance(duration d);
  // Sets the wall clock from here on; the steady clock is not touched.
  void set_wall(std::chrono::system_clock::time_point t);

  // Threads currently waiting on this clock, so a test can advance once they are parked.
  std::size_t waiters() const;
  void wait_for_waiters(std::size_t count) const;

 private:
  struct Waiter;

  mutable std::mutex mu_;
  mutable std::condition_variable waiters_changed_;
  time_point now_{};
  std::chrono::system_clock::time_point wall_origin_;
  time_point steady_origin_{};
  std::vector<std::shared_ptr<Waiter>> waiters_;
};

// Whole seconds since 1970 on the wall clock, truncated; 0 before 1970.
std::uint64_t unix_seconds(const Clock& clock);

}  // namespace vx
