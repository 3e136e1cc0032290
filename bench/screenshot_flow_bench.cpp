// The headline of the screenshot path on the real shell and pages: from the take_screenshot call until
// every area overlay has painted its monitor (its desktop_capture_overlay_shown usage event reaches a
// native listener), split into capture, windows and paint, for two 1920x1080 and three 3840x2160
// monitors. Beside it, the floors measured in the same run: a raw MIT-SHM capture of every monitor
// plus one canvas put of one monitor's pixels, and the first touch of new memory the size of every
// monitor's pixels (what a first run pays for each buffer it makes). The paint phase is split per
// window by probes put into the pages (show call, pixels arrived, canvas put, the frames after it).
// Each case runs in a fresh process, so its first capture after start is reported apart; the median
// and p95 are over the 20 runs that follow. Also the UI process's resident memory over those runs.
//
// Needs the Release build and a session bus; it starts its own Xvfb (11520x2160). Name cases to run
// only those:
//   source tools/lib.sh; start_dbus; build-release/bench/screenshot_flow_bench [3x3840x2160] [2x1920x1080]
// Targets: 2x1080p <= 60 ms, 3x4K <= 150 ms, first run included.
#include <gtk/gtk.h>
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "child_runner.hpp"
#include "page_bench.hpp"
#include "lib/commands.hpp"
#include "lib/dispatcher.hpp"
#include "platform/screen/x11_screen.hpp"
#include "screenshot/overlay_commands.hpp"
#include "screenshot/precreate.hpp"
#include "support/memory.hpp"
#include "screenshot/screenshots.hpp"
#include "screenshot/take_screenshot_flow.hpp"
#include "shell/gtk/gtk_app.hpp"
#include "support/runtime.hpp"
#include "support/text.hpp"
#include "tokens/context.hpp"
#include "vexamora_assets/pages.hpp"


namespace {

namespace fs = std::filesystem;
namespace shell = vx::shell;
namespace screen = vx::platform::screen;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int kRuns = 20;

struct Case {
  const char* name;
  const char* layout;
  uint32_t width, height;
  size_t monitors;
  double target_ms;
};
// The large case first: on an Xvfb whose first client had 1080p windows, later 4K windows present
// several times slower (measured: 1.3-1.6 s against 0.2-0.3 s), an effect of the server's own state.
constexpr Case kCases[] = {
    {"3x3840x2160", "0,0,3840,2160;3840,0,3840,2160;7680,0,3840,2160", 3840, 2160, 3, 150},
    {"2x1920x1080", "0,0,1920,1080;1920,0,1920,1080", 1920, 1080, 2, 60},
};

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

using vxbench::median;
using vxbench::p95;

// Heap memory freed but kept for reuse (keep_large_buffers): resident once touched, so part of the
// RSS figures without being held by anything.
double free_heap_mib() { return double(mallinfo2().fordblks) / 1048576.0; }

long rss_kib() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

// Resident memory of this process's mappings, by where it comes from: our own shared regions (the
// capture segment and the raw replies), the web engine's shared display buffers and the X shared
// images of the toolkit, and the rest.
struct Resident {
  long ours = 0, engine = 0, other = 0;
};

Resident resident_by_origin() {
  std::ifstream in("/proc/self/smaps");
  Resident r;
  long* into = &r.other;
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("Rss:", 0) == 0) {
      *into += std::stol(line.substr(4));
    } else if (line.find_first_not_of("0123456789abcdef-") == line.find(' ')) {
      // A mapping's header line: "start-end perms offset dev inode [name]".
      into = line.find("memfd:vexamora-") != std::string::npos                                   ? &r.ours
             : line.find("WebKitSharedMemory") != std::string::npos || line.find("/SYSV") != std::string::npos ? &r.engine
                                                                                                 : &r.other;
    }
  }
  return r;
}

// Times every capture the flow makes.
class TimedScreen final : public screen::Screen {
 public:
  explicit TimedScreen(std::shared_ptr<screen::Screen> inner) : inner_(std::move(inner)) {}
  vx::Result<std::vector<screen::Monitor>> monitors() override { return inner_->monitors(); }
  vx::Result<screen::Image> capture(const screen::Rect& area) override {
    const auto t0 = Clock::now();
    auto image = inner_->capture(area);
    std::lock_guard lock(mu_);
    if (!first_) first_ = t0;
    last_ = Clock::now();
    return image;
  }
  std::pair<Clock::time_point, Clock::time_point> take_span() {
    std::lock_guard lock(mu_);
    auto span = std::make_pair(first_.value_or(Clock::time_point{}), last_);
    first_.reset();
    return span;
  }

 private:
  std::shared_ptr<screen::Screen> inner_;
  std::mutex mu_;
  std::optional<Clock::time_point> first_;
  Clock::time_point last_;
};

// What the pages tell the native side, with when it arrived.
struct Events {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Clock::time_point> shown;
  std::vector<double> prepare_ms;  // the page's own: from its show call to its pixels painted
  std::vector<double> floor_put_ms;
  std::vector<vx::json::Value> probes;  // one per window and run: the page's own times, wall-clock ms
  size_t ready = 0;

  template <class Pred>
  bool wait(Pred pred, std::chrono::seconds bound = 60s) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, bound, pred);
  }
};

struct Run {
  double total, capture, windows, paint;
};

// Put into each overlay page beside its own code: wall-clock times of the steps of a show, so the
// paint phase splits into the hand-over of the call, the pixel reply, the canvas put and the
// frames after it. The page reads these globals at call time, so wrapping them changes nothing else.
// Installed once the page has defined its show entry (the program's scripts can run before the
// page's own); then it reports the window ready.
constexpr const char* kProbe = R"js((function install() {
  if (!window.__showOverlay) return void setTimeout(install, 10);
  const t = () => performance.timeOrigin + performance.now();
  let mark = {};
  const show = window.__showOverlay;
  window.__showOverlay = function (...args) { mark = { show: t() }; return show.apply(this, args); };
  const Image = window.ImageData;
  window.ImageData = class extends Image {
    constructor(...args) { if (args[0] && args[0].length > 64) mark.pixels = t(); super(...args); }
  };
  const put = CanvasRenderingContext2D.prototype.putImageData;
  CanvasRenderingContext2D.prototype.putImageData = function (...args) {
    const r = put.apply(this, args);
    if (mark.pixels && !mark.put) {
      mark.put = t();
      // This showing's marks: a frame still pending when the overlay was hidden runs at the next showing.
      const m = mark;
      requestAnimationFrame(() => { m.frame1 = t(); requestAnimationFrame(() => { m.frame2 = t(); }); });
    }
    return r;
  };
  window.__benchProbe = () => window.__VEXAMORA_INTERNALS__.emit('bench-probe', mark);
  window.__VEXAMORA_INTERNALS__.emit('bench-ready', {});
})())js";

int child(const Case& c) {
  const auto started = vxbench::start_case_process("vx-shot-bench");
  if (!started) return 2;
  const fs::path dir = *started;
  int code = 0;
  {
    vx::PoolRuntime runtime;
    shell::GtkAppOptions options;
    options.data_dir = dir;
    options.assets = shell::embedded::pages();
    shell::GtkApp app(std::move(options));
    vx::tokens::use_runtime(app, runtime);
    vx::lib::Dispatcher dispatcher(app, runtime);
    vx::lib::register_commands(dispatcher);
    app.set_command_handler(&dispatcher);

    auto x11 = screen::X11Screen::open(screen::X11Options{"", true});
    if (!x11) {
      std::fprintf(stderr, "screen: %s\n", x11.error().c_str());
      return 1;
    }
    std::shared_ptr<screen::Screen> raw_screen(std::move(*x11));
    auto timed = std::make_shared<TimedScreen>(raw_screen);
    auto services = vx::screenshot::ScreenshotServices::defaults(runtime, timed);
    services.temp_dir = dir;
    auto shots = std::make_shared<vx::screenshot::Screenshots>(std::move(services));
    app.manage(shots);

    Events events;
    app.listen("analytics", [&](const vx::json::Value& payload) {
      const auto* name = payload.find("name");
      if (!name || !name->as_string() || *name->as_string() != "desktop_capture_overlay_shown") return;
      std::lock_guard lock(events.mu);
      events.shown.push_back(Clock::now());
      if (const auto* props = payload.find("props")) {
        if (const auto* p = props->find("prepare_ms")) events.prepare_ms.push_back(p->as_f64().value_or(-1));
      }
      events.cv.notify_all();
    });
    app.listen("bench-ready", [&](const vx::json::Value&) {
      std::lock_guard lock(events.mu);
      ++events.ready;
      events.cv.notify_all();
    });
    app.listen("bench-probe", [&](const vx::json::Value& payload) {
      std::lock_guard lock(events.mu);
      events.probes.push_back(payload);
      events.cv.notify_all();
    });
    app.listen("bench-floor", [&](const vx::json::Value& payload) {
      std::lock_guard lock(events.mu);
      if (const auto* list = payload.find("ms"); list && list->as_array()) {
        for (const auto& v : *list->as_array()) events.floor_put_ms.push_back(v.as_f64().value_or(-1));
      }
      events.cv.notify_all();
    });

    std::thread driver([&] {
      auto finish = [&](int result) {
        code = result;
        app.run_on_main([&app, result] { app.exit(result); });
      };
      // The program's start-up pre-creation, without its 500 ms pause; each overlay reports once its
      // page has loaded and warmed.
      vx::screenshot::precreate_area_overlays(app, *shots);
      for (const auto& w : app.windows()) (void)w->eval(kProbe);
      if (!events.wait([&] { return events.ready >= c.monitors; })) return finish(1);
      // Time for each overlay's paint out of sight to end (up to six seconds for three 4K ones here).
      std::this_thread::sleep_for(7s);
      (void)timed->take_span();  // the pre-creation's warming capture is not a run's
      const long rss_idle = rss_kib();

      std::vector<Run> runs;
      // Per window and run, from the flow's return: the page's show call, its pixels, its put, the
      // two frames after it and the shown event at the native side.
      struct Steps {
        std::vector<double> show, pixels, put, frame1, frame2, event;
      };
      Steps first_steps, steps;
      long rss_open_first = 0, rss_open_last = 0;
      Resident by_origin_first, by_origin_second, by_origin_last;
      double free_first = 0, free_last = 0;
      for (int i = 0; i <= kRuns; ++i) {
        {
          std::lock_guard lock(events.mu);
          events.shown.clear();
        }
        const auto t0 = Clock::now();
        auto task = runtime.spawn_task([&] { return vx::screenshot::take_screenshot(app, *shots, "area", "bench"); });
        auto result = task.get();
        const auto t_flow = Clock::now();
        if (!result) {
          std::fprintf(stderr, "run %d: %s\n", i, result.error().c_str());
          return finish(1);
        }
        if (!events.wait([&] { return events.shown.size() >= c.monitors; })) {
          std::fprintf(stderr, "run %d: only %zu overlays painted\n", i, events.shown.size());
          return finish(1);
        }
        Clock::time_point painted;
        {
          std::lock_guard lock(events.mu);
          painted = *std::max_element(events.shown.begin(), events.shown.end());
        }
        const auto [cap0, cap1] = timed->take_span();
        runs.push_back({ms(painted - t0), ms(cap1 - cap0), ms(t_flow - cap1), ms(painted - t_flow)});
        {
          std::this_thread::sleep_for(100ms);  // the frames after the put
          {
            std::lock_guard lock(events.mu);
            events.probes.clear();
          }
          const auto windows = app.windows();
          for (const auto& w : windows) (void)w->eval("window.__benchProbe && window.__benchProbe()");
          events.wait([&] { return events.probes.size() >= windows.size(); }, 10s);
          // Wall-clock time of the flow's return, from the steady clock's distance to now.
          const double flow_wall = vxbench::wall_ms() - ms(Clock::now() - t_flow);
          const double event_at = vxbench::wall_ms() - ms(Clock::now() - painted);
          std::lock_guard lock(events.mu);
          Steps& into = i == 0 ? first_steps : steps;
          for (const auto& probe : events.probes) {
            // A step the page has not reached (a frame still to come) is left out.
            auto gap = [](std::vector<double>& into, double from, double to) {
              if (from > 0 && to > 0) into.push_back(to - from);
            };
            const double show = vxbench::number(probe, "show"), pixels = vxbench::number(probe, "pixels"),
                         put = vxbench::number(probe, "put");
            gap(into.show, flow_wall, show);
            gap(into.pixels, show, pixels);
            gap(into.put, pixels, put);
            gap(into.frame1, put, vxbench::number(probe, "frame1"));
            gap(into.frame2, put, vxbench::number(probe, "frame2"));
            gap(into.event, put, event_at);
          }
        }
        if (i == 1) {
          rss_open_first = rss_kib();
          free_first = free_heap_mib();
          by_origin_first = resident_by_origin();
        }
        if (i == 2) by_origin_second = resident_by_origin();
        if (i == kRuns) {
          rss_open_last = rss_kib();
          free_last = free_heap_mib();
          by_origin_last = resident_by_origin();
        }
        vx::screenshot::exit_area_overlay(app, *shots);
        std::this_thread::sleep_for(550ms);  // the flow's debounce
      }

      // The floor: every monitor through MIT-SHM, then one canvas put of one monitor's pixels.
      std::vector<double> floor_capture;
      auto monitors = raw_screen->monitors();
      for (int i = 0; i < kRuns && monitors; ++i) {
        const auto t0 = Clock::now();
        for (const auto& m : *monitors) (void)raw_screen->capture(m.rect());
        floor_capture.push_back(ms(Clock::now() - t0));
      }
      const std::string put = vx::fmt(
          "(() => {{ const c = document.createElement('canvas'); c.width = {0}; c.height = {1};"
          " const x = c.getContext('2d'); const d = new ImageData({0}, {1}); const t = [];"
          " for (let i = 0; i <= {2}; i++) {{ d.data[i] = i; const s = performance.now(); x.putImageData(d, 0, 0);"
          " x.getImageData(0, 0, 1, 1); t.push(performance.now() - s); }}"
          " window.__VEXAMORA_INTERNALS__.emit('bench-floor', {{ms: t.slice(1)}}); }})()",
          c.width, c.height, kRuns);
      (void)app.windows().front()->eval(put);
      if (!events.wait([&] { return !events.floor_put_ms.empty(); })) return finish(1);

      auto column = [&](double Run::*field, bool first) {
        std::vector<double> v;
        for (size_t i = first ? 0 : 1; i < (first ? 1 : runs.size()); ++i) v.push_back(runs[i].*field);
        return v;
      };
      const double floor = median(floor_capture) + median(events.floor_put_ms);
      const auto total = column(&Run::total, false);
      std::printf("%s (%zu monitors)\n", c.name, c.monitors);
      std::printf("  call -> every overlay painted  median %6.1f ms  p95 %6.1f ms  first %6.1f ms  target <= %g ms  %s\n",
                  median(total), p95(total), runs[0].total, c.target_ms,
                  std::max(p95(total), runs[0].total) <= c.target_ms ? "ok" : "MISSED");
      for (auto [label, field] : {std::pair{"capture", &Run::capture}, std::pair{"windows and scripts", &Run::windows},
                                  std::pair{"pixels to the canvases", &Run::paint}}) {
        std::printf("    %-28s median %6.1f ms  p95 %6.1f ms  first %6.1f ms\n", label, median(column(field, false)),
                    p95(column(field, false)), column(field, true)[0]);
      }
      std::printf("    %-28s median %6.1f ms  p95 %6.1f ms\n", "page: show call to painted", median(events.prepare_ms),
                  p95(events.prepare_ms));
      std::printf("    per window (first run's worst in brackets):\n");
      for (auto [label, a, b] : {std::tuple{"flow return -> show call", &first_steps.show, &steps.show},
                                 std::tuple{"show call -> pixels in page", &first_steps.pixels, &steps.pixels},
                                 std::tuple{"canvas put", &first_steps.put, &steps.put},
                                 std::tuple{"put -> next frame", &first_steps.frame1, &steps.frame1},
                                 std::tuple{"put -> second frame", &first_steps.frame2, &steps.frame2},
                                 std::tuple{"put -> last window's event", &first_steps.event, &steps.event}}) {
        const double first_worst = a->empty() ? 0 : *std::max_element(a->begin(), a->end());
        std::printf("      %-30s median %6.1f ms  p95 %6.1f ms  [%6.1f ms]\n", label, median(*b), p95(*b), first_worst);
      }
      std::printf("  floor: raw capture of every monitor %6.1f ms + one canvas put %6.1f ms = %6.1f ms (%.2fx)\n",
                  median(floor_capture), median(events.floor_put_ms), floor, floor > 0 ? median(total) / floor : 0);
      vxbench::print_first_touch(std::size_t{c.width} * c.height * 4 * c.monitors);
      const double frame_mib = double(c.width) * c.height * 4 / 1048576.0;
      std::printf("  UI process RSS: idle %.1f MiB, overlays open: run 1 %.1f MiB, run %d %.1f MiB (growth %+.1f MiB);"
                  " open - idle %.1f MiB, budget %.1f MiB (cache + a raw region per overlay + the capture segment)\n",
                  rss_idle / 1024.0, rss_open_first / 1024.0, kRuns, rss_open_last / 1024.0,
                  (rss_open_last - rss_open_first) / 1024.0, (rss_open_last - rss_idle) / 1024.0,
                  frame_mib * (2 * c.monitors + 1));
      std::printf("    of which heap kept free for reuse, at most: run 1 %.1f MiB, run %d %.1f MiB\n", free_first, kRuns,
                  free_last);
      for (auto [label, field] : {std::pair{"our shared regions (capture, raw replies)", &Resident::ours},
                                  std::pair{"engine's display buffers and X images", &Resident::engine},
                                  std::pair{"everything else", &Resident::other}}) {
        std::printf("    %-42s run 1 %6.1f MiB, run 2 %6.1f MiB, run %d %6.1f MiB\n", label,
                    by_origin_first.*field / 1024.0, by_origin_second.*field / 1024.0, kRuns,
                    by_origin_last.*field / 1024.0);
      }
      finish(0);
    });
    g_timeout_add_seconds(
        300, [](gpointer a) { static_cast<shell::GtkApp*>(a)->exit(1); return G_SOURCE_REMOVE; }, &app);
    const int loop = app.run();
    driver.join();
    app.set_command_handler(nullptr);
    runtime.stop(500ms);
    if (loop != 0) code = loop;
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
  return code;
}

}  // namespace

int main(int argc, char** argv) {
  // Without a session bus GIO starts one by forking this process after the capture memory has been
  // warmed; every warmed page is then copied on its first write, and the first run's capture pays
  // for it (0.2-0.5 s a 4K monitor here). The program always runs with a bus.
  if (!std::getenv("DBUS_SESSION_BUS_ADDRESS")) {
    std::fprintf(stderr, "run under a session bus: source tools/lib.sh; start_dbus\n");
    return 2;
  }
  // One wide screen serves both layouts through the test-build monitor override.
  return vxbench::run_cases_in_children(
      argc, argv, kCases, [](const Case&) { return std::vector<std::string>{"-screen", "0", "11520x2160x24"}; }, child,
      [](const Case& c) { setenv("VEXAMORA_TEST_MONITORS", c.layout, 1); });
}
