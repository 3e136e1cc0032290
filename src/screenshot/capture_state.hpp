#pragma once
// The screenshot machinery's shared state: the images of the last capture, when the last request
// passed the debounce, whether a request is being carried out, and how many overlay windows of each
// kind exist for the present monitor layout. Each value has a lock of its own; nothing holds one
// across a wait, a window call or a script. The one nested hold: the debounce refusal takes the
// in-progress lock while it holds the last-call lock.
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "support/clock.hpp"
#include "support/sync.hpp"

namespace vx::screenshot {

// One monitor's capture: width × height pixels of R, G, B, A, rows from the top. The bytes are
// shared and never change, so a reply or a consumer holds them without copying.
struct CachedScreenshot {
  std::shared_ptr<const std::vector<uint8_t>> rgba;
  uint32_t width = 0;
  uint32_t height = 0;
};

// Keyed by monitor index: the position in the monitor list, duplicates merged into the first.
using ScreenshotCache = std::map<uint64_t, CachedScreenshot>;

// The in-progress flag, with the run that set it: a run clears the flag only while it still holds
// it, so a run outliving a forced clear cannot end a newer run's operation.
struct InProgress {
  bool on = false;
  uint64_t run = 0;       // the run holding the flag while on
  uint64_t last_run = 0;  // runs are numbered from 1
};

class CaptureState {
  const Clock& clock_;  // first: last_call is made with it

 public:
  // `clock` is the monotonic time of the debounce.
  explicit CaptureState(const Clock& clock) : clock_(clock) {}

  Locked<ScreenshotCache> cache;
  Locked<InProgress> in_progress;
  Locked<size_t> precreated_area_overlays;
  Locked<size_t> precreated_full_overlays;

  // The instant of the last request that passed the debounce. On first use it is that moment
  // less 10 s, so the first request passes, however young the monotonic clock is.
  class LastCall {
   public:
    explicit LastCall(const Clock& clock) : clock_(clock) {}
    class Guard {
     public:
      Clock::time_point& operator*() { return *value_; }

     private:
      friend class LastCall;
      Guard(std::mutex& mu, Clock::time_point& value) : lock_(mu), value_(&value) {}
      std::unique_lock<std::mutex> lock_;
      Clock::time_point* value_;
    };
    Guard lock() {
      std::call_once(made_, [this] { value_ = clock_.now() - std::chrono::seconds(10); });
      return Guard(mu_, value_);
    }

   private:
    const Clock& clock_;
    std::once_flag made_;
    std::mutex mu_;
    Clock::time_point value_{};
  };
  LastCall last_call{clock_};

  const Clock& clock() const { return clock_; }
};

// Empties the cache the caller has locked, freeing every image it alone held.
inline void clear_screenshot_cache(ScreenshotCache& cache) { cache.clear(); }

}  // namespace vx::screenshot
