#include "support/clock.hpp"

#include <algorithm>
#include <thread>

namespace vx {

void Clock::sleep_until(time_point deadline) {
  std::mutex m;
  std::condition_variable cv;
  std::unique_lock lock(m);
  while (now() < deadline) wait_until(lock, cv, deadline);
}

void Clock::sleep_for(duration d) { sleep_until(deadline_after(now(), d)); }

Clock::time_point deadline_after(Clock::time_point now, Clock::duration d) {
  using tp = Clock::time_point;
  if (d > Clock::duration::zero() && now > tp::max() - d) return tp::max();
  if (d < Clock::duration::zero() && now < tp::min() - d) return tp::min();
  return now + d;
}

Clock::time_point SystemClock::now() const { return std::chrono::steady_clock::now(); }

std::chrono::system_clock::time_point SystemClock::wall() const {
  return std::chrono::system_clock::now();
}

std::cv_status SystemClock::wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                                       time_point deadline) {
  if (deadline == time_point::max()) {
    cv.wait(lock);
    return std::cv_status::no_timeout;
  }
  return cv.wait_until(lock, deadline);
}

void SystemClock::sleep_until(time_point deadline) { std::this_thread::sleep_until(deadline); }

Clock& system_clock() {
  // Never destroyed: objects destroyed at exit (the reporting hub's client) still read it.
  static SystemClock& clock = *new SystemClock;
  return clock;
}

std::shared_ptr<Clock> shared_system_clock() {
  // Non-owning: the process-wide clock outlives everything that holds it.
  return std::shared_ptr<Clock>(std::shared_ptr<void>(), &system_clock());
}

// One parked thread. `gate` lets a waking thread leave safely while an advance is about to
// notify it: the advance touches `mutex` and `cv` only under the gate and only while `live`.
struct ManualClock::Waiter {
  std::mutex* mutex;
  std::condition_variable* cv;
  time_point deadline;
  std::mutex gate;
  bool live = true;
};

ManualClock::ManualClock()
    : wall_origin_(std::chrono::system_clock::time_point(std::chrono::seconds(1704067200))) {}

Clock::time_point ManualClock::now() const {
  std::lock_guard lock(mu_);
  return now_;
}

std::chrono::system_clock::time_point ManualClock::wall() const {
  std::lock_guard lock(mu_);
  return wall_origin_ +
         std::chrono::duration_cast<std::chrono::system_clock::duration>(now_ - steady_origin_);
}

std::cv_status ManualClock::wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                                       time_point deadline) {
  auto waiter = std::make_shared<Waiter>();
  waiter->mutex = lock.mutex();
  waiter->cv = &cv;
  waiter->deadline = deadline;
  {
    // Checked and registered under our mutex while the caller's is held: an advance after this
    // point must take the caller's mutex to notify, which it gets only once we are waiting.
    std::lock_guard g(mu_);
    if (now_ >= deadline) return std::cv_status::timeout;
    waiters_.push_back(waiter);
  }
  waiters_changed_.notify_all();
  cv.wait(lock);

  // The advance takes gate then the caller's mutex, so the caller's mutex is let go here.
  lock.unlock();
  {
    std::lock_guard g(waiter->gate);
    waiter->live = false;
  }
  {
    std::lock_guard g(mu_);
    waiters_.erase(std::find(waiters_.begin(), waiters_.end(), waiter));
  }
  waiters_changed_.notify_all();
  lock.lock();
  return now() >= deadline ? std::cv_status::timeout : std::cv_status::no_timeout;
}

void ManualClock::advance(duration d) {
  std::vector<std::shared_ptr<Waiter>> due;
  {
    std::lock_guard g(mu_);
    now_ = deadline_after(now_, d);
    for (const auto& w : waiters_)
      if (w->deadline <= now_) due.push_back(w);
  }
  for (const auto& w : due) {
    std::lock_guard gate(w->gate);
    if (!w->live) continue;
    std::lock_guard held(*w->mutex);
    w->cv->notify_all();
  }
}

void ManualClock::set_wall(std::chrono::system_clock::time_point t) {
  std::lock_guard g(mu_);
  wall_origin_ = t;
  steady_origin_ = now_;
}

std::size_t ManualClock::waiters() const {
  std::lock_guard g(mu_);
  return waiters_.size();
}

void ManualClock::wait_for_waiters(std::size_t count) const {
  std::unique_lock g(mu_);
  waiters_changed_.wait(g, [&] { return waiters_.size() >= count; });
}

std::uint64_t unix_seconds(const Clock& clock) {
  const auto since = clock.wall().time_since_epoch();
  if (since < decltype(since)::zero()) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

}  // namespace vx
