#include "platform/fd_wait.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <functional>

namespace vx::platform {

namespace {

using Steady = std::chrono::steady_clock;

// An eventfd that a stop request writes to, for as long as one wait lasts.
class StopFd {
 public:
  explicit StopFd(const std::stop_token& stop)
      : fd_(stop.stop_possible() ? ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK) : -1),
        callback_(stop, [fd = fd_] {
          if (fd < 0) return;
          const uint64_t one = 1;
          (void)!::write(fd, &one, sizeof one);
        }) {}
  ~StopFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  StopFd(const StopFd&) = delete;
  StopFd& operator=(const StopFd&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
  std::stop_callback<std::function<void()>> callback_;
};

}  // namespace

FdWait wait_readable(int fd, Steady::time_point deadline, const std::stop_token& stop) {
  if (stop.stop_requested()) return FdWait::stopped;
  StopFd stop_fd(stop);
  // Without an eventfd a stop is still seen, a slice at a time.
  const bool sliced = stop.stop_possible() && stop_fd.fd() < 0;
  while (true) {
    if (stop.stop_requested()) return FdWait::stopped;
    auto left = deadline - Steady::now();
    if (left <= Steady::duration::zero()) return FdWait::timed_out;
    if (sliced) left = std::min<Steady::duration>(left, std::chrono::milliseconds(50));
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
    const timespec ts{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
    pollfd fds[2] = {{fd, POLLIN, 0}, {stop_fd.fd(), POLLIN, 0}};
    const int n = ::ppoll(fds, 2, &ts, nullptr);
    if (n < 0 && errno != EINTR) return FdWait::timed_out;
    if (stop.stop_requested()) return FdWait::stopped;
    if (n > 0 && fds[0].revents != 0) return FdWait::ready;
  }
}

}  // namespace vx::platform
