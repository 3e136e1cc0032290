#pragma once
// A benchmark row: the first run reported apart from the median and p95 of the runs after it.
#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace vxbench {

using Ms = std::chrono::duration<double, std::milli>;
using Steady = std::chrono::steady_clock;

struct Row {
  std::string name;
  double first = 0, median = 0, p95 = 0;
  std::string target;
};

// Runs `once` runs + 1 times; `once` answers its own time in ms.
inline Row measure(std::string name, int runs, const std::function<double()>& once, std::string target = "") {
  Row row{std::move(name), once(), 0, 0, std::move(target)};
  std::vector<double> t;
  for (int i = 0; i < runs; ++i) t.push_back(once());
  std::sort(t.begin(), t.end());
  row.median = t[t.size() / 2];
  row.p95 = t[std::min(t.size() - 1, static_cast<size_t>(t.size() * 0.95))];
  return row;
}

inline double time_ms(const std::function<void()>& f) {
  const auto start = Steady::now();
  f();
  return Ms(Steady::now() - start).count();
}

}  // namespace vxbench
