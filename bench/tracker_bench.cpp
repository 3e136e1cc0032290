// Activity tracker speed. Targets: the worker's fetch among 250,000 rows <= 5 ms; 10,000 queued
// log jobs drained to a loopback server in < 2 min; a 1080p WebP encode <= 100 ms; a non-idle tick
// at 2x1080p <= 300 ms and <= 50 MB peak growth, the first one after tracking starts included;
// <= 1% of a core while active; the day's first start <= 300 ms; each beside the floor of one
// memcpy of a 1080p frame. The encode and tick rows give the first run of this process apart from
// the median and p95 of 20 more; the first-tick row starts tracking in fresh processes, as the
// program does when logging is switched on, and times its first tick.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <filesystem>
#include <stdexcept>
#include <string>

#include "rows.hpp"
#include "support/http.hpp"
#include "support/log.hpp"
#include "support/memory.hpp"
#include "support/test_server.hpp"
#include "tracker/sync/queue.hpp"
#include "tracker/sync/worker.hpp"
// Pictures and the daily clean-up.
#include <fcntl.h>
#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <random>

#include "platform/screen/screen.hpp"
#include "support/image.hpp"
#include "tracker/capture/capture.hpp"
#include "tracker/service/cleanup.hpp"
#include "tracker/service/record.hpp"
#include "tracker/service/screenshots.hpp"
// Sampling.
#include "shell/fake_app.hpp"
#include "support/runtime.hpp"
#include "tracker/service/tracking.hpp"
// The first tick after a start.
#include <sys/resource.h>

#include <condition_variable>
#include <mutex>
#include <optional>
#include <string_view>

namespace {

// The program keeps large freed buffers for reuse from main() on; the encoder rows run the same way.
const bool kKeptLargeBuffers = (vx::memory::keep_large_buffers(), true);

namespace fs = std::filesystem;
namespace sync = vx::tracker::sync;

constexpr const char* kPayload =
    R"({"ts":"2026-12-16T20:30:00.123456+00:00","active_window":{"title":"Daily report - Vexamora","app":"Firefox",)"
    R"("bounds":{"x":-8,"y":0,"w":1920,"h":1040}},"system":{"cpu":12.5,"ram":43.1},"idle":false,)"
    R"("input_score":37,"screens":[],"user_id":"3f1c2a"})";

struct TempDir {
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "vx-tracker-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp");
    path = pattern;
  }
  ~TempDir() { fs::remove_all(path); }
  fs::path path;
};

// `total` rows, one every second, of which the newest `pending` are still pending.
void fill(const fs::path& db, int total, int pending) {
  if (!sync::SyncQueue::open(db)) throw std::runtime_error("open");
  sqlite3* raw = nullptr;
  sqlite3_open(db.c_str(), &raw);
  sqlite3_exec(raw, "BEGIN", nullptr, nullptr, nullptr);
  sqlite3_stmt* stmt = nullptr;
  sqlite3_prepare_v2(raw,
                     "INSERT INTO upload_queue (job_type, payload, file_path, status, created_at, user_id) "
                     "VALUES (?1, ?2, ?3, ?4, ?5, 'u1')",
                     -1, &stmt, nullptr);
  for (int i = 0; i < total; ++i) {
    const bool shot = i % 3 != 0;
    const std::string path = "/home/u/.local/share/app/screenshots/2026-12-16/screen0_" + std::to_string(i) + ".webp";
    sqlite3_bind_text(stmt, 1, shot ? "screenshot" : "log", -1, SQLITE_STATIC);
    sqlite3_bind_text(stmt, 2, kPayload, -1, SQLITE_STATIC);
    if (shot) {
      sqlite3_bind_text(stmt, 3, path.c_str(), -1, SQLITE_TRANSIENT);
    } else {
      sqlite3_bind_null(stmt, 3);
    }
    sqlite3_bind_text(stmt, 4, i >= total - pending ? "pending" : "done", -1, SQLITE_STATIC);
    sqlite3_bind_int64(stmt, 5, 1'765'000'000 + i);
    sqlite3_step(stmt);
    sqlite3_reset(stmt);
  }
  sqlite3_finalize(stmt);
  sqlite3_exec(raw, "COMMIT", nullptr, nullptr, nullptr);
  sqlite3_close(raw);
}

// One fetch of the worker (its own connection, statement and close) among 250,000 rows.
void BM_FetchAmongRows(benchmark::State& state) {
  TempDir dir;
  const fs::path db = dir.path / "sync_queue.db";
  fill(db, 250'000, static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto jobs = sync::fetch_pending_jobs(db, "u1", sync::kSyncBatchSize);
    if (!jobs) state.SkipWithError(jobs.error().text.c_str());
    benchmark::DoNotOptimize(jobs);
  }
  state.SetLabel("target <= 5 ms");
}
BENCHMARK(BM_FetchAmongRows)->Arg(50)->Arg(250'000)->Unit(benchmark::kMillisecond);

// 10,000 log jobs from queue to a loopback server, one pass after another as the worker runs;
// beside it the same jobs without their requests.
void BM_DrainLogJobs(benchmark::State& state) {
  vx::testing::TestServer server;
  server.reply("POST", "/api/v1/sync/log", 200, "{}", "application/json");
  for (auto _ : state) {
    state.PauseTiming();
    TempDir dir;
    const fs::path db = dir.path / "sync_queue.db";
    fill(db, static_cast<int>(state.range(0)), static_cast<int>(state.range(0)));
    sqlite3* raw = nullptr;
    sqlite3_open(db.c_str(), &raw);
    // The floor row's jobs are of a type that is done without a request: the queue's own cost.
    const std::string type = state.range(1) ? "log" : "other";
    sqlite3_exec(raw, ("UPDATE upload_queue SET file_path = NULL, job_type = '" + type + "'").c_str(), nullptr,
                 nullptr, nullptr);
    sqlite3_close(raw);
    sync::WorkerServices services;
    services.client = std::make_shared<const vx::http::Client>();
    services.service_origin = server.origin();
    services.api_base = server.origin() + "/api/v1";
    services.access_token = [] { return std::optional<std::string>("token"); };
    sync::SyncWorker worker({dir.path, db, "u1"}, services);
    state.ResumeTiming();

    while (worker.run_pass() == vx::Clock::duration::zero()) {
    }

    state.PauseTiming();
    if (state.range(1) && server.request_count() % static_cast<std::size_t>(state.range(0)) != 0) {
      state.SkipWithError("not drained");
    }
    state.ResumeTiming();
  }
  state.SetLabel("target < 120000 ms");
}
BENCHMARK(BM_DrainLogJobs)->Args({10'000, 1})->Args({10'000, 0})->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// ---- Pictures of a non-idle tick and the daily clean-up.

constexpr uint32_t kWidth = 1920;
constexpr uint32_t kHeight = 1080;

// A desktop-like 1080p picture: a gradient wallpaper, windows with title bars and lines of
// glyph-sized marks, and one photo-like area, so the encoder meets what a screen shows.
const std::vector<uint8_t>& desktop_rgba() {
  static const std::vector<uint8_t> pixels = [] {
    std::vector<uint8_t> p(std::size_t{kWidth} * kHeight * 4);
    auto put = [&](uint32_t x, uint32_t y, uint8_t r, uint8_t g, uint8_t b) {
      uint8_t* px = &p[(std::size_t{y} * kWidth + x) * 4];
      px[0] = r, px[1] = g, px[2] = b, px[3] = 255;
    };
    for (uint32_t y = 0; y < kHeight; ++y) {
      for (uint32_t x = 0; x < kWidth; ++x) put(x, y, uint8_t(30 + y / 9), uint8_t(60 + x / 16), 140);
    }
    std::mt19937 rng(7);
    const uint32_t windows[][4] = {{80, 60, 1100, 760}, {700, 200, 1150, 820}, {1300, 80, 560, 420}};
    for (const auto& w : windows) {
      for (uint32_t y = w[1]; y < w[1] + w[3]; ++y) {
        for (uint32_t x = w[0]; x < w[0] + w[2]; ++x) {
          const bool title = y < w[1] + 32;
          put(x, y, title ? 50 : 250, title ? 52 : 250, title ? 60 : 248);
        }
      }
      // Text: runs of dark and grey marks on 18-pixel lines.
      for (uint32_t line = w[1] + 48; line + 12 < w[1] + w[3]; line += 18) {
        for (uint32_t x = w[0] + 16; x + 8 < w[0] + w[2] - 16;) {
          const uint32_t word = 10 + rng() % 50;
          for (uint32_t dx = 0; dx < word && x + dx < w[0] + w[2] - 16; ++dx) {
            for (uint32_t dy = 0; dy < 11; ++dy) {
              if (rng() % 3 == 0) {
                const uint8_t v = uint8_t(rng() % 2 ? 30 : 120 + rng() % 100);
                put(x + dx, line + dy, v, v, v);
              }
            }
          }
          x += word + 6;
        }
      }
    }
    for (uint32_t y = 300; y < 600; ++y) {
      for (uint32_t x = 1350; x < 1750; ++x) {
        put(x, y, uint8_t(x * 3 + rng() % 24), uint8_t(y * 2 + rng() % 24), uint8_t((x + y) + rng() % 24));
      }
    }
    return p;
  }();
  return pixels;
}

// A screen of equal 1080p monitors side by side; each capture copies the picture into a fresh
// buffer, as a real capture hands over new pixels.
class DesktopScreen final : public vx::platform::screen::Screen {
 public:
  explicit DesktopScreen(int monitors) : count_(monitors) {}
  vx::Result<std::vector<vx::platform::screen::Monitor>> monitors() override {
    std::vector<vx::platform::screen::Monitor> list;
    for (int i = 0; i < count_; ++i) {
      list.push_back(vx::platform::screen::make_monitor("D", {int32_t(i * kWidth), 0, kWidth, kHeight}, i == 0));
    }
    return list;
  }
  vx::Result<vx::platform::screen::Image> capture(const vx::platform::screen::Rect&) override {
    return vx::platform::screen::Image{kWidth, kHeight, std::make_shared<const std::vector<uint8_t>>(desktop_rgba())};
  }

 private:
  int count_;
};

// The floor the rows below are read against.
void BM_MemcpyFrame1080p(benchmark::State& state) {
  const auto& frame = desktop_rgba();
  std::vector<uint8_t> out(frame.size());
  for (auto _ : state) {
    std::memcpy(out.data(), frame.data(), frame.size());
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetLabel("floor");
}
BENCHMARK(BM_MemcpyFrame1080p)->Unit(benchmark::kMillisecond);

// The program's lossless WebP encode of one 1080p monitor (its RGBA pixels as captured).
void BM_EncodeWebp1080p(benchmark::State& state) {
  const auto& frame = desktop_rgba();
  const auto encode = vx::tracker::capture::webp_encoder();
  std::size_t bytes = 0;
  auto once = [&] {
    auto webp = encode(frame, kWidth, kHeight);
    if (!webp) state.SkipWithError(webp.error().c_str());
    else bytes = webp->size();
  };
  // The first encode of a run meets a cold heap; later ones reuse its memory.
  const vxbench::Row row = vxbench::measure("encode", 20, [&] { return vxbench::time_ms(once); });
  for (auto _ : state) once();
  state.counters["first_ms"] = row.first;
  state.counters["median_ms"] = row.median;
  state.counters["p95_ms"] = row.p95;
  state.counters["file_KiB"] = double(bytes) / 1024;
  state.SetLabel("target <= 100 ms");
}
BENCHMARK(BM_EncodeWebp1080p)->Unit(benchmark::kMillisecond);

// This process's user and system time.
double process_cpu_ms() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  const auto ms = [](const timeval& t) { return t.tv_sec * 1e3 + t.tv_usec / 1e3; };
  return ms(usage.ru_utime) + ms(usage.ru_stime);
}

// The picture step of a non-idle tick at two 1080p monitors: capture, encode, write and queue
// (real files and SQLite rows in a temp folder).
void BM_NonIdleTick2x1080p(benchmark::State& state) {
  vx::log::reset_logger_for_tests();
  TempDir dir;
  auto queue = sync::SyncQueue::open(dir.path / "sync_queue.db");
  if (!queue) {
    state.SkipWithError(queue.error().c_str());
    return;
  }
  desktop_rgba();
  DesktopScreen screen(2);
  vx::ManualClock clock;
  const auto queue_rows = vx::tracker::queue_screenshots_to(*queue, "u1", clock);
  const vx::tracker::ScreenshotServices services{screen, clock};
  auto tick = [&] {
    std::vector<vx::tracker::ScreenCapture> screens;
    vx::tracker::save_tick_screenshots(services, dir.path, kPayload, queue_rows, screens);
    if (screens.size() != 2) state.SkipWithError("a picture was not stored");
    clock.advance(std::chrono::seconds(30));
  };
  const vxbench::Row row = vxbench::measure("tick", 20, [&] { return vxbench::time_ms(tick); });
  // The processor time of a tick, every 30 s: the sampling's share of a core while active.
  double cpu_ms = 0;
  int ticks = 0;
  for (auto _ : state) {
    const double before = process_cpu_ms();
    tick();
    cpu_ms += process_cpu_ms() - before;
    ++ticks;
  }
  state.counters["first_ms"] = row.first;
  state.counters["median_ms"] = row.median;
  state.counters["p95_ms"] = row.p95;
  state.counters["core_pct"] = ticks ? cpu_ms / ticks / 30'000 * 100 : 0;
  state.counters["peak_growth_MiB"] = vxbench::peak_extra_mib(tick);
  state.SetLabel("target <= 300 ms, <= 50 MB peak growth, <= 1% of a core");
}
BENCHMARK(BM_NonIdleTick2x1080p)->Unit(benchmark::kMillisecond)->UseRealTime();

// The day's first start of tracking: three days of log lines (one every 30 s) to trim and two old
// date folders of 2,880 pictures to remove, with the queue consulted for waiting pictures.
void BM_DailyCleanupFirstStart(benchmark::State& state) {
  vx::log::reset_logger_for_tests();
  setenv("TZ", "UTC", 1);
  tzset();
  vx::ManualClock clock;  // 2024-01-01 00:00 UTC
  clock.set_wall(std::chrono::system_clock::time_point(std::chrono::seconds(1704110400)));  // 12:00
  std::string log;
  for (int64_t ts = 1704110400 - 3 * 86400; ts < 1704110400; ts += 30) {
    vx::tracker::ActivityLog record;
    record.ts = ts;
    record.active_window = {"Firefox", "Daily report - Vexamora", {-8, 0, 1920, 1040}};
    record.system = {12.5f, 43.1f};
    record.input_score = 37;
    record.screens = {{0, "2023-12-31/screen0_10-00-00.webp"}, {1, "2023-12-31/screen1_10-00-00.webp"}};
    record.user_id = "3f1c2a";
    log += vx::tracker::to_json(record) + "\n";
  }
  for (auto _ : state) {
    state.PauseTiming();
    TempDir dir;
    std::ofstream(dir.path / "activity_log.jsonl", std::ios::binary) << log;
    for (const char* day : {"2023-12-29", "2023-12-30"}) {
      fs::create_directories(dir.path / "screenshots" / day);
      for (int i = 0; i < 2880; ++i) {
        std::ofstream(dir.path / "screenshots" / day / ("screen" + std::to_string(i % 2) + "_" + std::to_string(i) + ".webp"))
            << "RIFF";
      }
    }
    auto queue = sync::SyncQueue::open(dir.path / "sync_queue.db");
    if (!queue) state.SkipWithError(queue.error().c_str());
    const auto services = vx::tracker::cleanup_services(clock, dir.path / "sync_queue.db");
    state.ResumeTiming();

    vx::tracker::run_daily_cleanup(dir.path, services);

    state.PauseTiming();
    if (fs::exists(dir.path / "screenshots" / "2023-12-29")) state.SkipWithError("an old folder stayed");
    state.ResumeTiming();
  }
  state.SetLabel("target <= 300 ms");
}
BENCHMARK(BM_DailyCleanupFirstStart)->Unit(benchmark::kMillisecond)->UseRealTime();

// ---- Sampling.

// One idle tick of the sampling task: input, load (/proc), the foreground query, the sample, its
// "log" row in a real queue and the line appended to a real log. Under a display ($DISPLAY) the
// input and foreground are the X11 ones; without one they answer nothing and the window is
// "Unknown".
void BM_IdleTick(benchmark::State& state) {
  vx::log::reset_logger_for_tests();
  TempDir dir;
  vx::shell::FakeApp app(dir.path);
  std::ofstream(dir.path / "session.id") << "u1";
  auto clock = std::make_shared<vx::ManualClock>();
  vx::ManualRuntime runtime(clock);
  auto services = vx::tracker::TrackerServices::defaults(runtime, nullptr);
  services.devices.save_screenshots = [](const fs::path&, const std::string&, const vx::tracker::AddScreenshotRow&) {
    return std::vector<vx::tracker::ScreenCapture>{};
  };
  services.start_worker = [](vx::shell::App&, const fs::path&, const fs::path&, const std::string&) {};
  vx::tracker::Tracker tracker(std::move(services));
  tracker.start_activity_tracking(app);
  runtime.run_until_idle();
  // The first ticks after the start are never idle.
  for (int i = 0; i < 2; ++i) {
    clock->advance(std::chrono::seconds(30));
    runtime.run_until_idle();
  }
  for (auto _ : state) {
    clock->advance(std::chrono::seconds(30));
    runtime.run_until_idle();
  }
  std::ifstream in(dir.path / "activity_log.jsonl");
  std::string line, last;
  while (std::getline(in, line)) last = line;
  if (last.find(R"("idle":true)") == std::string::npos) state.SkipWithError("the last tick was not idle");
  state.SetLabel(std::getenv("DISPLAY") ? "target <= 20 ms (X11)" : "target <= 20 ms (no display)");
  tracker.stop_activity_tracking();
  clock->advance(std::chrono::seconds(30));
  runtime.run_until_idle();
}
BENCHMARK(BM_IdleTick)->Unit(benchmark::kMillisecond)->UseRealTime();

// ---- The first tick after tracking starts.

constexpr std::string_view kFirstTickCase = "--first-tick-case";

// Notes when the first tick's summary is logged.
class FirstTickSink final : public vx::log::Sink {
 public:
  void write(const vx::log::Record& record) override {
    if (record.target != vx::log::kTickTarget) return;
    std::lock_guard lock(mu_);
    if (!logged_) logged_ = vxbench::Steady::now();
    done_.notify_all();
  }
  std::optional<vxbench::Steady::time_point> wait(std::chrono::seconds limit) {
    std::unique_lock lock(mu_);
    done_.wait_for(lock, limit, [&] { return logged_.has_value(); });
    return logged_;
  }

 private:
  std::mutex mu_;
  std::condition_variable done_;
  std::optional<vxbench::Steady::time_point> logged_;
};

// One fresh process, set up as the program is (large freed buffers kept, the program's tracker
// services on a pool runtime, the X11 input and foreground when there is a display), with a screen
// of two 1080p monitors. Starts tracking from this thread, as the page's command does on the main
// loop, and prints: the command's time, the task's warm-up, the first tick (its load reader to
// its summary) and the whole span from the command to that summary, in ms, and the peak memory
// all that added, in MiB. The upload worker is
// not started: it sends nothing before the tick's rows exist.
int first_tick_case() {
  vx::memory::keep_large_buffers();
  auto sink = std::make_shared<FirstTickSink>();
  vx::log::install_logger(sink, [](vx::log::Level, std::string_view) { return vx::log::FilterDecision::Send; });
  TempDir dir;
  std::ofstream(dir.path / "session.id") << "u1";
  vx::shell::FakeApp app(dir.path);
  desktop_rgba();
  vx::PoolRuntime runtime;
  auto services = vx::tracker::TrackerServices::defaults(runtime, std::make_shared<DesktopScreen>(2));
  services.start_worker = [](vx::shell::App&, const fs::path&, const fs::path&, const std::string&) {};
  std::optional<vxbench::Steady::time_point> warm_from, warm_to, tick_from;
  if (std::getenv("VXBENCH_NO_WARM_UP")) {
    services.devices.warm_up = nullptr;
  } else {
    services.devices.warm_up = [warm = services.devices.warm_up, &warm_from, &warm_to] {
      warm_from = vxbench::Steady::now();
      warm();
      warm_to = vxbench::Steady::now();
    };
  }
  services.devices.make_load_reader = [make = services.devices.make_load_reader, &tick_from] {
    tick_from = vxbench::Steady::now();
    return make();
  };
  vx::tracker::Tracker tracker(std::move(services));

  // The high-water mark from here on: what the start, the warm-up and the first tick add at most.
  if (const int fd = ::open("/proc/self/clear_refs", O_WRONLY); fd >= 0) {
    static_cast<void>(::write(fd, "5", 1));
    ::close(fd);
  }
  const long resident_before = vxbench::status_kib("VmRSS:");
  const auto start = vxbench::Steady::now();
  tracker.start_activity_tracking(app);
  const auto answered = vxbench::Steady::now();
  const auto logged = sink->wait(std::chrono::seconds(20));
  const double growth_mib = (vxbench::status_kib("VmHWM:") - resident_before) / 1024.0;
  tracker.stop_activity_tracking();
  runtime.stop(std::chrono::milliseconds(500));
  if (!logged || !tick_from) {
    std::fprintf(stderr, "the first tick was not logged\n");
    return 1;
  }
  const auto ms = [](auto from, auto to) { return vxbench::Ms(to - from).count(); };
  std::printf("%.3f %.3f %.3f %.3f %.3f\n", ms(start, answered), warm_from ? ms(*warm_from, *warm_to) : 0.0,
              ms(*tick_from, *logged), ms(start, *logged), growth_mib);
  return 0;
}

struct FirstTick {
  double command = 0, warm_up = 0, tick = 0, span = 0, growth_mib = 0;
};

// Runs the case in a fresh copy of this program.
std::optional<FirstTick> run_first_tick_case(bool warm_up) {
  int out[2];
  if (::pipe(out) != 0) return std::nullopt;
  std::fflush(nullptr);
  const pid_t child = ::fork();
  if (child == 0) {
    ::dup2(out[1], STDOUT_FILENO);
    ::close(out[0]);
    ::close(out[1]);
    if (!warm_up) ::setenv("VXBENCH_NO_WARM_UP", "1", 1);
    ::execl("/proc/self/exe", "tracker_bench", kFirstTickCase.data(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(out[1]);
  std::string text;
  char buffer[256];
  for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
  ::close(out[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  FirstTick t;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 ||
      std::sscanf(text.c_str(), "%lf %lf %lf %lf %lf", &t.command, &t.warm_up, &t.tick, &t.span, &t.growth_mib) != 5) {
    return std::nullopt;
  }
  return t;
}

// Tracking started in 10 fresh processes: the first tick's own time (target <= 300 ms, as every
// tick) and the span from the start command to its summary, each as the first process's figure
// apart from the median and p95 of the other nine, and the largest peak growth; beside the same
// without the task's warm-up.
void BM_FirstTickAfterStart2x1080p(benchmark::State& state) {
  const bool warm_up = state.range(0) != 0;
  std::vector<FirstTick> runs;
  for (auto _ : state) {
    for (int i = 0; i < 10; ++i) {
      auto run = run_first_tick_case(warm_up);
      if (!run) {
        state.SkipWithError("a case process failed");
        return;
      }
      runs.push_back(*run);
    }
  }
  const auto put = [&](const char* name, double FirstTick::*field) {
    std::size_t i = 0;
    const vxbench::Row row = vxbench::measure(name, static_cast<int>(runs.size()) - 1, [&] { return runs[i++].*field; });
    state.counters[std::string(name) + "_first_ms"] = row.first;
    state.counters[std::string(name) + "_median_ms"] = row.median;
    state.counters[std::string(name) + "_p95_ms"] = row.p95;
  };
  put("tick", &FirstTick::tick);
  put("span", &FirstTick::span);
  double warm = 0, command = 0, growth = 0;
  for (const auto& r : runs) warm += r.warm_up, command += r.command, growth = std::max(growth, r.growth_mib);
  state.counters["warm_up_mean_ms"] = warm / runs.size();
  state.counters["command_mean_ms"] = command / runs.size();
  state.counters["peak_growth_max_MiB"] = growth;
  state.SetLabel(warm_up ? "target <= 300 ms" : "without the warm-up");
}
BENCHMARK(BM_FirstTickAfterStart2x1080p)->Arg(1)->Arg(0)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::string_view(argv[1]) == kFirstTickCase) return first_tick_case();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
