// Waiting on a descriptor: what it answers for data, a passed deadline and a stop, including a
// stop requested by another thread while the wait runs.
#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>

#include "platform/fd_wait.hpp"

namespace {

using namespace std::chrono_literals;
using vx::platform::FdWait;
using vx::platform::wait_readable;
using Steady = std::chrono::steady_clock;

struct Pipe {
  int fd[2] = {-1, -1};
  Pipe() { EXPECT_EQ(::pipe(fd), 0); }
  ~Pipe() {
    ::close(fd[0]);
    ::close(fd[1]);
  }
};

TEST(WaitReadable, AnswersDataDeadlineAndStop) {
  Pipe idle, full;
  ASSERT_EQ(::write(full.fd[1], "x", 1), 1);
  std::stop_source stopped;
  stopped.request_stop();
  const struct {
    const char* name;
    int fd;
    Steady::duration wait;
    std::stop_token stop;
    FdWait expected;
  } cases[] = {
      {"data waiting", full.fd[0], 60s, {}, FdWait::ready},
      {"data waiting under a live stop token", full.fd[0], 60s, std::stop_source().get_token(), FdWait::ready},
      {"nothing before the deadline", idle.fd[0], 1ms, {}, FdWait::timed_out},
      {"no descriptor", -1, 1ms, {}, FdWait::timed_out},
      {"a stop already requested, with data waiting", full.fd[0], 60s, stopped.get_token(), FdWait::stopped},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(wait_readable(c.fd, Steady::now() + c.wait, c.stop), c.expected) << c.name;
  }
}

TEST(WaitReadable, AStopFromAnotherThreadEndsAWaitWithNothingToRead) {
  for (const int fd : {0, -1}) {
    Pipe idle;
    std::stop_source source;
    std::thread stopper([&] {
      std::this_thread::sleep_for(20ms);
      source.request_stop();
    });
    // The minute only keeps a broken build from hanging.
    EXPECT_EQ(wait_readable(fd == 0 ? idle.fd[0] : -1, Steady::now() + 60s, source.get_token()), FdWait::stopped);
    stopper.join();
  }
}

}  // namespace
