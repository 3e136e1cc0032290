// Requests a second the stand-in serves to many parallel clients, over kept-alive connections
// and over a new connection per request, for a route without a token and one with a token.
// Runs by hand: service_bench [--clients 50] [--seconds 3]
#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "service.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using vx::service::Json;

// Latencies are in milliseconds. If no request succeeds, the rate and both percentiles stay 0 and
// failures carries the whole result.
struct Figures {
  double per_second = 0;
  double p50_ms = 0, p99_ms = 0;
  long failures = 0;
};

Figures run(int port, const std::string& path, const httplib::Headers& headers, bool keep_alive, int clients,
            std::chrono::seconds length) {
  std::atomic<bool> go{false}, done{false};
  // Sized before the threads start, so the outer vector never moves, and thread i appends to
  // element i alone. That is why no lock is needed; the lists are merged after the join.
  std::vector<std::vector<double>> latencies(clients);
  std::atomic<long> failures{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < clients; ++i)
    threads.emplace_back([&, i] {
      httplib::Client client("127.0.0.1", port);
      client.set_keep_alive(keep_alive);
      client.set_tcp_nodelay(true);  // as browsers and libcurl do
      while (!go) std::this_thread::yield();
      // The flag is tested between requests, so one in flight when time runs out is finished and
      // counted.
      while (!done) {
        auto start = Clock::now();
        auto res = client.Get(path.c_str(), headers);
        // A failed request adds no latency, so the rate and percentiles describe 200 answers
        // alone.
        if (!res || res->status != 200) {
          ++failures;
          continue;
        }
        latencies[i].push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
      }
    });
  auto start = Clock::now();
  go = true;
  std::this_thread::sleep_for(length);
  done = true;
  for (auto& t : threads) t.join();
  // Taken after the join, so the time spent on the last requests is in the divisor as well as
  // their count.
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  std::vector<double> all;
  for (auto& l : latencies) all.insert(all.end(), l.begin(), l.end());
  std::sort(all.begin(), all.end());
  Figures f;
  f.failures = failures;
  // Without samples the percentile lookups below would index an empty vector.
  if (all.empty()) return f;
  f.per_second = static_cast<double>(all.size()) / seconds;
  f.p50_ms = all[all.size() / 2];
  // With 200 samples this reads index 198; with one sample, 1 * 99 / 100 is 0 and reads that
  // sample.
  f.p99_ms = all[std::min(all.size() - 1, all.size() * 99 / 100)];
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  int clients = 50;
  int seconds = 3;
  // Arguments are taken as name and value pairs. A last name without a value is ignored, and atoi
  // turns a value that is not a number into 0.
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--clients") clients = std::atoi(argv[i + 1]);
    else if (a == "--seconds") seconds = std::atoi(argv[i + 1]);
  }

  char tmpl[] = "/tmp/vexamora-service-bench-XXXXXX";
  if (!mkdtemp(tmpl)) return 1;
  vx::service::Options options;
  // Port 0 asks the system for a free port; the clients use the number that bind() returns.
  options.port = 0;
  options.data_dir = tmpl;
  options.password_iterations = 1000;
  auto service = vx::service::Service::create(options, std::make_shared<vx::service::SystemClock>(), nullptr);
  if (!service) {
    std::fprintf(stderr, "%s\n", service.error().c_str());
    return 1;
  }
  auto port = (*service)->bind();
  if (!port) {
    std::fprintf(stderr, "%s\n", port.error().c_str());
    return 1;
  }
  // run() occupies its own thread, and the wait below keeps the first request from going out
  // before the server is ready.
  std::thread server([&] { (*service)->run(); });
  (*service)->wait_until_running();

  httplib::Client login("127.0.0.1", *port);
  auto signed_in = login.Post("/api/v1/auth/login",
                              Json{{"email", (*service)->demo().email}, {"password", (*service)->demo().password}}.dump(),
                              "application/json");
  if (!signed_in || signed_in->status != 200) {
    std::fprintf(stderr, "sign-in failed\n");
    return 1;
  }
  httplib::Headers bearer = {{"Authorization", "Bearer " + Json::parse(signed_in->body)["access_token"].get<std::string>()}};

  std::printf("%d parallel clients, %d s each\n", clients, seconds);
  std::printf("%-18s %-15s %10s %9s %9s %9s\n", "route", "connections", "req/s", "p50 ms", "p99 ms", "failures");
  bool kept_alive_faster = true;
  for (const auto& [path, headers] : {std::pair{std::string("/health"), httplib::Headers{}},
                                      std::pair{std::string("/api/v1/users/me"), bearer}}) {
    double rate[2] = {0, 0};
    for (bool keep_alive : {true, false}) {
      auto f = run(*port, path, headers, keep_alive, clients, std::chrono::seconds(seconds));
      // The bool is the index: rate[1] holds kept-alive connections and rate[0] new ones.
      rate[keep_alive] = f.per_second;
      std::printf("%-18s %-15s %10.0f %9.2f %9.2f %9ld\n", path.c_str(), keep_alive ? "kept alive" : "new each time",
                  f.per_second, f.p50_ms, f.p99_ms, f.failures);
    }
    // One route where kept-alive is slower makes the whole result false, and with it the exit
    // status 1. Equal rates pass.
    kept_alive_faster = kept_alive_faster && rate[1] >= rate[0];
  }
  std::printf("kept-alive connections %s new ones\n", kept_alive_faster ? "at least as fast as" : "SLOWER than");

  (*service)->stop();
  server.join();
  // Destroys the service before the directory holding its data is removed.
  service->reset();
  std::filesystem::remove_all(tmpl);
  return kept_alive_faster ? 0 : 1;
}
