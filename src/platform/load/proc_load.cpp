/*
 * Derives load from the kernel's text counters. Processor times count up from boot, so the busy
 * share comes from the difference between two readings, the earlier one kept in last_; memory
 * figures are taken as they stand.
 */
#include "platform/load/proc_load.hpp"

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace vx::platform::load {

ProcLoadReader::ProcLoadReader(std::filesystem::path proc) : proc_(std::move(proc)) {
  have_last_ = read_times(last_);
  refresh_memory();
}

bool ProcLoadReader::read_times(Times& out) const {
  std::ifstream in(proc_ / "stat");
  std::string line;
  if (!std::getline(in, line)) return false;
  std::istringstream fields(line);
  std::string label;
  fields >> label;
  if (label != "cpu") return false;
  std::vector<uint64_t> values;
  uint64_t v = 0;
  while (fields >> v) values.push_back(v);
  // Idle is the fourth value; without it busy time cannot be derived.
  if (values.size() < 4) return false;
  // user nice system idle iowait irq softirq steal; guest time is already inside user and nice.
  const size_t counted = values.size() < 8 ? values.size() : 8;
  Times t;
  for (size_t i = 0; i < counted; ++i) t.total += values[i];
  const uint64_t idle = values[3] + (values.size() > 4 ? values[4] : 0);
  t.busy = t.total - idle;
  out = t;
  return true;
}

void ProcLoadReader::refresh_cpu() {
  Times now;
  if (!read_times(now)) {
    // last_ stays as it was, so the next good reading covers the gap.
    cpu_ = 0;
    return;
  }
  // Total going from 1000 to 1200 and busy from 300 to 350 gives 50/200, or 25 percent. The
  // comparisons also keep the unsigned subtractions from wrapping.
  if (have_last_ && now.total > last_.total && now.busy >= last_.busy) {
    const double share = double(now.busy - last_.busy) / double(now.total - last_.total);
    cpu_ = static_cast<float>(share > 1 ? 100.0 : share * 100.0);
  } else {
    cpu_ = 0;
  }
  last_ = now;
  have_last_ = true;
}

void ProcLoadReader::refresh_memory() {
  std::ifstream in(proc_ / "meminfo");
  std::string key;
  uint64_t kib = 0;
  std::string unit;
  uint64_t total = 0, available = 0;
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    if (!(fields >> key >> kib)) continue;
    if (key == "MemTotal:") total = kib * 1024;
    if (key == "MemAvailable:") available = kib * 1024;
  }
  // A figure not found in this pass becomes 0 rather than keeping its old value.
  total_ = total;
  available_ = available;
}

}  // namespace vx::platform::load
