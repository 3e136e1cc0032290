#pragma once
// A benchmark row: the first run reported apart from the median and p95 of the runs after it;
// and the peak memory a piece of work adds.
#include <fcntl.h>
#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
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


// A figure of this process's /proc status, in KiB.
inline long status_kib(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key, 0) == 0) return std::atol(line.c_str() + std::strlen(key));
  }
  return -1;
}
// The peak memory `f` adds to what is resident before it, measured in a child process: freed heap
// memory is given back first and large blocks always come fresh from the system, so the kernel's
// high-water mark (reset before `f`) sees every byte `f` holds at once.
inline double peak_extra_mib(const std::function<void()>& f) {
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) return -1;
  const pid_t child = ::fork();
  if (child == 0) {
    ::mallopt(M_MMAP_THRESHOLD, 64 * 1024);
    ::malloc_trim(0);
    const int fd = ::open("/proc/self/clear_refs", O_WRONLY);
    if (fd >= 0) {
      static_cast<void>(::write(fd, "5", 1));
      ::close(fd);
    }
    const long before = status_kib("VmRSS:");
    f();
    const long extra = status_kib("VmHWM:") - before;
    static_cast<void>(::write(pipe_fds[1], &extra, sizeof extra));
    ::_exit(0);
  }
  ::close(pipe_fds[1]);
  long extra = -1024;
  static_cast<void>(::read(pipe_fds[0], &extra, sizeof extra));
  ::close(pipe_fds[0]);
  ::waitpid(child, nullptr, 0);
  return extra / 1024.0;
}

}  // namespace vxbench
