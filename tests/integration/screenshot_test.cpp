// Screenshots from the tray of the real program on two monitors side by side (a test layout over one
// wide Xvfb screen, with a window manager): the overlays cover their own monitor, the area overlay
// keeps showing the picture taken at the click after the screen beneath changes, and a second
// request while they are open is refused. The server's framebuffer file is the oracle for pixels.
#include <png.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <tuple>

#include "integration/desktop.hpp"
#include "integration/program_on_bus.hpp"
#include "integration/xvfb.hpp"
#include "support/image.hpp"
#include "support/text.hpp"

namespace vxtest {
namespace {

using namespace std::chrono_literals;
using vx::platform::screen::Rect;

constexpr uint32_t kWidth = 3840;
constexpr uint32_t kHeight = 1080;
const std::string kLayout = "0,0,1920,1080;1920,0,1920,1080";
const Rect kMonitors[] = {{0, 0, 1920, 1080}, {1920, 0, 1920, 1080}};
const std::string kAreaItem = "Area Screenshot (Alt+Q)";
const std::string kFullItem = "Full Screenshot (Alt+A)";
const std::string kAreaTitle = "Area Selection Overlay";
const std::string kFullTitle = "Screenshot Overlay";

using Geometry = std::tuple<int, int, int, int>;  // x, y, width, height on the root

// An X client command against the test's own server.
std::string x_command(const std::string& display, const std::string& command) {
  return run_capture("DISPLAY=" + display + " " + command + " 2>/dev/null");
}

// Where the visible windows titled `title` are on the screen, ordered. A window wholly above or left
// of the screen shows nowhere (a hidden overlay is painted there once while it is made).
std::vector<Geometry> windows_named(const std::string& display, const std::string& title) {
  std::vector<Geometry> out;
  std::istringstream ids(x_command(display, "xdotool search --onlyvisible --name '^" + title + "$'"));
  for (std::string id; std::getline(ids, id);) {
    const std::string info = x_command(display, "xwininfo -id " + id);
    auto field = [&](const char* name) {
      std::smatch m;
      return std::regex_search(info, m, std::regex(std::string(name) + ":\\s*(-?\\d+)")) ? std::stoi(m[1]) : -1;
    };
    const int x = field("Absolute upper-left X"), y = field("Absolute upper-left Y");
    const int width = field("Width"), height = field("Height");
    if (x + width <= 0 || y + height <= 0) continue;
    out.emplace_back(x, y, width, height);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Whether every visible window titled `title` is kept above others by the window manager.
bool all_kept_above(const std::string& display, const std::string& title) {
  std::istringstream ids(x_command(display, "xdotool search --onlyvisible --name '^" + title + "$'"));
  bool any = false;
  for (std::string id; std::getline(ids, id); any = true) {
    if (x_command(display, "xprop -id " + id + " _NET_WM_STATE").find("_NET_WM_STATE_ABOVE") == std::string::npos) {
      return false;
    }
  }
  return any;
}

std::vector<Geometry> monitor_geometries() {
  std::vector<Geometry> out;
  for (const Rect& m : kMonitors) out.emplace_back(m.x, m.y, int(m.width), int(m.height));
  return out;
}

std::string describe(const std::vector<Geometry>& windows) {
  std::string out;
  for (const auto& [x, y, w, h] : windows) out += vx::fmt("{}x{} at {},{}; ", w, h, x, y);
  return out.empty() ? "none" : out;
}

// Maps an unmanaged window of one colour over the whole screen and takes it away again: every window
// beneath must draw itself anew, from what it holds, not from what was on the screen.
void cover_and_uncover(const std::string& display) {
  xcb_connection_t* conn = xcb_connect(display.c_str(), nullptr);
  ASSERT_EQ(xcb_connection_has_error(conn), 0);
  const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(conn)).data;
  const xcb_window_t cover = xcb_generate_id(conn);
  const uint32_t values[] = {0x00336699, 1};
  xcb_create_window(conn, XCB_COPY_FROM_PARENT, cover, screen->root, 0, 0, screen->width_in_pixels,
                    screen->height_in_pixels, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual,
                    XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT, values);
  xcb_map_window(conn, cover);
  free(xcb_get_input_focus_reply(conn, xcb_get_input_focus(conn), nullptr));
  xcb_destroy_window(conn, cover);
  free(xcb_get_input_focus_reply(conn, xcb_get_input_focus(conn), nullptr));
  EXPECT_EQ(xcb_connection_has_error(conn), 0);
  xcb_disconnect(conn);
}

// Pixels of a monitor's `screen` that do not show `capture` under the area overlay's dimming layer
// (black at 60 %: each colour at 40 %, give or take the compositor's rounding). The instructions
// panel in the middle of the monitor, at most 400 × 320, is left out.
size_t pixels_not_dimmed_from(const std::vector<uint8_t>& screen, const std::vector<uint8_t>& capture, const Rect& monitor) {
  if (screen.size() != capture.size()) return std::max(screen.size(), capture.size()) / 4;
  const int64_t w = monitor.width;
  const int64_t h = monitor.height;
  size_t n = 0;
  for (size_t i = 0; i < screen.size(); i += 4) {
    const int64_t x = static_cast<int64_t>(i / 4) % w;
    const int64_t y = static_cast<int64_t>(i / 4) / w;
    if (std::abs(2 * x - w) < 400 && std::abs(2 * y - h) < 320) continue;
    for (size_t c = 0; c < 3; ++c) {
      if (std::abs(int{screen[i + c]} * 5 - int{capture[i + c]} * 2) > 5) {
        ++n;
        break;
      }
    }
  }
  return n;
}

// Writes an RGBA picture as a PNG, for a person to look at after the run.
void save_png(const std::filesystem::path& file, const std::vector<uint8_t>& rgba, uint32_t width, uint32_t height) {
  std::filesystem::create_directories(file.parent_path());
  FILE* out = std::fopen(file.c_str(), "wb");
  ASSERT_NE(out, nullptr) << file;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    std::fclose(out);
    FAIL() << "could not write " << file;
  }
  png_init_io(png, out);
  png_set_IHDR(png, info, width, height, 8, PNG_COLOR_TYPE_RGBA, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  for (uint32_t row = 0; row < height; ++row) {
    png_write_row(png, rgba.data() + std::size_t{row} * width * 4);
  }
  png_write_end(png, info);
  png_destroy_write_struct(&png, &info);
  std::fclose(out);
}

// The PNG that the display's clipboard serves, once it serves one.
std::optional<vx::image::Rgba> clipboard_png(const std::string& display) {
  const auto pasted = std::filesystem::temp_directory_path() / vx::fmt("vx-clipboard-{}.png", getpid());
  std::optional<vx::image::Rgba> image;
  wait_until([&] {
    x_command(display, "xclip -o -selection clipboard -t image/png > '" + pasted.string() + "'");
    std::ifstream in(pasted, std::ios::binary);
    const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto decoded = vx::image::decode_png(bytes, 64u << 20);
    if (decoded) image = std::move(*decoded);
    return image.has_value();
  });
  std::error_code ec;
  std::filesystem::remove(pasted, ec);
  return image;
}

// A wide screen split into two monitors, a window manager on it, random pixels on its root, and the
// program (hidden main, tray on a test panel) with its overlays made ahead.
class TwoMonitorScreenshots : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(server.display().empty()) << "Xvfb did not start";
    // Stacking, focus and placement as on a desktop.
    wm = std::make_unique<Process>(
        with_env({"DISPLAY=" + server.display()}, {"/bin/sh", "-c", "exec openbox --sm-disable >/dev/null 2>&1"}));
    ASSERT_TRUE(wait_until([&] { return !x_command(server.display(), "xprop -root _NET_SUPPORTING_WM_CHECK").empty(); }))
        << "openbox did not start";
    paint_noise(server.display(), 1);
    program = std::make_unique<ProgramOnBus>(
        true, "--minimized", std::vector<std::string>{"DISPLAY=" + server.display(), "VEXAMORA_TEST_MONITORS=" + kLayout});
    ASSERT_TRUE(program->watcher && program->watcher->ready());
    ASSERT_TRUE(wait_until([&] { return !program->tray_item().empty(); })) << program->output();
    // Most tests start from made-ahead, loaded overlay pages; a request while they are still being
    // made is a case of its own.
    if (start_with_loaded_pages()) {
      ASSERT_TRUE(wait_until([&] { return program->logged("🔧 Pre-created 2 hidden overlay window(s)"); }))
          << program->output();
      ASSERT_TRUE(wait_until([&] { return program->logged("🔧 Pre-created 2 hidden full overlay window(s)"); }))
          << program->output();
      ASSERT_TRUE(wait_until([&] {
        return program->logged("Page loaded in area-overlay-0") && program->logged("Page loaded in area-overlay-1");
      })) << program->output();
    }
    // Made ahead but hidden: nothing shows before a request (an area overlay is drawn once out of
    // sight while it is made).
    EXPECT_TRUE(wait_until([&] { return windows_named(server.display(), kAreaTitle).empty(); }));
    EXPECT_TRUE(windows_named(server.display(), kFullTitle).empty());
  }

  void TearDown() override {
    if (program && program->app) {
      // Open overlays do not hold up the end.
      program->app->signal(SIGTERM);
      EXPECT_EQ(program->app->wait(), 0) << program->output();
    }
    program.reset();
    wm.reset();
  }

  virtual bool start_with_loaded_pages() const { return true; }

  std::vector<uint8_t> screen_part(const Rect& area) const { return framebuffer_rgba(server.framebuffer(0), area); }

  // Waits until the visible windows titled `title` are exactly one on each monitor, above other
  // windows, and one of them has the keyboard.
  void expect_on_the_monitors(const std::string& title) {
    std::vector<Geometry> found;
    EXPECT_TRUE(wait_until([&] { return (found = windows_named(server.display(), title)) == monitor_geometries(); }))
        << title << ": " << describe(found) << "\n" << program->output();
    EXPECT_TRUE(wait_until([&] { return all_kept_above(server.display(), title); })) << title;
    std::string focused;
    EXPECT_TRUE(wait_until([&] {
      return (focused = x_command(server.display(), "xdotool getwindowfocus getwindowname")) == title;
    })) << "the focus is on " << focused;
  }

  // Xvfb draws its pointer into the framebuffer (captures leave it out): without one, the file holds
  // exactly what windows drew.
  Xvfb server{{"-screen", "0", vx::fmt("{}x{}x24", kWidth, kHeight), "-nocursor"}};
  std::unique_ptr<Process> wm;
  std::unique_ptr<ProgramOnBus> program;
};

TEST_F(TwoMonitorScreenshots, AreaOverlaysHoldTheClickedPictureOnTheirMonitorAndASecondRequestIsRefused) {
  // What the screen showed at the click, monitor by monitor.
  std::vector<std::vector<uint8_t>> clicked;
  for (const Rect& m : kMonitors) clicked.push_back(screen_part(m));
  ASSERT_EQ(clicked[0].size(), size_t{1920} * 1080 * 4);
  ASSERT_NE(clicked[0], clicked[1]) << "the screen was not painted";

  program->click_tray(kAreaItem);
  ASSERT_TRUE(wait_until([&] { return program->logged("Tray area screenshot"); })) << program->output();
  ASSERT_TRUE(program->logged("📸 Tray area screenshot: ")) << program->output();
  expect_on_the_monitors(kAreaTitle);
  ASSERT_TRUE(wait_until([&] {
    return program->times_logged("Screenshot ready") == 2 || program->logged("__showOverlay failed");
  })) << program->output();
  ASSERT_FALSE(program->logged("__showOverlay failed")) << program->output();

  // The screen beneath changes, and the overlays must draw themselves again: each still shows its
  // monitor's part of the picture taken at the click, dimmed until an area is selected.
  paint_noise(server.display(), 2);
  cover_and_uncover(server.display());
  for (size_t i = 0; i < std::size(kMonitors); ++i) {
    size_t off = 0;
    EXPECT_TRUE(wait_until([&] { return (off = pixels_not_dimmed_from(screen_part(kMonitors[i]), clicked[i], kMonitors[i])) == 0; }))
        << "monitor " << i << ": " << off << " of " << clicked[i].size() / 4 << " pixels differ from the dimmed capture";
  }
  save_png(std::filesystem::path(VEXAMORA_ARTIFACTS) / "area-overlay-capture.png",
           screen_part(Rect{0, 0, kWidth, kHeight}), kWidth, kHeight);

  // A second request while they are open is refused, naming both, and captures nothing.
  program->click_tray(kAreaItem);
  const std::string either[] = {
      R"(⚠️ Overlay already active: ["area-overlay-0", "area-overlay-1"]. Ignoring new screenshot request.)",
      R"(⚠️ Overlay already active: ["area-overlay-1", "area-overlay-0"]. Ignoring new screenshot request.)"};
  EXPECT_TRUE(wait_until([&] { return program->logged(either[0]) || program->logged(either[1]); }))
      << program->output();
  EXPECT_EQ(program->times_logged("📸 Capturing all monitors for area selection..."), 1u) << program->output();
  expect_on_the_monitors(kAreaTitle);

  // Escape in the focused overlay ends the capture on both monitors.
  x_command(server.display(), "xdotool key Escape");
  EXPECT_TRUE(wait_until([&] { return windows_named(server.display(), kAreaTitle).empty(); })) << program->output();
  EXPECT_TRUE(program->logged("🫥 Hiding 2 area overlay window(s)")) << program->output();
}

// A user's area copy, end to end: drag over one monitor's overlay and press Enter; the clipboard
// then serves a PNG holding exactly that part of the screen as it was at the click.
TEST_F(TwoMonitorScreenshots, DraggingAnAreaAndPressingEnterCopiesThatPartOfTheScreen) {
  const Rect& monitor = kMonitors[1];
  const std::vector<uint8_t> clicked = screen_part(monitor);
  program->click_tray(kAreaItem);
  expect_on_the_monitors(kAreaTitle);
  ASSERT_TRUE(wait_until([&] {
    return program->times_logged("Screenshot ready — user can now select") == 2 || program->logged("__showOverlay failed");
  })) << program->output();

  // A box in the monitor's upper left quarter, from its size, clear of the instructions panel.
  const int left = monitor.x + int(monitor.width) / 8, top = monitor.y + int(monitor.height) / 8;
  const int right = monitor.x + int(monitor.width) * 3 / 8, bottom = monitor.y + int(monitor.height) * 3 / 8;
  // Each move is given time to reach the page before the next, as a hand is slower than xdotool.
  x_command(server.display(), vx::fmt("xdotool mousemove --sync {} {} sleep 0.3 mousedown 1 sleep 0.3", left, top));
  for (int step = 1; step <= 4; ++step) {
    x_command(server.display(), vx::fmt("xdotool mousemove --sync {} {} sleep 0.2", left + (right - left) * step / 4,
                                        top + (bottom - top) * step / 4));
  }
  x_command(server.display(), "xdotool sleep 0.5 mouseup 1");
  const auto saved = std::filesystem::path(VEXAMORA_ARTIFACTS) / "area-overlay-selection.png";
  save_png(saved, screen_part(Rect{0, 0, kWidth, kHeight}), kWidth, kHeight);
  x_command(server.display(), "xdotool key Return");
  EXPECT_TRUE(wait_until([&] { return windows_named(server.display(), kAreaTitle).empty(); })) << program->output();

  std::optional<vx::image::Rgba> image = clipboard_png(server.display());
  ASSERT_TRUE(image) << "no PNG on the clipboard\n" << program->output();
  EXPECT_EQ(image->width, uint32_t(right - left));
  EXPECT_EQ(image->height, uint32_t(bottom - top));
  size_t differing = 0;
  for (uint32_t y = 0; y < image->height; ++y) {
    const size_t from = (size_t(top - monitor.y + y) * monitor.width + (left - monitor.x)) * 4;
    if (std::memcmp(image->pixels.data() + size_t(y) * image->width * 4, clicked.data() + from, size_t(image->width) * 4) != 0) {
      ++differing;
    }
  }
  EXPECT_EQ(differing, 0u) << "rows of the copy that differ from the screen at the click";
}

class ScreenshotsRightAfterStart : public TwoMonitorScreenshots {
 protected:
  bool start_with_loaded_pages() const override { return false; }
};

// A request as soon as the tray answers, while the overlays are still being made and loaded: both
// overlays still get their pixels.
TEST_F(ScreenshotsRightAfterStart, AnAreaRequestWhileThePagesLoadStillShowsThePicture) {
  program->click_tray(kAreaItem);
  expect_on_the_monitors(kAreaTitle);
  EXPECT_TRUE(wait_until([&] {
    return program->times_logged("Screenshot ready — user can now select") == 2 || program->logged("__showOverlay failed");
  })) << program->output();
  EXPECT_FALSE(program->logged("__showOverlay failed")) << program->output();
  x_command(server.display(), "xdotool key Escape");
  EXPECT_TRUE(wait_until([&] { return windows_named(server.display(), kAreaTitle).empty(); })) << program->output();
}

TEST_F(TwoMonitorScreenshots, FullOverlaysCoverTheirMonitors) {
  program->click_tray(kFullItem);
  ASSERT_TRUE(wait_until([&] { return program->logged("Tray full screenshot"); })) << program->output();
  ASSERT_TRUE(program->logged("📸 Tray full screenshot: ")) << program->output();
  expect_on_the_monitors(kFullTitle);
  EXPECT_TRUE(windows_named(server.display(), kAreaTitle).empty());

  // A key pressed before a page has loaded reaches no script.
  ASSERT_TRUE(wait_until([&] {
    return program->logged("Page loaded in overlay-0") && program->logged("Page loaded in overlay-1");
  })) << program->output();
  x_command(server.display(), "xdotool key Escape");
  EXPECT_TRUE(wait_until([&] { return windows_named(server.display(), kFullTitle).empty(); })) << program->output();
  EXPECT_TRUE(program->logged("🫥 Hiding 2 full overlay window(s)")) << program->output();
}

// A whole monitor, end to end: Enter on the overlay that has the keyboard copies its monitor, as it
// was at the click, as one PNG of the monitor's size.
TEST_F(TwoMonitorScreenshots, FullScreenshotAndEnterCopyTheFocusedMonitor) {
  std::vector<std::vector<uint8_t>> clicked;
  for (const Rect& m : kMonitors) clicked.push_back(screen_part(m));
  program->click_tray(kFullItem);
  expect_on_the_monitors(kFullTitle);
  ASSERT_TRUE(wait_until([&] {
    return program->logged("Page loaded in overlay-0") && program->logged("Page loaded in overlay-1");
  })) << program->output();

  // Which monitor the focused overlay covers: its absolute position on the wide screen.
  std::smatch at;
  const std::string geometry = x_command(server.display(), "xdotool getwindowfocus getwindowgeometry");
  ASSERT_TRUE(std::regex_search(geometry, at, std::regex(R"(Position:\s*(-?\d+),(-?\d+))"))) << geometry;
  const int focused_x = std::stoi(at[1]);
  size_t monitor = 0;
  while (monitor + 1 < std::size(kMonitors) && focused_x >= kMonitors[monitor + 1].x) ++monitor;

  x_command(server.display(), "xdotool key Return");
  EXPECT_TRUE(wait_until([&] { return windows_named(server.display(), kFullTitle).empty(); })) << program->output();
  std::optional<vx::image::Rgba> image = clipboard_png(server.display());
  ASSERT_TRUE(image) << "no PNG on the clipboard\n" << program->output();
  EXPECT_EQ(image->width, kMonitors[monitor].width);
  EXPECT_EQ(image->height, kMonitors[monitor].height);
  EXPECT_TRUE(image->pixels == clicked[monitor]) << "the copy differs from monitor " << monitor << " at the click";
}

}  // namespace
}  // namespace vxtest
