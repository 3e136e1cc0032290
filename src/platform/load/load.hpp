#pragma once
// Machine load for the activity tracker: the share of processor time spent busy since the
// previous refresh, and physical memory. A reader keeps its figures between refreshes.
#include <cstdint>

namespace vx::platform::load {

class LoadReader {
 public:
  virtual ~LoadReader() = default;
  // Busy share of every processor since the previous CPU refresh (or since the reader was made).
  virtual void refresh_cpu() = 0;
  virtual void refresh_memory() = 0;
  // Percent, 0 to 100; 0 when no processor time passed between the two readings.
  virtual float cpu_usage() const = 0;
  // Bytes; 0 when unreadable.
  virtual uint64_t total_memory() const = 0;
  virtual uint64_t available_memory() const = 0;
};

}  // namespace vx::platform::load
