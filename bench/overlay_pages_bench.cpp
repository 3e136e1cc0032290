// The area overlay page on the real WebKitGTK shell, fed generated opaque frames through the raw
// reply path as the program feeds captures. Times come from the page's own usage events where it
// sends them (show to painted: prepare_ms; Enter to copy: duration_ms) and from in-page clocks
// otherwise. Each size runs in a fresh process, so the first show after start is reported apart;
// the median and p95 are over the runs after it.
//   show to painted            1920x1080 <= 25 ms, 3840x2160 <= 60 ms, first show included
//   a drag frame               <= 2 ms (handler + the page's frame + layout), no canvas pixel calls
//   snapshot after a shape     1920x1080 <= 60 ms (the release that ends a rectangle)
//   Enter to copy              1920x1080 <= 250 ms
//   stitching two 1920x1080    <= 400 ms (confirm click until copy_image_to_clipboard arrives)
//   20 show/reset at 3840x2160 web process after the 20th within 40 MB of after the 1st
// Floors measured in the same run: one memcpy of a frame, the copy command called with a text as
// long as the copied base64 (the bridge's share of a copy), and a bare WebKitGTK window (its own
// view and context, no shell) putting a frame onto a canvas and encoding it as PNG once, with its
// web process's memory, and the first touch of a frame's size of new memory.
//
// Needs the Release build; it starts its own Xvfb:
//   build-release/bench/overlay_pages_bench
#include <gtk/gtk.h>
#include <sys/wait.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "shell/gtk/gtk_app.hpp"
#include "support/base64.hpp"
#include "support/image.hpp"
#include "support/memory.hpp"
#include "support/text.hpp"
#include "support/xvfb_server.hpp"
#include "vexamora_assets/pages.hpp"
#include "child_runner.hpp"
#include "page_bench.hpp"

namespace {

using namespace vxbench;
namespace fs = std::filesystem;
namespace shell = vx::shell;
namespace json = vx::json;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int kRuns = 20;

struct Case {
  const char* name;
  uint32_t width, height;
  double show_target_ms;
  bool actions;  // snapshot, copy and stitch rows (the issue gives them for 1920x1080)
  bool memory;   // the 20 show/reset cycles
};
constexpr Case kCases[] = {
    {"1920x1080", 1920, 1080, 25, true, false},
    {"3840x2160", 3840, 2160, 60, false, true},
};

// The program's side of the commands the page calls, with generated pixels.
class BenchCommands : public shell::CommandHandler {
 public:
  explicit BenchCommands(Inbox& inbox) : inbox_(inbox) {}

  void set_frame(std::shared_ptr<const std::vector<uint8_t>> frame) {
    std::lock_guard lock(mu_);
    frame_ = std::move(frame);
  }
  void set_compare_state(json::Value state) {
    std::lock_guard lock(mu_);
    compare_state_ = std::move(state);
  }

  bool handle(shell::Call call) override {
    std::lock_guard lock(mu_);
    if (call.command == "get_overlay_raw_data") {
      call.respond(shell::RawReply{frame_});
    } else if (call.command == "get_all_watermarks_locally") {
      call.respond(shell::JsonReply{json::Value::array()});
    } else if (call.command == "get_compare_state") {
      call.respond(shell::JsonReply{compare_state_});
    } else if (call.command == "log_to_terminal") {
      // The page's errors explain a failed run.
      const json::Value* level = call.args.find("level");
      if (level && level->as_string() && *level->as_string() == "error") inbox_.put("error", call.args);
      call.respond(shell::JsonReply{json::Value()});
    } else if (call.command == "copy_image_to_clipboard") {
      const double arrived = wall_ms();
      const json::Value* image = call.args.find("imageBase64");
      const double length = double(image && image->as_string() ? image->as_string()->size() : 0);
      inbox_.put("copy", json::Value::object({{"at", arrived}, {"length", length}}));
      call.respond(shell::JsonReply{json::Value()});
    } else {
      call.respond(shell::JsonReply{json::Value()});
    }
    return true;
  }

 private:
  Inbox& inbox_;
  std::mutex mu_;
  std::shared_ptr<const std::vector<uint8_t>> frame_ = std::make_shared<const std::vector<uint8_t>>();
  json::Value compare_state_;
};

// A generated capture as the raw reply carries it.
std::shared_ptr<const std::vector<uint8_t>> frame(uint32_t width, uint32_t height, uint32_t seed) {
  return std::make_shared<const std::vector<uint8_t>>(noisy_frame(width, height, seed));
}

// ---- page scripts ----------------------------------------------------------------------------------

// Shared by the scripts below: synthetic mouse input on the screenshot canvas at fractions of its
// box, frame waits, and the way back to the native side.
constexpr const char* kPrelude = R"(
  const canvas = document.getElementById('screenshot-canvas');
  const box = canvas.getBoundingClientRect();
  const at = (fx, fy) => ({bubbles: true, cancelable: true, button: 0,
                           clientX: box.left + box.width * fx, clientY: box.top + box.height * fy});
  const mouse = (el, type, fx, fy) => el.dispatchEvent(new MouseEvent(type, at(fx, fy)));
  const frame = () => new Promise((done) => requestAnimationFrame(() => done()));
  const sleep = (ms) => new Promise((done) => setTimeout(done, ms));
  const send = (tag, value) => window.__VEXAMORA_INTERNALS__.emit('bench', {tag, ...value});
  async function select(x0, y0, x1, y1) {
    mouse(canvas, 'mousedown', x0, y0);
    for (let i = 1; i <= 4; i++) { await frame(); mouse(canvas, 'mousemove', x0 + (x1 - x0) * i / 4, y0 + (y1 - y0) * i / 4); }
    await frame();
    mouse(canvas, 'mouseup', x1, y1);
    await sleep(250);  // past the settle of the action guard
  }
)";

std::string script(const std::string& body) { return page_script(kPrelude, body); }

// Each move's handler, plus the page's own animation frame and the layout it leaves, bracketed by
// two frame callbacks around it; canvas pixel calls during the drag are counted.
const std::string kDrag = script(R"(
  const proto = CanvasRenderingContext2D.prototype;
  const names = ['putImageData', 'drawImage', 'clearRect', 'fillRect', 'getImageData'];
  const saved = names.map((n) => proto[n]);
  const pixelCalls = {};
  names.forEach((n, i) => { proto[n] = function (...a) { pixelCalls[n] = (pixelCalls[n] || 0) + 1; return saved[i].apply(this, a); }; });
  mouse(canvas, 'mousedown', 0.1, 0.1);
  const times = [];
  for (let i = 1; i <= 40; i++) {
    await frame();
    let a = 0, t = 0;
    await new Promise((done) => {
      requestAnimationFrame(() => { a = performance.now(); });
      const t0 = performance.now();
      mouse(canvas, 'mousemove', 0.1 + 0.8 * i / 40, 0.1 + 0.7 * i / 40);
      t = performance.now() - t0;
      requestAnimationFrame(() => { document.body.getBoundingClientRect(); t += performance.now() - a; done(); });
    });
    times.push(t);
  }
  // The release makes the drawing stage, which is no drag frame's work.
  names.forEach((n, i) => { proto[n] = saved[i]; });
  mouse(canvas, 'mouseup', 0.9, 0.8);
  send('drag', {times, pixelCalls});
)");

// Rectangles on the whole-frame selection: each release ends the shape and snapshots the layer.
const std::string kShapes = script(R"(
  await select(0, 0, 1, 1);
  document.getElementById('tool-rectangle').click();
  await frame();
  const stage = document.querySelector('#drawing-container .konvajs-content');
  if (!stage) throw new Error('no drawing stage');
  const r = stage.getBoundingClientRect();
  const on = (type, fx, fy) => stage.dispatchEvent(new MouseEvent(type, {bubbles: true, cancelable: true, button: 0,
    clientX: r.left + r.width * fx, clientY: r.top + r.height * fy}));
  const times = [];
  for (let i = 0; i < 11; i++) {
    const f = 0.05 + i * 0.03;
    on('mousedown', f, f);
    on('mousemove', f + 0.2, f + 0.15);
    await frame();
    const t0 = performance.now();
    on('mouseup', f + 0.2, f + 0.15);
    times.push(performance.now() - t0);
    await frame();
  }
  send('shapes', {times, undo: !document.getElementById('undo-btn').disabled});
)");

// A whole-frame selection and Enter; the page reports the copy's duration itself.
const std::string kCopy = script(R"(
  await select(0, 0, 1, 1);
  document.dispatchEvent(new KeyboardEvent('keydown', {key: 'Enter', bubbles: true, cancelable: true}));
  document.dispatchEvent(new KeyboardEvent('keyup', {key: 'Enter', bubbles: true}));
)");

// The bridge's share of a copy: the command called with a text as long as the copied base64, which
// the bench's native side answers at once. $LENGTH is replaced before the run.
const std::string kCallFloor = script(R"(
  const text = 'A'.repeat($LENGTH);
  const times = [];
  for (let i = 0; i < 6; i++) {
    const t0 = performance.now();
    await window.__VEXAMORA_INTERNALS__.invoke('bench_call_floor', {imageBase64: text});
    times.push(performance.now() - t0);
  }
  send('call', {times});
)");

// The second capture of a comparison, preset from the first: Complete Compare, then the dialog's
// confirm; the click's wall-clock time goes back for the copy's arrival to be measured against.
const std::string kStitch = script(R"(
  // The preset selection appears once the first picture has come in.
  const hidden = (id) => document.getElementById(id).classList.contains('hidden');
  for (let i = 0; i < 3000 && hidden('selection-border'); i++) await sleep(10);
  await sleep(250);
  document.getElementById('complete-compare-btn').click();
  for (let i = 0; i < 3000 && hidden('compareDescriptionModal'); i++) await sleep(10);
  const clickedAt = performance.timeOrigin + performance.now();
  document.getElementById('confirmCompareBtn').click();
  send('stitch', {at: clickedAt});
)");

// ---- the bare WebKitGTK window ----------------------------------------------------------------------

struct BareFloor {
  std::vector<double> put_ms;
  double png_ms = 0;  // one canvas.toBlob PNG of the frame: the engine's own encoder, which Save and Upload use
  double web_rss_mib = 0;
};

// A plain window with a plain web view (its own context) putting a frame of the case's size onto a
// canvas, as the overlay does; the page hands its times back in its title. Main thread only.
void bare_window(const Case& c, std::promise<BareFloor>& out) {
  const auto before = web_processes();
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 640, 400);
  WebKitWebContext* context = webkit_web_context_new_ephemeral();
  GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, nullptr));
  g_object_unref(context);
  gtk_container_add(GTK_CONTAINER(window), view);
  gtk_widget_show_all(window);
  const std::string html = vx::fmt(
      "<!doctype html><canvas id=c></canvas><script>"
      "const c = document.getElementById('c'); c.width = {0}; c.height = {1}; const x = c.getContext('2d');"
      "const d = new ImageData({0}, {1}); let n = 0x9e3779b9;"
      "for (let i = 0; i < d.data.length; i += 4) {{ n ^= n << 13; n ^= n >>> 17; n ^= n << 5;"
      " d.data[i] = (i >> 5) + (n & 7); d.data[i + 1] = (i >> 12) + ((n >> 3) & 7); d.data[i + 2] = (n >> 6) & 7;"
      " d.data[i + 3] = 255; }}"
      "const t = []; for (let i = 0; i <= {2}; i++) {{ d.data[0] = i; const s = performance.now();"
      " x.putImageData(d, 0, 0); x.getImageData(0, 0, 1, 1); t.push(performance.now() - s); }}"
      "const s = performance.now(); c.toBlob(() => {{ const png = performance.now() - s;"
      " document.title = 'done ' + JSON.stringify({{t, png}}); }}, 'image/png');</script>",
      c.width, c.height, kRuns);
  webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), html.c_str(), nullptr);
  struct Wait {
    GtkWidget* window;
    GtkWidget* view;
    std::set<pid_t> before;
    std::promise<BareFloor>* out;
  };
  auto* wait = new Wait{window, view, before, &out};
  g_timeout_add(
      20,
      [](gpointer p) -> gboolean {
        auto* w = static_cast<Wait*>(p);
        const char* title = webkit_web_view_get_title(WEBKIT_WEB_VIEW(w->view));
        if (!title || std::strncmp(title, "done ", 5) != 0) return G_SOURCE_CONTINUE;
        BareFloor floor;
        if (auto found = json::parse(title + 5)) {
          floor.put_ms = numbers(*found, "t");
          if (!floor.put_ms.empty()) floor.put_ms.erase(floor.put_ms.begin());
          floor.png_ms = number(*found, "png");
        }
        for (pid_t pid : web_processes()) {
          if (!w->before.count(pid)) floor.web_rss_mib += rss_mib(pid);
        }
        gtk_widget_destroy(w->window);
        w->out->set_value(std::move(floor));
        delete w;
        return G_SOURCE_REMOVE;
      },
      wait);
}

// ---- one case, in its own process -----------------------------------------------------------------

int child(const Case& c) {
  const auto started = vxbench::start_case_process("vx-overlay-bench");
  if (!started) return 2;
  const fs::path dir = *started;
  int code = 0;
  {
    Inbox inbox;
    BenchCommands commands(inbox);
    shell::GtkAppOptions options;
    options.data_dir = dir;
    options.assets = shell::embedded::pages();
    options.handler = &commands;
    shell::GtkApp app(std::move(options));
    app.listen("analytics", [&](const json::Value& payload) {
      const json::Value* name = payload.find("name");
      const json::Value* props = payload.find("props");
      if (name && name->as_string()) inbox.put(*name->as_string(), props ? *props : json::Value());
    });
    app.listen("bench", [&](const json::Value& payload) {
      const json::Value* tag = payload.find("tag");
      inbox.put(tag && tag->as_string() ? *tag->as_string() : "", payload);
    });

    std::thread driver([&] {
      auto finish = [&](int result) {
        code = result;
        app.run_on_main([&app, result] { app.exit(result); });
      };
      auto fail = [&](const char* what) {
        auto error = inbox.take("error", 0s);
        std::fprintf(stderr, "%s: %s%s\n", c.name, what,
                     error ? (" (" + json::write_compact(*error) + ")").c_str() : "");
        finish(1);
      };
      // The overlay window as the program makes it for one monitor of this size.
      std::promise<shell::WindowPtr> made;
      app.run_on_main([&] {
        shell::WindowOptions w;
        w.label = "area-overlay-0";
        w.url = "/area-overlay/dist/index.html?monitor=0";
        w.title = "Area Selection Overlay";
        w.size = {double(c.width), double(c.height)};
        w.visible = true;
        auto window = app.create_window(w);
        made.set_value(window ? *window : nullptr);
      });
      shell::WindowPtr overlay = made.get_future().get();
      if (!overlay) return fail("no window");
      auto eval = [&](const std::string& js) { (void)overlay->eval(js); };
      // Loaded, then warmed as the program's pre-creation does.
      bool loaded = false;
      for (int i = 0; i < 600 && !loaded; ++i) {
        eval("if (window.__showOverlay) window.__VEXAMORA_INTERNALS__.emit('bench', {tag: 'loaded'})");
        loaded = inbox.take("loaded", 1s).has_value();
      }
      if (!loaded) return fail("the page never loaded");
      (void)overlay->reserve_raw_replies(std::size_t{c.width} * c.height * 4);
      eval(vx::fmt("window.__warmOverlay({}, {})", c.width, c.height));
      std::this_thread::sleep_for(500ms);
      inbox.clear();

      const auto pixels = frame(c.width, c.height, 1);
      commands.set_frame(pixels);
      const std::string show = vx::fmt("window.__resetOverlay(); window.__showOverlay(0, {}, {}, 'bench', false, false)",
                                       c.width, c.height);
      // Show to painted, with the web process's memory after the 1st and the 20th show.
      std::vector<double> prepare;
      double rss_first = 0, rss_second = 0, rss_twentieth = 0;
      for (int i = 0; i <= kRuns; ++i) {
        eval(show);
        auto shown = inbox.take("desktop_capture_overlay_shown");
        if (!shown) return fail("no overlay_shown event");
        prepare.push_back(number(*shown, "prepare_ms"));
        std::this_thread::sleep_for(100ms);
        if (i == 0) rss_first = web_rss_mib();
        if (i == 1) rss_second = web_rss_mib();
        if (i == kRuns - 1) rss_twentieth = web_rss_mib();
      }
      // The same after a rest, for memory the page's collector frees only later.
      std::this_thread::sleep_for(5s);
      const double rss_rested = web_rss_mib();

      // Drag frames on a fresh showing.
      eval(show);
      if (!inbox.take("desktop_capture_overlay_shown")) return fail("no overlay_shown event");
      eval(kDrag);
      auto drag = inbox.take("drag", 300s);
      if (!drag) return fail("no drag times");

      std::vector<double> shapes, copies, stitches, call_floor;
      bool undo_enabled = false;
      double copy_length = 0, stitch_length = 0;
      std::string copy_size;
      if (c.actions) {
        eval(show);
        if (!inbox.take("desktop_capture_overlay_shown")) return fail("no overlay_shown event");
        eval(kShapes);
        auto shaped = inbox.take("shapes");
        if (!shaped) return fail("no shape times");
        shapes = numbers(*shaped, "times");
        const json::Value* undo = shaped->find("undo");
        undo_enabled = undo && undo->as_bool().value_or(false);

        for (int i = 0; i <= kRuns / 2; ++i) {
          eval(show);
          if (!inbox.take("desktop_capture_overlay_shown")) return fail("no overlay_shown event");
          eval(kCopy);
          auto selected = inbox.take("desktop_capture_selection_made");
          auto action = inbox.take("desktop_capture_action", 300s);
          auto arrived = inbox.take("copy", 300s);
          if (!selected || !action || !arrived) return fail("no copy");
          copy_size = vx::fmt("{}x{}", number(*selected, "width"), number(*selected, "height"));
          copies.push_back(number(*action, "duration_ms"));
          copy_length = number(*arrived, "length");
        }

        std::string floor_script = kCallFloor;
        floor_script.replace(floor_script.find("$LENGTH"), 7, vx::fmt("{}", static_cast<uint64_t>(copy_length)));
        eval(floor_script);
        if (auto floor = inbox.take("call", 120s)) {
          call_floor = numbers(*floor, "times");
          if (!call_floor.empty()) call_floor.erase(call_floor.begin());
        }

        // The first picture as the program keeps it: a PNG of the first crop.
        const auto first = frame(c.width, c.height, 2);
        auto png = vx::image::encode_png(*first, c.width, c.height, 1);
        if (!png) return fail("no PNG of the first picture");
        commands.set_compare_state(json::Value::object({{"pending", true},
                                                        {"first_blob_base64", vx::base64::encode(*png)},
                                                        {"first_label", "Before"},
                                                        {"first_width", c.width},
                                                        {"first_height", c.height},
                                                        {"mode", "copy"}}));
        const std::string compare_show = vx::fmt(
            "window.__resetOverlay(); window.__showOverlay(0, {}, {}, 'bench', false, true)", c.width, c.height);
        for (int i = 0; i <= kRuns / 5; ++i) {
          eval(compare_show);
          if (!inbox.take("desktop_capture_overlay_shown")) return fail("no overlay_shown event");
          eval(kStitch);
          auto clicked = inbox.take("stitch", 300s);
          auto arrived = inbox.take("copy", 300s);
          if (!clicked || !arrived) return fail(clicked ? "no stitched copy" : "no Complete Compare");
          stitches.push_back(number(*arrived, "at") - number(*clicked, "at"));
          stitch_length = number(*arrived, "length");
          std::fprintf(stderr, "%s: stitch run %d: %.0f ms\n", c.name, i, stitches.back());
          std::this_thread::sleep_for(200ms);
        }
      }

      // The floors: one memcpy of a frame, and the bare window.
      std::vector<double> memcpy_ms;
      std::vector<uint8_t> target(pixels->size(), 1);
      for (int i = 0; i <= kRuns; ++i) {
        const auto t0 = Clock::now();
        std::memcpy(target.data(), pixels->data(), pixels->size());
        memcpy_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
      }
      std::promise<BareFloor> bare;
      app.run_on_main([&] { bare_window(c, bare); });
      auto bare_future = bare.get_future();
      if (bare_future.wait_for(120s) != std::future_status::ready) return fail("the bare window never finished");
      const BareFloor floor = bare_future.get();

      std::printf("%s\n", c.name);
      row("show -> painted (prepare_ms)", prepare, c.show_target_ms);
      const auto drag_times = numbers(*drag, "times");
      row("drag frame", drag_times, 2, false);
      double drag_sum = 0;
      for (double t : drag_times) drag_sum += t;
      // The page clock is coarse (whole milliseconds here): the mean says more than one frame.
      std::printf("  %-34s %.2f ms over %zu frames\n", "drag frame, mean", drag_times.empty() ? 0 : drag_sum / drag_times.size(),
                  drag_times.size());
      const json::Value* calls = drag->find("pixelCalls");
      std::printf("  %-34s %s during 40 moves (none expected)\n", "canvas pixel calls",
                  calls ? json::write_compact(*calls).c_str() : "?");
      if (c.actions) {
        row("snapshot after a shape", shapes, 60, false);
        std::printf("  %-34s %s\n", "undo enabled after the shapes", undo_enabled ? "yes" : "NO");
        row("Enter -> copy (duration_ms)", copies, 250);
        std::printf("  %-34s %s, %.1f MiB of base64\n", "copied PNG", copy_size.c_str(), copy_length / 1048576.0);
        std::printf("  %-34s median %.0f ms, max %.0f ms (floor: the bridge alone, that text answered at once)\n",
                    "copy call with that text", median(call_floor),
                    call_floor.empty() ? 0.0 : *std::max_element(call_floor.begin(), call_floor.end()));
        row("stitch: confirm -> copy arrives", stitches, 400);
        std::printf("  %-34s %.1f MiB of base64\n", "stitched PNG", stitch_length / 1048576.0);
      }
      if (c.memory) {
        std::printf("  %-34s after the 1st %.1f MiB, after the 20th %.1f MiB: %+.1f MiB  target within 40 MB  %s\n",
                    "web process, show/reset cycles", rss_first, rss_twentieth, rss_twentieth - rss_first,
                    std::abs(rss_twentieth - rss_first) * 1.048576 <= 40 ? "ok" : "MISSED");
        std::printf("  %-34s %.1f MiB after 5 s more (%+.1f MiB on the 1st)\n", "web process, rested", rss_rested,
                    rss_rested - rss_first);
        // The engine takes its second display buffer at the second showing; a leak would keep growing.
        std::printf("  %-34s after the 2nd %.1f MiB: %+.1f MiB from the 2nd to the 20th\n", "web process, steady state",
                    rss_second, rss_twentieth - rss_second);
      }
      std::printf("  floor: memcpy of a frame %.2f ms; bare WebKitGTK window: canvas put %.2f ms, canvas to PNG %.0f ms,"
                  " web process %.1f MiB\n",
                  median(memcpy_ms), median(floor.put_ms), floor.png_ms, floor.web_rss_mib);
      print_first_touch(std::size_t{c.width} * c.height * 4);
      std::fflush(stdout);
      finish(0);
    });
    g_timeout_add_seconds(
        600, [](gpointer a) { static_cast<shell::GtkApp*>(a)->exit(1); return G_SOURCE_REMOVE; }, &app);
    const int loop = app.run();
    driver.join();
    app.set_command_handler(nullptr);
    if (loop != 0) code = loop;
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
  return code;
}

}  // namespace

int main(int argc, char** argv) {
  return vxbench::run_cases_in_children(
      argc, argv, kCases, [](const Case&) { return std::vector<std::string>{"-screen", "0", "3840x2160x24"}; }, child);
}
