// Delivery of a full-monitor capture: the "copy" action until its reply (on the fakes), beside a
// memcpy and a level-1 libpng encode of the same capture measured in the same run; JPEG q75 of a 4K
// capture; the peak memory of a 4K copy above the cache; and, when a display is there, the real
// GTK clipboard until image/png is served and the editor hand-over on the real shell and page
// until its page fires screenshot-data-ready (into the editor built ahead, an open one, and one
// built for the call).
// Prints median, p95 and the first run apart. Runs by hand, e.g.:
//   xvfb-run -a -s "-screen 0 1920x1080x24" build-release/bench/delivery_bench [runs]
// BENCH_DEFAULT_MALLOC=1 measures with the allocator left as it comes; BENCH_PARTS picks parts
// ("fakes", "memory", "gtk", "editor"; all by default).
#include <gtk/gtk.h>
#include <png.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "page_bench.hpp"
#include "rows.hpp"
#include "lib/commands.hpp"
#include "lib/dispatcher.hpp"
#include "platform/clipboard/fake_clipboard.hpp"
#include "platform/notifications/fake_notifier.hpp"
#include "platform/screen/fake_screen.hpp"
#include "screenshot/capture_commands.hpp"
#include "screenshot/editor_window.hpp"
#include "screenshot/precreate.hpp"
#include "shell/fake_app.hpp"
#include "shell/gtk/gtk_app.hpp"
#include "shell/gtk/gtk_clipboard.hpp"
#include "support/base64.hpp"
#include "support/image.hpp"
#include "support/log.hpp"
#include "support/memory.hpp"
#include "tokens/context.hpp"
#include "vexamora_assets/pages.hpp"

namespace {

namespace fs = std::filesystem;
using vxbench::measure;
using vxbench::Ms;
using vxbench::Row;
using vxbench::Steady;
using vxbench::time_ms;

// Noise-like pixels so that the encoders do real work, as on a desktop with text and photos.
std::vector<uint8_t> capture_pixels(uint32_t w, uint32_t h) {
  std::vector<uint8_t> px(size_t{w} * h * 4);
  uint32_t seed = 12345;
  for (uint32_t y = 0; y < h; ++y) {
    for (uint32_t x = 0; x < w; ++x) {
      uint8_t* p = &px[(size_t{y} * w + x) * 4];
      seed = seed * 1664525u + 1013904223u;
      const bool flat = ((x / 64) + (y / 64)) % 3 != 0;  // two thirds flat areas, a third noise
      p[0] = flat ? uint8_t(x / 8) : uint8_t(seed >> 24);
      p[1] = flat ? uint8_t(y / 8) : uint8_t(seed >> 16);
      p[2] = flat ? 200 : uint8_t(seed >> 8);
      p[3] = 255;
    }
  }
  return px;
}

// The reference encode: libpng at level 1 with its own filter choice, into a growing buffer.
std::size_t libpng_level_1(const std::vector<uint8_t>& px, uint32_t w, uint32_t h) {
  std::vector<uint8_t> out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  png_set_write_fn(png, &out, [](png_structp p, png_bytep data, png_size_t n) {
    auto* o = static_cast<std::vector<uint8_t>*>(png_get_io_ptr(p));
    o->insert(o->end(), data, data + n);
  }, [](png_structp) {});
  png_set_compression_level(png, 1);
  png_set_IHDR(png, info, w, h, 8, PNG_COLOR_TYPE_RGB_ALPHA, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  for (uint32_t y = 0; y < h; ++y) png_write_row(png, const_cast<png_bytep>(px.data() + std::size_t{y} * w * 4));
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return out.size();
}

// Keeps nothing (a fake that records every 4K write would grow by 33 MB a run) and notes whether
// the background write came before the reply, which would put it inside the timed span.
class CountingClipboard final : public vx::platform::clipboard::Clipboard {
 public:
  vx::Status set_image(uint32_t, uint32_t, std::span<const uint8_t> rgba) override {
    volatile uint8_t touch = rgba.empty() ? 0 : rgba[rgba.size() - 1];
    (void)touch;
    if (!*replied) ++before_reply;
    return {};
  }
  vx::Status set_png(std::vector<uint8_t>) override { return {}; }
  vx::Status set_text(std::string) override { return {}; }
  const bool* replied = nullptr;
  int before_reply = 0;
};

// The clipboard write as the GTK clipboard makes it (a level-1 PNG, held until the next write),
// without a display: for the memory a copy holds at its peak.
class EncodingClipboard final : public vx::platform::clipboard::Clipboard {
 public:
  vx::Status set_image(uint32_t w, uint32_t h, std::span<const uint8_t> rgba) override {
    auto png = vx::image::encode_png(rgba, w, h, 1);
    if (!png) return vx::Err{png.take_error()};
    return set_png(std::move(*png));
  }
  vx::Status set_png(std::vector<uint8_t> png) override {
    held = std::move(png);
    return {};
  }
  vx::Status set_text(std::string) override { return {}; }
  std::vector<uint8_t> held;
};

class NullSink final : public vx::log::Sink {
 public:
  void write(const vx::log::Record&) override {}
};

struct Harness {
  std::shared_ptr<vx::ManualClock> clock = std::make_shared<vx::ManualClock>();
  fs::path dir = [] {
    std::string tmpl = (fs::temp_directory_path() / "vx-dbench-XXXXXX").string();
    return fs::path(::mkdtemp(tmpl.data()));
  }();
  vx::shell::FakeApp app{dir};
  vx::ManualRuntime runtime{clock};
  vx::lib::Dispatcher dispatcher{app, runtime};
  bool replied_flag = false;
  std::shared_ptr<CountingClipboard> clipboard = std::make_shared<CountingClipboard>();
  std::shared_ptr<vx::screenshot::Screenshots> s;

  // `writer`: the clipboard the copies write to, else one that counts them.
  explicit Harness(std::shared_ptr<vx::platform::clipboard::Clipboard> writer = nullptr) {
    clipboard->replied = &replied_flag;
    vx::lib::register_commands(dispatcher);
    if (writer) {
      app.manage<vx::platform::clipboard::Clipboard>(std::move(writer));
    } else {
      app.manage<vx::platform::clipboard::Clipboard>(clipboard);
    }
    app.manage<vx::platform::notifications::Notifier>(std::make_shared<vx::platform::notifications::FakeNotifier>());
    vx::screenshot::ScreenshotServices services;
    services.screen = std::make_shared<vx::platform::screen::FakeScreen>();
    services.clock = clock;
    services.access_token = [](vx::shell::App&) { return vx::Result<std::string>(std::string("tok")); };
    services.user_id = [](vx::shell::App&) { return std::optional<std::string>("user-1"); };
    services.temp_dir = dir;
    s = std::make_shared<vx::screenshot::Screenshots>(std::move(services));
    app.manage(s);
    for (const char* label : {"overlay-0", "area-overlay-0"}) (void)app.create_window({.label = label});
  }
  ~Harness() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }

  // A 512x512 mark of this `size` (0: none); size 1 is a normal mark, 20 one over the whole capture.
  void watermark(int size) {
    if (size == 0) {
      fs::remove(dir / "watermark.json");
      return;
    }
    const auto mark_px = capture_pixels(512, 512);
    const auto png = vx::image::encode_png(mark_px, 512, 512, 6);
    std::ofstream(dir / "watermark.json") << vx::fmt(
        R"([{{"id":"w1","user_id":"u","name":"Mark","position":"bottom-right","size":{},"opacity":0.7,"enabled":true,)"
        R"("image_url":"","image_data":"data:image/png;base64,{}"}}])",
        size, vx::base64::encode(std::span<const uint8_t>(*png)));
  }

  // One "copy" from the call until the reply; the background job runs afterwards, untimed.
  double copy(const std::vector<uint8_t>& pixels, uint32_t w, uint32_t h) {
    load(pixels, w, h);
    return copy_loaded();
  }
  void load(const std::vector<uint8_t>& pixels, uint32_t w, uint32_t h) {
    auto c = s->state.cache.lock();
    (*c)[0] = vx::screenshot::CachedScreenshot{std::make_shared<std::vector<uint8_t>>(pixels), w, h};
  }
  double copy_loaded() {
    return until_reply("capture_full_screen", *vx::json::parse(R"({"monitorIndex":0,"action":"copy"})"));
  }

  // A page's PNG, as base64, through copy_image_to_clipboard until the reply.
  double copy_page_image(const std::string& base64) {
    vx::json::Value args = vx::json::Value::object();
    args.set("imageBase64", vx::json::Value(base64));
    return until_reply("copy_image_to_clipboard", std::move(args));
  }

  double until_reply(const char* command, vx::json::Value args) {
    Steady::time_point replied{};
    bool ok = false;
    replied_flag = false;
    const auto start = Steady::now();
    dispatcher.handle({command, std::move(args), "overlay-0",
                       [&](vx::shell::Reply r) {
                         replied = Steady::now();
                         replied_flag = true;
                         ok = std::holds_alternative<vx::shell::JsonReply>(r);
                       }});
    runtime.run_until_idle();
    if (!ok) {
      std::fprintf(stderr, "%s failed\n", command);
      std::exit(1);
    }
    return Ms(replied - start).count();
  }
};

void print(const std::vector<Row>& rows) {
  std::printf("%-44s %9s %9s %9s  %s\n", "measure", "first ms", "median", "p95", "target");
  for (const Row& r : rows) {
    std::printf("%-44s %9.2f %9.2f %9.2f  %s\n", r.name.c_str(), r.first, r.median, r.p95, r.target.c_str());
  }
  std::fflush(stdout);
}

struct Size {
  uint32_t w, h;
  const char* name;
};
constexpr Size kSizes[] = {{1920, 1080, "1080p"}, {3840, 2160, "4K"}};

std::vector<Row> fake_rows(int runs) {
  std::vector<Row> rows;
  Harness h;
  struct Note {
    ~Note() {
      if (h.clipboard->before_reply > 0) {
        std::printf("note: %d background writes ran before their reply (inside the timed span)\n",
                    h.clipboard->before_reply);
      }
    }
    Harness& h;
  } note{h};
  for (const Size& size : kSizes) {
    const auto px = capture_pixels(size.w, size.h);
    const bool hd = size.h == 1080;
    std::vector<uint8_t> to(px.size());
    rows.push_back(measure(vx::fmt("memcpy {} (floor)", size.name), runs, [&] {
      return time_ms([&] {
        std::memcpy(to.data(), px.data(), px.size());
        asm volatile("" : : "r"(to.data()) : "memory");
      });
    }));
    rows.push_back(measure(vx::fmt("libpng level 1 {} (floor)", size.name), runs, [&] {
      return time_ms([&] { (void)libpng_level_1(px, size.w, size.h); });
    }));
    rows.push_back(measure(vx::fmt("encode_png level 1 {}", size.name), runs, [&] {
      return time_ms([&] { (void)vx::image::encode_png(px, size.w, size.h, 1); });
    }));
    h.watermark(0);
    // The program's start-up warm-up for this monitor, after the bench's own buffers are made.
    vx::screenshot::warm_capture_memory(*h.s->services.screen, {{0, 0, 0, size.w, size.h, 1.0}});
    rows.push_back(measure(vx::fmt("copy until reply {}", size.name), runs, [&] { return h.copy(px, size.w, size.h); },
                           hd ? "<= 8 ms" : "<= 25 ms"));
    for (int mark : {1, 20}) {
      h.watermark(mark);
      rows.push_back(measure(vx::fmt("copy until reply {} + 512x512 mark, size {}", size.name, mark), runs,
                             [&] { return h.copy(px, size.w, size.h); }, hd && mark == 1 ? "adds <= 10 ms" : ""));
    }
    h.watermark(0);
    if (hd) {
      // A browser's PNG of the capture (zlib's default level).
      const auto page_png = vx::base64::encode(std::span<const uint8_t>(*vx::image::encode_png(px, size.w, size.h, 6)));
      rows.push_back(measure("copy_image_to_clipboard 1080p PNG until reply", runs,
                             [&] { return h.copy_page_image(page_png); }, "<= 40 ms"));
    }
    if (!hd) {
      rows.push_back(measure("encode_jpeg q75 4K", runs, [&] {
        return time_ms([&] { (void)vx::image::encode_jpeg(px, size.w, size.h, 75); });
      }, "<= 60 ms"));
    }
  }
  return rows;
}

// The most a 4K "copy" holds at once above the cache entry it takes: the command, then its job
// writing a clipboard that encodes and keeps the PNG as the GTK one does. Measured in a child
// whose large blocks come fresh from the system, so every byte held at once is seen.
void copy_peak_memory() {
  const Size size = kSizes[1];
  const auto px = capture_pixels(size.w, size.h);
  const double capture_mib = double(px.size()) / (1 << 20);
  auto writer = std::make_shared<EncodingClipboard>();
  Harness h(writer);
  double worst = 0;
  for (int i = 0; i < 3; ++i) {
    h.load(px, size.w, size.h);
    worst = std::max(worst, vxbench::peak_extra_mib([&] { (void)h.copy_loaded(); }));
  }
  std::printf("4K copy peak above the cache: %.1f MiB = %.2f captures of %.1f MiB (target <= 3 captures)\n", worst,
              worst / capture_mib, capture_mib);
}

// The real clipboard: the GTK loop runs on this thread, the writes on another one, as in the
// program, where the copy job runs on the blocking pool.
std::vector<Row> gtk_rows(int runs) {
  std::vector<Row> rows;
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  vx::ScheduledMainThread main([](vx::Job job) {
    auto* boxed = new vx::Job(std::move(job));
    g_idle_add_full(G_PRIORITY_DEFAULT, [](gpointer p) -> gboolean {
      (*static_cast<vx::Job*>(p))();
      return G_SOURCE_REMOVE;
    }, boxed, [](gpointer p) { delete static_cast<vx::Job*>(p); });
  });
  std::thread worker([&] {
    // The program's start-up warm-up, here for a 4K monitor.
    vx::platform::screen::FakeScreen screen;
    vx::screenshot::warm_capture_memory(screen, {{0, 0, 0, 3840, 2160, 1.0}});
    vx::shell::gtk::GtkSystemClipboard clipboard(main);
    clipboard.warm_up();  // as the program does at start, long before the first copy
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    for (const Size& size : kSizes) {
      const auto px = capture_pixels(size.w, size.h);
      rows.push_back(measure(vx::fmt("GTK set_image until served {}", size.name), runs, [&] {
        return time_ms([&] {
          if (auto st = clipboard.set_image(size.w, size.h, px); !st) {
            std::fprintf(stderr, "set_image failed: %s\n", st.error().c_str());
            std::exit(1);
          }
        });
      }, size.h == 1080 ? "<= 50 ms" : "<= 150 ms"));
      // The part that is not the encode: the hop to the main thread and taking ownership.
      const auto png = *vx::image::encode_png(px, size.w, size.h, 1);
      rows.push_back(measure(vx::fmt("GTK set_png until served {} (floor: no encode)", size.name), runs, [&] {
        std::vector<uint8_t> bytes = png;
        return time_ms([&] { (void)clipboard.set_png(std::move(bytes)); });
      }));
    }
    g_idle_add([](gpointer l) -> gboolean {
      g_main_loop_quit(static_cast<GMainLoop*>(l));
      return G_SOURCE_REMOVE;
    }, loop);
  });
  g_main_loop_run(loop);
  worker.join();
  main.close();
  g_main_loop_unref(loop);
  return rows;
}

// The editor hand-over of a 1080p capture on the real shell and page, from the call until the page
// fires screenshot-data-ready: into the editor built ahead (hidden, its page said it listens), into
// the window left open by the one before, and into a window built for the call when none was built
// ahead (its data script waits 500 ms). Each run starts once the page has shown the previous image.
// The floor: a script into the loaded editor page that answers at once, over the same path. The
// page stamps its moments with the system clock, which the call's start is read from too.
std::vector<Row> editor_rows(int runs) {
  using Wall = std::chrono::system_clock;
  auto wall_ms = [] { return std::chrono::duration<double, std::milli>(Wall::now().time_since_epoch()).count(); };
  std::vector<Row> rows;
  std::string tmpl = (fs::temp_directory_path() / "vx-dbench-editor-XXXXXX").string();
  const fs::path dir = ::mkdtemp(tmpl.data());
  {
    vx::PoolRuntime runtime;
    vx::shell::GtkAppOptions options;
    options.data_dir = dir;
    options.assets = vx::shell::embedded::pages();
    vx::shell::GtkApp app(std::move(options));
    vx::tokens::use_runtime(app, runtime);
    vx::lib::Dispatcher dispatcher(app, runtime);
    vx::lib::register_commands(dispatcher);
    app.set_command_handler(&dispatcher);
    vx::screenshot::ScreenshotServices services;
    services.clock = vx::shared_system_clock();
    services.access_token = [](vx::shell::App&) { return vx::Result<std::string>(std::string("tok")); };
    services.user_id = [](vx::shell::App&) { return std::optional<std::string>("user-1"); };
    services.api_base = "http://127.0.0.1:9/api/v1";
    auto shots = std::make_shared<vx::screenshot::Screenshots>(std::move(services));
    app.manage(shots);
    // Only the page-ready listener: without a timer service the bench builds the editors itself.
    vx::screenshot::start_building_editor_ahead(app, shots);

    std::mutex mu;
    std::condition_variable cv;
    std::map<std::string, std::vector<double>> stamps;  // by phase: the page's system-clock stamps
    app.listen("bench-editor-data", [&](const vx::json::Value& payload) {
      const auto* phase = payload.find("phase");
      const auto* at = payload.find("at");
      if (!phase || !phase->as_string() || !at) return;
      std::lock_guard lock(mu);
      stamps[*phase->as_string()].push_back(at->as_f64().value_or(0));
      cv.notify_all();
    });
    int code = 0;
    std::thread driver([&] {
      auto px = capture_pixels(1920, 1080);
      // As the edit action hands it over: a level-1 PNG, bare base64. Two captures in turn, since a
      // page shows a new picture only when it differs from the one it shows.
      std::string payloads[2];
      for (auto& payload : payloads) {
        payload = vx::base64::encode(std::span<const uint8_t>(*vx::image::encode_png(px, 1920, 1080, 1)));
        px[0] ^= 0xff;
      }
      size_t handed = 0;
      // Once per page: the event (its listener goes before the page's own) and the frame that shows
      // the picture (the page's own measure); "armed" says it is in place.
      const std::string listener =
          "if (!window.__benchListening) { window.__benchListening = true;"
          " const say = (phase) => window.__VEXAMORA_INTERNALS__.emit('bench-editor-data', {phase, at: "
          "performance.timeOrigin + performance.now()});"
          " const shown = () => performance.getEntriesByName('editor-image-shown').length;"
          " window.addEventListener('screenshot-data-ready', () => { say('event'); const n = shown();"
          " const poll = () => shown() > n ? say('shown') : setTimeout(poll, 10); setTimeout(poll, 0); },"
          " {capture: true}); }"
          "window.__VEXAMORA_INTERNALS__.emit('bench-editor-data', {phase: 'armed', at: 0});";
      const std::string echo =
          "window.__VEXAMORA_INTERNALS__.emit('bench-editor-data', {phase: 'echo', at: performance.timeOrigin + "
          "performance.now()});";
      auto count = [&](const char* phase) {
        std::lock_guard lock(mu);
        return stamps[phase].size();
      };
      // Waits (untimed) until `phase` has more stamps than `before`; answers the last one.
      auto await_phase = [&](const char* phase, size_t before, const char* what) -> std::optional<double> {
        std::unique_lock lock(mu);
        if (!cv.wait_for(lock, std::chrono::seconds(20), [&] { return stamps[phase].size() > before; })) {
          std::fprintf(stderr, "%s\n", what);
          code = 1;
          return std::nullopt;
        }
        return stamps[phase].back();
      };
      // The program ends with its last window, and in the program the hidden overlays are there
      // whenever the editor opens: one of them stays open throughout.
      vx::shell::WindowOptions keeper;
      keeper.label = "overlay-0";
      keeper.url = "full-overlay/dist/index.html";
      keeper.size = {320, 240};
      keeper.visible = false;
      if (!app.create_window(keeper)) code = 1;
      auto editor = [&] { return app.get_window(vx::screenshot::kEditorLabel); };
      auto close_editor = [&] {
        if (auto w = editor()) (void)w->destroy();
        while (editor()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the old page's process winds down
      };
      auto arm = [&](vx::shell::Window& w) {
        const size_t armed = count("armed");
        return w.eval(listener) && await_phase("armed", armed, "the bench listener never ran");
      };
      enum class Into { BuiltAhead, Open, NoneAhead };
      auto once = [&](Into into) -> double {
        if (code != 0) return 0;
        if (into != Into::Open) close_editor();
        if (into == Into::BuiltAhead) {
          vx::screenshot::build_editor_ahead(app);
          auto w = editor();
          const auto deadline = Steady::now() + std::chrono::seconds(20);
          while (w && shots->editor.lock()->ready.lock() != w && Steady::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
          }
          if (!w || shots->editor.lock()->ready.lock() != w || !arm(*w)) {
            std::fprintf(stderr, "the editor built ahead never said it is ready\n");
            code = 1;
            return 0;
          }
        }
        const size_t events = count("event"), shown = count("shown");
        const double t0 = wall_ms();
        vx::Status opened = vx::screenshot::open_editor_window_with_base64(app, *shots, payloads[handed++ % 2]);
        auto w = editor();
        if (!opened || !w || (into == Into::NoneAhead && !arm(*w))) {
          std::fprintf(stderr, "editor hand-over failed: %s\n", opened ? "no window" : opened.error().c_str());
          code = 1;
          return 0;
        }
        auto fired = await_phase("event", events, "screenshot-data-ready never fired");
        if (!fired || !await_phase("shown", shown, "the image was never shown")) return 0;
        return *fired - t0;
      };
      rows.push_back(measure("editor hand-over 1080p, editor built ahead", runs, [&] { return once(Into::BuiltAhead); },
                             "<= 750 ms"));
      rows.push_back(measure("editor hand-over 1080p, open window", runs, [&] { return once(Into::Open); }, "<= 750 ms"));
      rows.push_back(measure("editor hand-over 1080p, none built ahead", runs, [&] { return once(Into::NoneAhead); },
                             "(the path before the editor is ready)"));
      rows.push_back(measure("  floor: a script into the loaded page answering", runs, [&]() -> double {
        auto w = editor();
        if (code != 0 || !w) return 0;
        const size_t echoes = count("echo");
        const double t0 = wall_ms();
        if (!w->eval(echo)) return 0;
        auto at = await_phase("echo", echoes, "the echo never came");
        return at ? *at - t0 : 0;
      }));
      // What the editor built ahead costs while it waits: its web process's memory, and its CPU
      // over 10 s once its page has settled.
      if (code == 0) {
        close_editor();
        const std::set<pid_t> before = vxbench::web_processes();
        vx::screenshot::build_editor_ahead(app);
        auto w = editor();
        while (w && shots->editor.lock()->ready.lock() != w) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        std::this_thread::sleep_for(std::chrono::seconds(2));
        auto cpu_ticks = [](pid_t pid) {
          std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
          std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
          const auto close = stat.rfind(')');
          unsigned long utime = 0, stime = 0;
          if (close != std::string::npos) {
            std::sscanf(stat.c_str() + close + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &utime, &stime);
          }
          return utime + stime;
        };
        double mib = 0;
        unsigned long ticks = 0;
        std::vector<pid_t> added;
        for (pid_t pid : vxbench::web_processes()) {
          if (before.count(pid)) continue;
          added.push_back(pid);
          mib += vxbench::rss_mib(pid);
          ticks += cpu_ticks(pid);
        }
        std::this_thread::sleep_for(std::chrono::seconds(10));
        unsigned long later_ticks = 0;
        for (pid_t pid : added) later_ticks += cpu_ticks(pid);
        std::printf("editor built ahead, waiting: %zu web process(es), %.1f MiB resident, %.2f%% of a core\n",
                    added.size(), mib, 100.0 * double(later_ticks - ticks) / double(::sysconf(_SC_CLK_TCK)) / 10.0);
      }
      app.run_on_main([&app] { app.exit(0); });
    });
    const int loop = app.run();
    driver.join();
    app.set_command_handler(nullptr);
    runtime.stop(std::chrono::milliseconds(500));
    if (loop != 0 || code != 0) {
      std::fprintf(stderr, "the editor rows failed\n");
      std::exit(1);
    }
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
  return rows;
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(20, std::atoi(argv[1])) : 20;
  if (!std::getenv("BENCH_DEFAULT_MALLOC")) vx::memory::keep_large_buffers();
  vx::log::install_logger(std::make_shared<NullSink>());
  std::printf("runs per row: %d (+1 first run, reported apart)\n", runs);
  // BENCH_PARTS picks parts, e.g. "gtk,editor"; all by default.
  const std::string parts = std::getenv("BENCH_PARTS") ? std::getenv("BENCH_PARTS") : "fakes,memory,gtk,editor";
  auto wanted = [&](const char* part) { return parts.find(part) != std::string::npos; };
  std::vector<Row> rows;
  if (wanted("fakes")) rows = fake_rows(runs);
  if (wanted("memory")) copy_peak_memory();
  if ((wanted("gtk") || wanted("editor")) && gtk_init_check(&argc, &argv)) {
    if (wanted("gtk")) {
      auto more = gtk_rows(runs);
      rows.insert(rows.end(), more.begin(), more.end());
    }
    if (wanted("editor")) {
      auto more = editor_rows(runs);
      rows.insert(rows.end(), more.begin(), more.end());
    }
  } else if (wanted("gtk") || wanted("editor")) {
    std::printf("no display: the GTK rows are skipped (run under xvfb-run)\n");
  }
  print(rows);
  return 0;
}
