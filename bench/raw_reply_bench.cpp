// Page-side speed of the bridge on the real WebKitGTK: until a raw reply of a screen's pixels is an
// ArrayBuffer and until it is on a canvas (8 MB: 1920x1080 RGBA, 33 MB: 3840x2160 RGBA), and the
// round trip of a small JSON command. Needs a display: run it under Xvfb, e.g.
//   xvfb-run -a build/bench/raw_reply_bench
// Targets: 8 MB under 15 ms, 33 MB under 40 ms, a small command under 1 ms.
#include <gtk/gtk.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "shell/gtk/gtk_app.hpp"
#include "vexamora_assets/bridge_pages.hpp"

namespace {

namespace shell = vx::shell;
namespace json = vx::json;
using namespace std::chrono_literals;

class BenchHandler : public shell::CommandHandler {
 public:
  bool handle(shell::Call call) override {
    if (call.command == "report") {
      const auto* name = call.args.find("name");
      const auto* value = call.args.find("value");
      reports_[*name->as_string()] = value ? *value : json::Value();
      call.respond(shell::JsonReply{json::Value()});
      if (app_) app_->exit(0);
      return true;
    }
    if (call.command == "small") {
      call.respond(shell::JsonReply{json::parse(R"({"ok":true,"n":1})").value()});
      return true;
    }
    if (call.command == "prepare") {
      // The next frame, made before it is asked for: the overlay's pixels exist before its page
      // asks for them, so only the bridge is timed.
      const auto size = call.args.find("size")->as_u64().value_or(0);
      next_.assign(size, 0);
      for (std::size_t i = 0; i < size; ++i) next_[i] = static_cast<uint8_t>(i * 13);
      call.respond(shell::JsonReply{json::Value()});
      return true;
    }
    if (call.command == "raw") {
      // Answered on the main thread, as the overlay's pixel command is.
      call.respond(shell::RawReply{std::make_shared<const std::vector<uint8_t>>(std::move(next_))});
      next_.clear();
      return true;
    }
    return false;
  }
  std::map<std::string, json::Value> reports_;
  std::vector<uint8_t> next_;
  shell::GtkApp* app_ = nullptr;
};

constexpr const char* kScript = R"(
(async () => {
  const stats = xs => {
    const s = xs.slice().sort((a, b) => a - b);
    // performance.now() has a coarse grain here: the mean over many runs is the finer figure.
    return {mean: xs.reduce((a, b) => a + b, 0) / xs.length, median: s[Math.floor(s.length / 2)],
            p90: s[Math.floor(s.length * 0.9)]};
  };
  const raw = async (w, h, runs) => {
    const canvas = document.createElement('canvas');
    canvas.width = w; canvas.height = h;
    const ctx = canvas.getContext('2d');
    const toBuffer = [], toCanvas = [];
    for (let i = 0; i < runs; i++) {
      await invoke('prepare', {size: w * h * 4});
      const t0 = performance.now();
      const buffer = await invoke('raw');
      const t1 = performance.now();
      ctx.putImageData(new ImageData(new Uint8ClampedArray(buffer), w, h), 0, 0);
      const t2 = performance.now();
      if (buffer.byteLength !== w * h * 4) throw 'wrong length ' + buffer.byteLength;
      // As the overlay does once its canvas holds the frame.
      __VEXAMORA_INTERNALS__.recycle(buffer);
      toBuffer.push(t1 - t0); toCanvas.push(t2 - t0);
    }
    // The first run allocates and first-touches the shared region and the page's buffer; it is
    // reported apart from the steady state.
    return {bytes: w * h * 4, first: {toBuffer: toBuffer[0], toCanvas: toCanvas[0]},
            toBuffer: stats(toBuffer.slice(1)), toCanvas: stats(toCanvas.slice(1))};
  };
  try {
    for (let i = 0; i < 20; i++) await invoke('small');
    const small = [];
    for (let i = 0; i < 300; i++) {
      const t0 = performance.now();
      await invoke('small');
      small.push(performance.now() - t0);
    }
    const r8 = await raw(1920, 1080, 30);
    const r33 = await raw(3840, 2160, 15);
    report('bench', {small: stats(small), raw8: r8, raw33: r33});
  } catch (e) {
    report('bench', {error: String(e)});
  }
})();
)";

void print_row(const char* what, const json::Value& stats, double target) {
  const double mean = stats.find("mean")->as_f64().value_or(-1);
  std::printf("%-34s mean %8.3f ms  median %6.1f ms  p90 %6.1f ms  target < %g ms  %s\n", what, mean,
              stats.find("median")->as_f64().value_or(-1), stats.find("p90")->as_f64().value_or(-1), target,
              mean < target ? "ok" : "MISSED");
}

}  // namespace

int main(int argc, char** argv) {
  if (!gtk_init_check(&argc, &argv)) {
    std::fprintf(stderr, "raw_reply_bench needs a display (run it under Xvfb)\n");
    return 2;
  }
  std::string dir_template = (std::filesystem::temp_directory_path() / "vx-bench-XXXXXX").string();
  const std::filesystem::path dir = mkdtemp(dir_template.data());
  BenchHandler handler;
  int code = 0;
  {
    shell::GtkAppOptions options;
    options.data_dir = dir;
    options.assets = shell::embedded::bridge_pages();
    options.handler = &handler;
    shell::GtkApp app(std::move(options));
    shell::WindowOptions window;
    window.label = "main";
    window.size = {400, 300};
    auto created = app.create_window(window);
    if (!created || !(*created)->eval(kScript)) return 1;
    // The real main loop, as the program runs it; a bound keeps a broken build from hanging.
    handler.app_ = &app;
    g_timeout_add_seconds(
        180, [](gpointer a) { static_cast<shell::GtkApp*>(a)->exit(1); return G_SOURCE_REMOVE; }, &app);
    app.run();
    if (handler.reports_.count("bench") == 0) {
      std::fprintf(stderr, "no result from the page\n");
      code = 1;
    } else if (const auto* error = handler.reports_["bench"].find("error")) {
      std::fprintf(stderr, "page failed: %s\n", json::write_compact(*error).c_str());
      code = 1;
    } else {
      const json::Value& r = handler.reports_["bench"];
      print_row("small JSON command round trip", *r.find("small"), 1);
      print_row("8 MB raw reply -> ArrayBuffer", *r.find("raw8")->find("toBuffer"), 15);
      print_row("8 MB raw reply -> canvas", *r.find("raw8")->find("toCanvas"), 15);
      print_row("33 MB raw reply -> ArrayBuffer", *r.find("raw33")->find("toBuffer"), 40);
      print_row("33 MB raw reply -> canvas", *r.find("raw33")->find("toCanvas"), 40);
      for (const char* size : {"raw8", "raw33"}) {
        const json::Value& first = *r.find(size)->find("first");
        std::printf("first %-5s reply (cold memory)   -> ArrayBuffer %6.1f ms, -> canvas %6.1f ms\n", size,
                    first.find("toBuffer")->as_f64().value_or(-1), first.find("toCanvas")->as_f64().value_or(-1));
      }
    }
  }
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return code;
}
