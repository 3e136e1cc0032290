// The program's tracking without its windows, for tests that kill it many times: the real start,
// sampling loop (X11 input, foreground and screen), queue and sync worker, with time running
// sixty times faster than the wall, so a tick comes every half second and an idle user is idle
// after about a second.
//
//   tracker_driver DATA_DIR EPOCH
//
// DATA_DIR holds the session and token files as the program keeps them. EPOCH (Unix seconds) is
// the instant from which the fast calendar counts: the same for every run of one test, so samples
// stamped by later runs are always later. The service address comes from VEXAMORA_SERVICE_URL.
// SIGTERM ends it the way it ends the program: the runtime stops (transfers in flight are cut
// off), a tick still running gets half a second, and the process exits with 0.
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "platform/screen/x11_screen.hpp"
#include "shell/fake_app.hpp"
#include "support/log.hpp"
#include "support/runtime.hpp"
#include "tokens/context.hpp"
#include "tracker/service/tracking.hpp"

namespace {

using namespace std::chrono;

constexpr int kSpeed = 60;

class FastClock final : public vx::Clock {
 public:
  explicit FastClock(system_clock::time_point calendar_origin)
      : steady_origin_(steady_clock::now()), calendar_origin_(calendar_origin) {}

  time_point now() const override { return steady_origin_ + (steady_clock::now() - steady_origin_) * kSpeed; }
  system_clock::time_point wall() const override {
    return calendar_origin_ + (system_clock::now() - calendar_origin_) * kSpeed;
  }
  std::cv_status wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                            time_point deadline) override {
    if (now() >= deadline) return std::cv_status::timeout;
    if (deadline == time_point::max()) {
      cv.wait(lock);
      return std::cv_status::no_timeout;
    }
    return cv.wait_until(lock, steady_origin_ + (deadline - steady_origin_) / kSpeed);
  }

 private:
  const time_point steady_origin_;
  const system_clock::time_point calendar_origin_;
};

class StderrSink final : public vx::log::Sink {
 public:
  void write(const vx::log::Record& record) override {
    std::fprintf(stderr, "%s %s %s\n", std::string(vx::log::level_name(record.level)).c_str(), record.target.c_str(),
                 record.message.c_str());
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: tracker_driver DATA_DIR EPOCH\n");
    return 2;
  }
  // Taken by sigwait below, never by a thread of the runtime.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  vx::log::install_logger(std::make_shared<StderrSink>(), [](vx::log::Level, std::string_view) {
    return vx::log::FilterDecision::Send;
  });
  auto screen = vx::platform::screen::X11Screen::open();
  if (!screen) {
    std::fprintf(stderr, "no screen: %s\n", screen.error().c_str());
    return 2;
  }

  const system_clock::time_point epoch{seconds(std::strtoll(argv[2], nullptr, 10))};
  vx::PoolOptions options;
  options.clock = std::make_shared<FastClock>(epoch);
  vx::PoolRuntime runtime(options);
  vx::shell::FakeApp app(argv[1]);
  vx::tokens::use_runtime(app, runtime);
  vx::tracker::Tracker tracker(
      vx::tracker::TrackerServices::defaults(runtime, std::shared_ptr<vx::platform::screen::Screen>(std::move(*screen))));
  tracker.start_activity_tracking(app);

  int signal = 0;
  sigwait(&stop_signals, &signal);
  std::fprintf(stderr, "stopping\n");
  // The program's own grace for background work at exit, and its way out when a tick outlasts it.
  if (!runtime.stop(milliseconds(500))) std::fprintf(stderr, "background work still running at exit\n");
  std::fflush(nullptr);
  std::_Exit(0);
}
