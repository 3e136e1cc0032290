#pragma once
// Time as the stand-in sees it. Token lifetimes, code expiry, presigned-address expiry and the
// refresh grace window all read this clock, so tests can move time instead of waiting.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>

namespace vx::service {

class Clock {
 public:
  virtual ~Clock() = default;
  // Whole seconds since 1970.
  virtual std::int64_t now() const = 0;
  // Used by the test controls' delay; a fake records the wait instead of sleeping.
  virtual void sleep_for(std::chrono::milliseconds d) = 0;
};

class SystemClock final : public Clock {
 public:
  std::int64_t now() const override {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
  }
  void sleep_for(std::chrono::milliseconds d) override { std::this_thread::sleep_for(d); }
};

class ManualClock final : public Clock {
 public:
  explicit ManualClock(std::int64_t start) : now_(start) {}
  std::int64_t now() const override { return now_.load(); }
  void sleep_for(std::chrono::milliseconds d) override { slept_ms_ += d.count(); }
  void advance(std::int64_t seconds) { now_ += seconds; }
  void set(std::int64_t t) { now_ = t; }
  std::int64_t slept_ms() const { return slept_ms_.load(); }

 private:
  std::atomic<std::int64_t> now_;
  std::atomic<std::int64_t> slept_ms_{0};
};

}  // namespace vx::service
