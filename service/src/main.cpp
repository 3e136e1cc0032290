// vexamora-service: the local stand-in for the web service, on loopback only.
#include <signal.h>
#include <sys/stat.h>

#include <cstdio>
#include <iostream>
#include <mutex>
#include <thread>

#include "service.hpp"

int main(int argc, char** argv) {
  using namespace vx::service;
  auto options = parse_options(std::vector<std::string>(argv + 1, argv + argc));
  if (!options) {
    std::cerr << "vexamora-service: " << options.error() << "\n" << kUsage;
    return 2;
  }
  if (options->help) {
    std::cout << kUsage;
    return 0;
  }
  ::umask(077);

  // Signals are taken by one thread of our own, so the server threads never see them.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  std::mutex out_mutex;
  auto say = [&out_mutex](const std::string& line) {
    std::lock_guard lk(out_mutex);
    std::cout << line << std::endl;
  };
  auto service = Service::create(*options, std::make_shared<SystemClock>(), say);
  if (!service) {
    std::cerr << "vexamora-service: " << service.error() << "\n";
    return 1;
  }
  auto port = (*service)->bind();
  if (!port) {
    std::cerr << "vexamora-service: " << port.error() << "\n";
    return 1;
  }
  say("listening on " + (*service)->base_url());
  say("demo account: " + (*service)->demo().email + " password: " + (*service)->demo().password);
  say("data folder: " + options->data_dir.string() + (options->test_controls ? " (test controls on)" : ""));

  auto* s = service->get();
  std::thread waiter([s, stop_signals] {
    int sig = 0;
    sigwait(&stop_signals, &sig);
    s->stop();
  });
  s->run();
  // run() also ends when the listener fails; wake the waiter so it can be joined.
  pthread_kill(waiter.native_handle(), SIGTERM);
  waiter.join();
  say("stopped");
  return 0;
}
