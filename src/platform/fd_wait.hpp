#pragma once
// Waiting for a file descriptor (an X connection) in a way that a stop ends at once, so a program
// that is shutting down never sits out a read's time limit.
#include <chrono>
#include <stop_token>

namespace vx::platform {

enum class FdWait { ready, timed_out, stopped };

// Waits until `fd` can be read (or has hung up), `deadline` passes, or `stop` is requested, which
// is looked at first. A negative `fd` waits only for the deadline or the stop.
FdWait wait_readable(int fd, std::chrono::steady_clock::time_point deadline, const std::stop_token& stop);

}  // namespace vx::platform
