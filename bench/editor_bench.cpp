// The screenshot editor page on the real WebKitGTK shell, handed generated captures exactly as the
// program hands them (open_editor_window_with_base64: the globals, then `screenshot-data-ready`).
// Image-shown times are the page's own performance measure (the event to the frame that draws the
// picture); the others come from in-page clocks around synthetic pointer input, and the copy from
// the click to the arrival of copy_image_to_clipboard here. Each size runs in a fresh process whose
// editor is built ahead as the program builds it, so the first hand-over after start is reported
// apart; median and p95 are over the runs after it.
//   image shown after the event   1920x1080 <= 150 ms, 3840x2160 <= 400 ms
//   pen move                      < 4 ms (the handler and the layer draw it causes)
//   undo with 200 elements        < 50 ms (the click and the frame that draws the restore)
//   blur 400x300                  <= 100 ms, release to drawn
//   blur 1920x1080                <= 1.5 s, and no page stall over 50 ms meanwhile
//   click to copy_image_to_clipboard   1920x1080 <= 300 ms, 3840x2160 <= 1.2 s
//   50 steps with 100 elements on 3840x2160: under 150 MB more in the web process
// Floor in the same run: a bare WebKitGTK window (its own view and context, no shell) decoding a
// PNG data URL of the case's size and drawing it on a canvas, encoding that canvas as PNG, and its
// web process's memory; and the first touch of a frame's size of new memory.
//
// Needs the Release build; it starts its own Xvfb (cases named on the command line run alone;
// EDITOR_BENCH_ROWS=pen,blur,undo,copy runs only those rows after the image-shown ones):
//   build-release/bench/editor_bench [1920x1080] [3840x2160]
#include <gtk/gtk.h>
#include <sys/wait.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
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

#include "screenshot/editor_window.hpp"
#include "screenshot/screenshots.hpp"
#include "shell/gtk/gtk_app.hpp"
#include "support/base64.hpp"
#include "support/clock.hpp"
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
using namespace std::chrono_literals;

constexpr int kRuns = 10;

struct Case {
  const char* name;
  uint32_t width, height;
  double shown_target_ms;
  double copy_target_ms;
  bool drawing;  // pen, blur and undo rows (on a 1920x1080 capture)
  bool memory;   // 50 steps with 100 elements
};
constexpr Case kCases[] = {
    {"1920x1080", 1920, 1080, 150, 300, true, false},
    {"3840x2160", 3840, 2160, 400, 1200, false, true},
};

// The program's side of the commands the editor calls during the runs.
class BenchCommands : public shell::CommandHandler {
 public:
  explicit BenchCommands(Inbox& inbox) : inbox_(inbox) {}

  bool handle(shell::Call call) override {
    if (call.command == "copy_image_to_clipboard") {
      const double arrived = wall_ms();
      const json::Value* image = call.args.find("imageBase64");
      const double length = double(image && image->as_string() ? image->as_string()->size() : 0);
      inbox_.put("copy", json::Value::object({{"at", arrived}, {"length", length}}));
      call.respond(shell::JsonReply{json::Value()});
    } else if (call.command == "get_all_watermarks_locally") {
      call.respond(shell::JsonReply{json::Value::array()});
    } else if (call.command == "log_to_terminal") {
      const json::Value* level = call.args.find("level");
      if (level && level->as_string() && *level->as_string() == "error") inbox_.put("error", call.args);
      call.respond(shell::JsonReply{json::Value()});
    } else {
      call.respond(shell::JsonReply{json::Value()});
    }
    return true;
  }

 private:
  Inbox& inbox_;
};

// ---- page scripts ----------------------------------------------------------------------------------

// Synthetic mouse input on the stage in stage pixels, frame waits, and the way back.
constexpr const char* kPrelude = R"(
  const frame = () => new Promise((done) => requestAnimationFrame(() => done()));
  const sleep = (ms) => new Promise((done) => setTimeout(done, ms));
  const send = (tag, value) => window.__VEXAMORA_INTERNALS__.emit('bench', {tag, ...value});
  const content = () => document.querySelector('#stageHost .konvajs-content');
  const mouse = (type, x, y) => {
    const r = content().getBoundingClientRect();
    content().dispatchEvent(new MouseEvent(type, {bubbles: true, cancelable: true, button: 0,
      buttons: type === 'mouseup' ? 0 : 1, clientX: r.left + x, clientY: r.top + y}));
  };
  const choose = (tool) => document.querySelector(`.tool-btn[data-tool="${tool}"]`).click();
  const annotations = () => Konva.stages[0].getLayers()[1];
  // The synchronous part of `act` plus the frame it leaves: a frame callback registered before it
  // runs just ahead of the page's own, one registered after it just behind them.
  const timed = (act) => new Promise((done) => {
    let a = 0, t = 0;
    requestAnimationFrame(() => { a = performance.now(); });
    const t0 = performance.now();
    act();
    t = performance.now() - t0;
    requestAnimationFrame(() => { document.body.getBoundingClientRect(); t += performance.now() - a; done(t); });
  });
)";

std::string script(const std::string& body) { return page_script(kPrelude, body); }

// Waits for the page's n-th image-shown measure.
std::string shown_script(int n) {
  return script(vx::fmt(R"(
    for (let i = 0; i < 24000; i++) {{
      const entries = performance.getEntriesByName('editor-image-shown');
      if (entries.length >= {0}) {{
        send('shown', {{ms: entries[{0} - 1].duration, size: document.getElementById('canvasSize').textContent}});
        return;
      }}
      await sleep(5);
    }}
    throw new Error('the image was never shown');
  )",
                        n));
}

// Three pen strokes of 60 moves each.
const std::string kPen = script(R"(
  choose('pen');
  await frame();
  const times = [];
  for (let s = 0; s < 3; s++) {
    const y0 = 100 + s * 150;
    mouse('mousedown', 100, y0);
    // Each move in the frame after the last one's, as a hand moves.
    for (let i = 1; i <= 60; i++) {
      times.push(await timed(() => mouse('mousemove', 100 + i * 12, y0 + 40 * Math.sin(i / 4))));
    }
    mouse('mouseup', 900, y0);
    await frame();
  }
  send('pen', {times});
)");

// A blur region dragged and released; the time runs from the release until the blurred picture is
// drawn, with the longest gap between the page's zero-delay timers meanwhile (a stall). Each run is
// undone again, so every run blurs the same untouched picture.
std::string blur_script(int x, int y, int width, int height, int runs) {
  return script(vx::fmt(R"(
    choose('blur');
    await frame();
    const times = [], stalls = [];
    const blurs = () => annotations().getChildren().filter((n) => n.getClassName() === 'Image' && n.getAttr('blurArea')).length;
    for (let run = 0; run < {4}; run++) {{
      const before = blurs();
      mouse('mousedown', {0}, {1});
      mouse('mousemove', {0} + {2}, {1} + {3});
      await frame();
      let last = performance.now(), worst = 0, placed = false;
      const t0 = performance.now();
      const done = new Promise((finish) => {{
        const tick = () => {{
          const now = performance.now();
          worst = Math.max(worst, now - last);
          last = now;
          if (!placed && blurs() > before) {{
            placed = true;
            requestAnimationFrame(() => finish(performance.now() - t0));
          }}
          if (!placed) setTimeout(tick, 0);
        }};
        setTimeout(tick, 0);
      }});
      mouse('mouseup', {0} + {2}, {1} + {3});
      times.push(await done);
      stalls.push(worst);
      document.getElementById('undoBtn').click();
      await sleep(100);
    }}
    send('blur', {{times, stalls}});
  )",
                        x, y, width, height, runs));
}

// `count` rectangles in a grid, each its own step.
std::string rectangles_script(int count, int columns, int step_x, int step_y) {
  return script(vx::fmt(R"(
    choose('rectangle');
    await frame();
    for (let i = 0; i < {0}; i++) {{
      const x = 20 + (i % {1}) * {2}, y = 20 + Math.floor(i / {1}) * {3};
      mouse('mousedown', x, y);
      mouse('mousemove', x + 60, y + 40);
      mouse('mouseup', x + 60, y + 40);
      if (i % 10 === 9) await frame();
    }}
    await frame();
    send('drawn', {{elements: annotations().getChildren().length}});
  )",
                        count, columns, step_x, step_y));
}

// Undo clicks, each with the frame that draws the restored scene.
const std::string kUndo = script(R"(
  const times = [], elements = [annotations().getChildren().length];
  for (let i = 0; i <= 20; i++) {
    await frame();
    times.push(await timed(() => document.getElementById('undoBtn').click()));
    elements.push(annotations().getChildren().length);
  }
  send('undo', {times, elements});
)");

// Copy to Clipboard once the previous export has finished; the click's wall-clock time goes back.
const std::string kCopy = script(R"(
  const button = document.getElementById('copyToClipboardBtn');
  for (let i = 0; i < 6000 && button.hasAttribute('disabled'); i++) await sleep(10);
  await frame();
  const at = performance.timeOrigin + performance.now();
  button.click();
  send('clicked', {at});
)");

// ---- the bare WebKitGTK window ----------------------------------------------------------------------

struct BareFloor {
  std::vector<double> shown_ms;  // PNG data URL decoded and drawn, until the next frame
  double png_ms = 0;             // one canvas.toDataURL PNG of that size
  double web_rss_mib = 0;
  std::string error;
};

// A plain window with a plain web view (its own context) doing what an image hand-over and a copy
// cost at the least; the page hands its times back in its title. Main thread only.
void bare_window(const Case& c, std::promise<BareFloor>& out) {
  const auto before = web_processes();
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1200, 800);
  WebKitWebContext* context = webkit_web_context_new_ephemeral();
  GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, nullptr));
  g_object_unref(context);
  gtk_container_add(GTK_CONTAINER(window), view);
  gtk_widget_show_all(window);
  const std::string html = vx::fmt(
      "<!doctype html><body style='margin:0'><canvas id=c></canvas><script>(async () => {{"
      "const c = document.getElementById('c'); c.width = {0}; c.height = {1}; const x = c.getContext('2d');"
      "const pngs = [];"
      "for (let k = 0; k < 2; k++) {{ const d = new ImageData({0}, {1}); let n = 0x9e3779b9 ^ k;"
      " for (let i = 0; i < d.data.length; i += 4) {{ n ^= n << 13; n ^= n >>> 17; n ^= n << 5;"
      "  d.data[i] = (i >> 5) + (n & 7) + k * 40; d.data[i + 1] = (i >> 12) + ((n >> 3) & 7); d.data[i + 2] = (n >> 6) & 7;"
      "  d.data[i + 3] = 255; }}"
      " x.putImageData(d, 0, 0); const s = performance.now(); pngs.push(c.toDataURL('image/png'));"
      " if (k === 1) window.png = performance.now() - s; }}"
      "const t = []; for (let i = 0; i <= {2}; i++) {{ const s = performance.now(); const img = new Image();"
      " img.src = pngs[i % 2]; await img.decode(); x.drawImage(img, 0, 0);"
      " await new Promise((f) => requestAnimationFrame(() => f())); t.push(performance.now() - s); }}"
      "document.title = 'done ' + JSON.stringify({{t, png: window.png}});"
      "}})().catch((e) => document.title = 'fail ' + e);</script>",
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
        if (!title || (std::strncmp(title, "done ", 5) != 0 && std::strncmp(title, "fail ", 5) != 0)) {
          return G_SOURCE_CONTINUE;
        }
        BareFloor floor;
        if (std::strncmp(title, "fail ", 5) == 0) {
          floor.error = title + 5;
        } else if (auto found = json::parse(title + 5)) {
          floor.shown_ms = numbers(*found, "t");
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

// Whether the row group runs: all of them unless EDITOR_BENCH_ROWS names some.
bool wanted(const char* group) {
  const char* rows = std::getenv("EDITOR_BENCH_ROWS");
  return rows == nullptr || std::strstr(rows, group) != nullptr;
}

int child(const Case& c) {
  const auto started = vxbench::start_case_process("vx-editor-bench");
  if (!started) return 2;
  const fs::path dir = *started;

  // Two captures, so each hand-over differs from the one before (the page ignores a repeat).
  std::vector<std::string> payloads;
  for (uint32_t seed = 1; seed <= 2; ++seed) {
    auto png = vx::image::encode_png(noisy_frame(c.width, c.height, seed), c.width, c.height, 1);
    if (!png) {
      std::fprintf(stderr, "%s: no PNG\n", c.name);
      return 1;
    }
    payloads.push_back(vx::base64::encode(*png));
  }

  int code = 0;
  {
    Inbox inbox;
    BenchCommands commands(inbox);
    shell::GtkAppOptions options;
    options.data_dir = dir;
    options.assets = shell::embedded::pages();
    options.handler = &commands;
    shell::GtkApp app(std::move(options));
    app.listen("bench", [&](const json::Value& payload) {
      const json::Value* tag = payload.find("tag");
      inbox.put(tag && tag->as_string() ? *tag->as_string() : "", payload);
    });

    vx::screenshot::ScreenshotServices services;
    services.clock = std::make_shared<vx::ManualClock>();
    services.access_token = [](shell::App&) -> vx::Result<std::string> { return std::string("bench-token"); };
    services.user_id = [](shell::App&) -> std::optional<std::string> { return "bench-user"; };
    services.api_base = "http://127.0.0.1:9/api/v1";
    auto screenshots = std::make_shared<vx::screenshot::Screenshots>(std::move(services));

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
      shell::WindowPtr editor;
      auto eval = [&](const std::string& js) { (void)editor->eval(js); };
      int handed = 0;
      std::string size;
      // One hand-over as the program makes it, until the page has drawn the picture.
      auto hand_over = [&]() -> std::optional<double> {
        std::promise<shell::WindowPtr> sent;
        app.run_on_main([&] {
          const bool ok = vx::screenshot::open_editor_window_with_base64(app, *screenshots, payloads[handed % 2]).ok();
          sent.set_value(ok ? app.get_window(vx::screenshot::kEditorLabel) : nullptr);
        });
        editor = sent.get_future().get();
        if (!editor) return std::nullopt;
        ++handed;
        eval(shown_script(handed));
        auto shown = inbox.take("shown", 300s);
        if (!shown) return std::nullopt;
        const json::Value* text = shown->find("size");
        size = text && text->as_string() ? *text->as_string() : "?";
        return number(*shown, "ms");
      };

      // As the program does: the editor is built ahead, hidden, and the first capture comes later.
      app.listen(std::string(vx::screenshot::kEditorReadyEvent),
                 [&](const json::Value&) { inbox.put("editor-ready", json::Value()); });
      vx::screenshot::start_building_editor_ahead(app, screenshots);
      vx::screenshot::build_editor_ahead(app);
      if (!inbox.take("editor-ready", 60s)) return fail("the editor built ahead never got ready");
      std::this_thread::sleep_for(3s);

      std::vector<double> shown_ms;
      auto first = hand_over();
      if (!first) return fail("the first image was never shown");
      shown_ms.push_back(*first);
      std::this_thread::sleep_for(500ms);

      // Memory: 100 rectangles, each a step, on the first capture; the history keeps the last 50.
      double rss_image = 0, rss_steps = 0, rss_rested = 0;
      int memory_elements = 0;
      if (c.memory) {
        std::this_thread::sleep_for(1s);
        rss_image = web_rss_mib();
        eval(rectangles_script(100, 25, 150, 200));
        auto drawn = inbox.take("drawn", 300s);
        if (!drawn) return fail("no rectangles");
        memory_elements = int(number(*drawn, "elements"));
        std::this_thread::sleep_for(1s);
        rss_steps = web_rss_mib();
        std::this_thread::sleep_for(5s);
        rss_rested = web_rss_mib();
      }

      for (int i = 0; i < kRuns; ++i) {
        auto ms = hand_over();
        if (!ms) return fail("a later image was never shown");
        shown_ms.push_back(*ms);
        std::this_thread::sleep_for(200ms);
      }

      std::optional<json::Value> pen, blur_small, blur_large, undo;
      if (c.drawing && wanted("pen")) {
        eval(kPen);
        if (!(pen = inbox.take("pen", 300s))) return fail("no pen times");
      }
      if (c.drawing && wanted("blur")) {
        eval(blur_script(1400, 700, 400, 300, kRuns + 1));
        if (!(blur_small = inbox.take("blur", 300s))) return fail("no 400x300 blur");
        eval(blur_script(0, 0, int(c.width), int(c.height), 6));
        if (!(blur_large = inbox.take("blur", 300s))) return fail("no whole-picture blur");
      }
      if (c.drawing && wanted("undo")) {
        eval(rectangles_script(200, 20, 90, 100));
        if (!inbox.take("drawn", 300s)) return fail("no rectangles");
        eval(kUndo);
        if (!(undo = inbox.take("undo", 300s))) return fail("no undo times");
      }

      std::vector<double> copies;
      double copy_length = 0;
      for (int i = 0; wanted("copy") && i <= kRuns / 2; ++i) {
        eval(kCopy);
        auto clicked = inbox.take("clicked", 300s);
        auto arrived = inbox.take("copy", 300s);
        if (!clicked || !arrived) return fail("no copy");
        copies.push_back(number(*arrived, "at") - number(*clicked, "at"));
        copy_length = number(*arrived, "length");
        std::this_thread::sleep_for(300ms);
      }

      std::promise<BareFloor> bare;
      app.run_on_main([&] { bare_window(c, bare); });
      auto bare_future = bare.get_future();
      if (bare_future.wait_for(300s) != std::future_status::ready) return fail("the bare window never finished");
      const BareFloor floor = bare_future.get();

      std::printf("%s (canvas %s)\n", c.name, size.c_str());
      row("image shown after the event", shown_ms, c.shown_target_ms);
      if (pen) {
        const auto pen_times = numbers(*pen, "times");
        row("pen move", pen_times, 4, false);
        double sum = 0;
        for (double t : pen_times) sum += t;
        // The page clock is coarse (whole milliseconds here): the mean says more than one move.
        std::printf("  %-36s %.2f ms over %zu moves\n", "pen move, mean", pen_times.empty() ? 0 : sum / pen_times.size(),
                    pen_times.size());
      }
      if (blur_small && blur_large) {
        row("blur 400x300, release to drawn", numbers(*blur_small, "times"), 100);
        row("  longest stall meanwhile", numbers(*blur_small, "stalls"), 50);
        row(vx::fmt("blur {}x{}, release to drawn", c.width, c.height).c_str(), numbers(*blur_large, "times"), 1500);
        row("  longest stall meanwhile", numbers(*blur_large, "stalls"), 50);
      }
      if (undo) {
        const auto elements = numbers(*undo, "elements");
        row(vx::fmt("undo ({} elements, then fewer)", elements.empty() ? 0 : elements.front()).c_str(),
            numbers(*undo, "times"), 50);
      }
      if (!copies.empty()) {
        row("click -> copy_image_to_clipboard", copies, c.copy_target_ms);
        std::printf("  %-36s %.1f MiB of base64\n", "copied PNG", copy_length / 1048576.0);
      }
      if (c.memory) {
        const double added_mb = (rss_steps - rss_image) * 1.048576;
        std::printf("  %-36s %.1f MiB with the image, %.1f MiB after %d elements: %+.1f MB  target < 150 MB  %s\n",
                    "web process, 100 steps (50 kept)", rss_image, rss_steps, memory_elements, added_mb,
                    added_mb < 150 ? "ok" : "MISSED");
        std::printf("  %-36s %.1f MiB after 5 s more (%+.1f MB on the image)\n", "web process, rested", rss_rested,
                    (rss_rested - rss_image) * 1.048576);
      }
      if (!floor.error.empty()) {
        std::printf("  floor: the bare window failed: %s\n", floor.error.c_str());
      } else {
        const std::vector<double> rest(floor.shown_ms.begin() + (floor.shown_ms.empty() ? 0 : 1), floor.shown_ms.end());
        std::printf("  floor, bare WebKitGTK window: PNG data URL decoded and drawn first %.1f ms, median %.1f ms;"
                    " canvas to PNG %.0f ms; web process %.1f MiB\n",
                    floor.shown_ms.empty() ? 0 : floor.shown_ms.front(), median(rest), floor.png_ms, floor.web_rss_mib);
      }
      print_first_touch(std::size_t{c.width} * c.height * 4);
      std::fflush(stdout);
      finish(0);
    });
    g_timeout_add_seconds(
        900, [](gpointer a) { static_cast<shell::GtkApp*>(a)->exit(1); return G_SOURCE_REMOVE; }, &app);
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
  // A screen of the capture's size: the editor's maximized window is as large as a user's.
  return vxbench::run_cases_in_children(
      argc, argv, kCases, [](const Case& c) { return std::vector<std::string>{"-screen", "0", vx::fmt("{}x{}x24", c.width, c.height)}; },
      child);
}
