// The watermark file and pictures: load and save of a 5 MiB watermark.json (ten data URIs) with
// the peak memory each takes beyond the file, the editor's fetch of a 1 MiB PNG from loopback,
// the start-up sync of three 200 KiB watermarks from the service stand-in, the native side of
// get_all_watermarks_locally (its native side, and in a page on the real WebKitGTK when there is a
// display), and a 1920x1080 PNG re-encoded as JPEG q75.
// Prints median, p95 and the first run apart. Runs by hand, e.g.:
//   xvfb-run -a build-watermarks/bench/watermark_bench [runs]
#include <fcntl.h>
#include <gtk/gtk.h>
#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "rows.hpp"
#include "integration/stand_in_watermarks.hpp"
#include "shell/fake_app.hpp"
#include "shell/gtk/gtk_app.hpp"
#include "support/base64.hpp"
#include "support/image.hpp"
#include "support/test_server.hpp"
#include "support/text.hpp"
#include "watermark/commands.hpp"
#include "watermark/local_store.hpp"
#include "watermark/remote_images.hpp"
#include "watermark/startup_sync.hpp"
#include "vexamora_assets/bridge_pages.hpp"

namespace {

namespace fs = std::filesystem;
using vxbench::measure;
using vxbench::Ms;
using vxbench::Row;
using vxbench::Steady;
using vxbench::peak_extra_mib;
using vxbench::time_ms;

// The fixed seed makes the bytes identical in every run, so timings stay comparable, and the noise
// gives a compressor almost nothing to shrink. Each character keeps the low byte of one 32-bit
// draw.
std::string random_bytes(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string out(n, '\0');
  for (auto& c : out) c = static_cast<char>(rng());
  return out;
}

// mkdtemp replaces the six X's in `pattern` in place, which is why the path is built from
// `pattern` only after the call.
fs::path make_dir() {
  std::string pattern = (fs::temp_directory_path() / "vx-watermark-bench-XXXXXX").string();
  return ::mkdtemp(pattern.data()) ? fs::path(pattern) : fs::path("/tmp");
}

// `pause` does nothing here, so a wait that goes through it adds no time to a measured row.
vx::watermark::WatermarkServices loopback_services(std::string api_base) {
  vx::watermark::WatermarkServices s;
  s.hosts = {{}, "", true};
  s.pause = [](vx::Clock::duration) {};
  s.api_base = std::move(api_base);
  return s;
}

// The command answered from watermark.json in `data`, to a page on the real shell.
class PageHandler final : public vx::shell::CommandHandler {
 public:
  // `data` is kept by reference and must outlive the handler. The window is served by a different
  // app object, the one later put in `app_`.
  explicit PageHandler(vx::shell::App& data) : data_(data) {}
  bool handle(vx::shell::Call call) override {
    // The page's last call: its value is stored and the call answered before exit(0) ends the loop
    // that page_row waits in. A report without a value leaves a null result.
    if (call.command == "report") {
      const auto* value = call.args.find("value");
      result_ = value ? *value : vx::json::Value();
      call.respond(vx::shell::JsonReply{vx::json::Value()});
      if (app_) app_->exit(0);
      return true;
    }
    if (call.command == "get_all_watermarks_locally") {
      auto reply = vx::watermark::get_all_watermarks_locally(data_);
      if (!reply) {
        call.respond(vx::shell::FailureReply{reply.error()});
      } else {
        call.respond(vx::shell::JsonReply{std::move(*reply)});
      }
      return true;
    }
    return false;
  }
  vx::shell::App& data_;
  vx::json::Value result_;
  // Null until page_row sets it: the GtkApp takes the handler's address in its options, so the
  // handler has to exist first.
  vx::shell::GtkApp* app_ = nullptr;
};

// RUNS is a placeholder that page_row fills in. Each time spans the whole await, so it covers the
// trip over the bridge as well as the native work. The length of 10 matches the records main
// writes. A thrown error is reported as an object without `times`, which page_row treats as a
// failure.
constexpr const char* kPageScript = R"(
(async () => {
  try {
    const times = [];
    for (let i = 0; i < RUNS + 1; i++) {
      const t0 = performance.now();
      const list = await invoke('get_all_watermarks_locally');
      times.push(performance.now() - t0);
      if (list.length !== 10) throw 'wrong length ' + list.length;
    }
    report('bench', {times});
  } catch (e) {
    report('bench', {error: String(e)});
  }
})();
)";

// The page's own timing of the command, first run apart; nothing without a display.
std::optional<Row> page_row(vx::shell::App& data, int runs, const fs::path& dir) {
  // Unlike gtk_init, this returns false when no display can be opened instead of ending the
  // process, so the other rows can still run.
  if (!gtk_init_check(nullptr, nullptr)) return std::nullopt;
  PageHandler handler(data);
  vx::shell::GtkAppOptions options;
  options.data_dir = dir / "page";
  options.assets = vx::shell::embedded::bridge_pages();
  options.handler = &handler;
  vx::shell::GtkApp app(std::move(options));
  vx::shell::WindowOptions window;
  window.label = "main";
  window.size = {400, 300};
  std::string script = kPageScript;
  // Only the first "RUNS" is replaced, and the script has just one. With 20 runs the loop becomes
  // `i < 20 + 1`: one first call and 20 more.
  script.replace(script.find("RUNS"), 4, std::to_string(runs));
  auto created = app.create_window(window);
  if (!created || !(*created)->eval(script)) return std::nullopt;
  // Has to be set before run(), otherwise the page's report could not end the loop.
  handler.app_ = &app;
  // A page that never reports would keep run() going, so after 180 seconds the loop is ended; the
  // result then has no `times` and the row is dropped.
  g_timeout_add_seconds(
      180, [](gpointer a) { static_cast<vx::shell::GtkApp*>(a)->exit(1); return G_SOURCE_REMOVE; }, &app);
  app.run();
  const vx::json::Value* times = handler.result_.find("times");
  // At least two times are needed: the first is shown apart, and the median and p95 index into the
  // rest, which must not be empty.
  if (times == nullptr || !times->is_array() || times->size() < 2) {
    std::fprintf(stderr, "page failed: %s\n", vx::json::write_compact(handler.result_).c_str());
    return std::nullopt;
  }
  std::vector<double> t;
  for (std::size_t i = 1; i < times->size(); ++i) t.push_back((*times)[i].as_f64().value_or(-1));
  std::sort(t.begin(), t.end());
  // `t` is sorted and leaves out the first call. With 20 entries the median is index 10, the upper
  // of the two middle ones, and p95 is index 19, the slowest.
  return Row{"get_all_watermarks_locally, in the page", (*times)[0].as_f64().value_or(-1), t[t.size() / 2],
             t[std::min(t.size() - 1, static_cast<size_t>(t.size() * 0.95))], "reported"};
}

}  // namespace

int main(int argc, char** argv) {
  // atoi gives 0 for text that is not a number, and max lifts that, or a negative count, to one
  // run.
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20;
  std::printf("runs per row: %d (+1 first run, reported apart)\n", runs);
  // The allocator as the running program has it after its first capture: a large block freed
  // raises glibc's mmap threshold, so later large blocks come from the reused heap instead of
  // fresh pages (which cost ~7 ms/MiB on a busy VM).
  static_cast<void>(std::make_unique<volatile char[]>(std::size_t{16} << 20));
  const fs::path dir = make_dir();
  std::vector<Row> rows;
  std::vector<std::string> notes;

  // Ten records whose pictures make 5 MiB of file.
  std::vector<vx::watermark::WatermarkSetting> list;
  // 393 KiB is 402,432 bytes, which base64 turns into 536,576 characters without padding. Ten of
  // them make 5,365,760 bytes, about 5.12 MiB, before the other fields.
  for (int i = 0; i < 10; ++i) {
    list.push_back({"id-" + std::to_string(i), "user-1", "Watermark " + std::to_string(i), "bottom-right", 1.0, 0.5, true,
                    "https://storage.vexamora.com/wm/" + std::to_string(i) + ".png",
                    "data:image/png;base64," + vx::base64::encode(random_bytes(393 * 1024, i))});
  }
  const fs::path file = dir / "watermark.json";
  // The load rows and the command rows below all read this file, so it has to be written first.
  if (!vx::watermark::save_local_watermarks(file, list).ok()) return 1;
  const double file_mib = fs::file_size(file) / 1048576.0;
  notes.push_back(vx::fmt("watermark.json: {:.2f} MiB", file_mib));

  // time_ms times only the inner lambda, which includes freeing the loaded list. The check on the
  // count stops the program rather than let a failed load pass as a fast one.
  rows.push_back(measure("load 5 MiB watermark.json", runs, [&] {
    return time_ms([&] {
      if (vx::watermark::load_local_watermarks(file).size() != 10) std::abort();
    });
  }, "<= 50 ms"));
  rows.push_back(measure("save 5 MiB watermark.json", runs, [&] {
    return time_ms([&] {
      if (!vx::watermark::save_local_watermarks(file, list).ok()) std::abort();
    });
  }, "<= 30 ms"));
  // The peaks come from calls of their own, so measuring memory does not disturb the times above.
  // For a file of 5.12 MiB the 3x limit is about 15.4 MiB.
  const double load_peak = peak_extra_mib([&] { static_cast<void>(vx::watermark::load_local_watermarks(file)); });
  const double save_peak = peak_extra_mib([&] { static_cast<void>(vx::watermark::save_local_watermarks(file, list)); });
  notes.push_back(vx::fmt("peak memory beyond the resident set: load {:.1f} MiB ({:.2f}x the file), save {:.1f} MiB ({:.2f}x); target <= 3x",
                          load_peak, load_peak / file_mib, save_peak, save_peak / file_mib));

  // The command's native side: load and the compact reply text the page then reads.
  vx::shell::FakeApp app(dir);
  rows.push_back(measure("get_all_watermarks_locally, native reply", runs, [&] {
    return time_ms([&] {
      auto reply = vx::watermark::get_all_watermarks_locally(app);
      // The pictures alone take 5,365,760 characters, so a reply under 5,000,000 would have lost
      // some of them. Writing the text is part of the measured time.
      if (!reply.ok() || vx::json::write_compact(*reply).size() < 5'000'000) std::abort();
    });
  }, "reported"));
  if (auto row = page_row(app, runs, dir)) {
    rows.push_back(*row);
  } else {
    notes.push_back("no display: the page row is skipped (run under xvfb-run)");
  }

  {
    vx::testing::TestServer server;
    // The 8 signature bytes and 1,048,568 bytes of noise make exactly 1 MiB. Only the signature is
    // real PNG, so this row depends on the fetch not decoding the picture.
    const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + random_bytes(1024 * 1024 - 8, 99);
    server.reply("GET", "/big.png", 200, png, "image/png");
    const auto services = loopback_services(server.url("/api/v1"));
    rows.push_back(measure("fetch_remote_image_data_uri, 1 MiB PNG, loopback", runs, [&] {
      return time_ms([&] {
        if (!vx::watermark::fetch_remote_image_data_uri(services, server.url("/big.png")).ok()) std::abort();
      });
    }, "<= 30 ms"));
  }

  {
    const fs::path home = dir / "stand-in";
    fs::create_directories(home);
    vxtest::StandIn service(home, false);
    // An empty origin means the service did not start; the session then stays empty, `ready` is
    // false and the sync row is left out.
    const auto session = service.origin().empty() ? vxtest::DemoSession{} : vxtest::demo_sign_in(service);
    bool ready = !session.access_token.empty();
    for (int i = 0; ready && i < 3; ++i) {
      // A real PNG of about 200 KiB (the stand-in checks what it stores).
      std::vector<uint8_t> px(256 * 200 * 4);
      // 256 x 200 pixels of 4 bytes are 204,800 bytes, and noise hardly compresses, so the PNG
      // stays near 200 KiB. The seeds 7, 8 and 9 give three different pictures.
      const std::string noise = random_bytes(px.size(), 7 + i);
      std::copy(noise.begin(), noise.end(), px.begin());
      auto png = vx::image::encode_png(px, 256, 200, 1);
      // The && matters: `png` is only dereferenced once the encode has succeeded. A failure also
      // ends the loop through its condition.
      ready = png.ok() && vxtest::add_watermark(service, session, "W" + std::to_string(i),
                                                std::string(png->begin(), png->end()), true)
                              .is_object();
    }
    if (ready) {
      vx::shell::FakeApp synced(dir / "synced");
      auto services = loopback_services(service.origin() + "/api/v1");
      // The session is captured by reference, so it has to outlive `services`.
      services.access_token = [&](vx::shell::App&) { return vx::Result<std::string>(session.access_token); };
      // The first run starts without a local file; the later ones find the file left by the run
      // before.
      rows.push_back(measure("sync of three ~200 KiB watermarks, stand-in", runs, [&] {
        return time_ms([&] {
          if (!vx::watermark::sync_watermark_at_startup(synced, services, session.user_id).ok()) std::abort();
        });
      }, "<= 200 ms"));
      // Checked once, outside the timing: repeated syncs must leave three records, neither missing
      // nor doubled.
      if (vx::watermark::load_local_watermarks(dir / "synced" / "watermark.json").size() != 3) std::abort();
    } else {
      notes.push_back("the stand-in did not start or sign in: the sync row is missing\n" + service.output());
    }
    service.stop();
  }

  {
    // A desktop-like screen: flat areas and noise.
    const uint32_t w = 1920, h = 1080;
    std::vector<uint8_t> px(size_t{w} * h * 4);
    uint32_t seed = 12345;
    for (uint32_t y = 0; y < h; ++y) {
      for (uint32_t x = 0; x < w; ++x) {
        uint8_t* p = &px[(size_t{y} * w + x) * 4];
        // A linear congruential step that relies on unsigned wrap-around. The fixed start gives
        // the same picture every time. The lowest byte is not used for colour, as the low bits of
        // such a generator repeat quickly.
        seed = seed * 1664525u + 1013904223u;
        // Tiles of 64 pixels: in the top row tile 0 is noise, 1 and 2 are flat, 3 is noise again,
        // and each row down shifts the pattern by one. About a third of the screen is noise.
        const bool flat = ((x / 64) + (y / 64)) % 3 != 0;
        // x / 8 reaches 239 at most and y / 8 reaches 134, so both gradients fit a byte without
        // wrapping.
        p[0] = flat ? uint8_t(x / 8) : uint8_t(seed >> 24);
        p[1] = flat ? uint8_t(y / 8) : uint8_t(seed >> 16);
        p[2] = flat ? 200 : uint8_t(seed >> 8);
        p[3] = 255;
      }
    }
    // Encoded once, before the row, so that only the decode and the JPEG encode are timed.
    const auto png = vx::image::encode_png(px, w, h, 6);
    if (!png.ok()) return 1;
    rows.push_back(measure("1920x1080 PNG re-encoded as JPEG q75", runs, [&] {
      return time_ms([&] {
        auto rgba = vx::image::decode_png(*png, std::size_t{64} << 20);
        if (!rgba.ok() || !vx::image::encode_jpeg(rgba->pixels, rgba->width, rgba->height, 75).ok()) std::abort();
      });
    }, "<= 60 ms"));
  }

  // The column widths match those of the row format below and have to change together with them.
  std::printf("%-50s %9s %9s %9s  %s\n", "measure", "first ms", "median", "p95", "target");
  for (const Row& r : rows) {
    std::printf("%-50s %9.2f %9.2f %9.2f  %s\n", r.name.c_str(), r.first, r.median, r.p95, r.target.c_str());
  }
  for (const auto& n : notes) std::printf("%s\n", n.c_str());
  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}
