#pragma once
// Load from the kernel's counters: the aggregate "cpu" line of /proc/stat (busy = all time but
// idle and iowait) and MemTotal / MemAvailable of /proc/meminfo.
#include <filesystem>

#include "platform/load/load.hpp"

namespace vx::platform::load {

class ProcLoadReader final : public LoadReader {
 public:
  // `proc` is the folder holding stat and meminfo; the first readings are taken here.
  explicit ProcLoadReader(std::filesystem::path proc = "/proc");

  void refresh_cpu() override;
  void refresh_memory() override;
  float cpu_usage() const override { return cpu_; }
  uint64_t total_memory() const override { return total_; }
  uint64_t available_memory() const override { return available_; }

 private:
  struct Times {
    uint64_t busy = 0;
    uint64_t total = 0;
  };
  bool read_times(Times& out) const;

  std::filesystem::path proc_;
  Times last_;
  bool have_last_ = false;
  float cpu_ = 0;
  uint64_t total_ = 0;
  uint64_t available_ = 0;
};

}  // namespace vx::platform::load
