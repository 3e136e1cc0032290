// The tracker's pictures from a real X server: every listed monitor is stored as a WebP file that
// decodes to exactly what the server's framebuffer holds there, alpha dropped.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "integration/xvfb.hpp"
#include "platform/screen/x11_screen.hpp"
#include "support/clock.hpp"
#include "support/image.hpp"
#include "support/text.hpp"
#include "tracker/service/screenshots.hpp"

namespace {

namespace fs = std::filesystem;
using namespace vx::platform::screen;
using vxtest::framebuffer_rgba;
using vxtest::paint_noise;
using vxtest::Xvfb;

struct TempDir {
  fs::path path = [] {
    std::string tmpl = (fs::temp_directory_path() / "vx-tcapture-XXXXXX").string();
    return fs::path(::mkdtemp(tmpl.data()));
  }();
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

std::vector<uint8_t> read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

struct Case {
  const char* name;
  std::string layout;  // the test layout override; empty: the server's own RandR list
  std::vector<Rect> monitors;
};

void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

class TrackerCaptureTest : public testing::TestWithParam<Case> {
 protected:
  void TearDown() override { unsetenv("VEXAMORA_TEST_MONITORS"); }
};

TEST_P(TrackerCaptureTest, EveryMonitorDecodesToThePaintedPixels) {
  const Case& c = GetParam();
  Xvfb server({"-screen", "0", "1280x480x24"});
  ASSERT_FALSE(server.display().empty());
  paint_noise(server.display(), 19);
  if (!c.layout.empty()) setenv("VEXAMORA_TEST_MONITORS", c.layout.c_str(), 1);
  auto screen = X11Screen::open(X11Options{server.display(), !c.layout.empty()});
  ASSERT_TRUE(screen.ok()) << screen.error();
  auto list = (*screen)->monitors();
  ASSERT_TRUE(list.ok()) << list.error();
  // The server names no primary output: the monitor at the origin stands in.
  ASSERT_FALSE(list->empty());
  EXPECT_TRUE(list->front().primary);

  TempDir dir;
  vx::ManualClock clock;  // 2024-01-01 00:00:00 UTC
  setenv("TZ", "UTC", 1);
  tzset();
  std::vector<std::pair<std::string, std::string>> rows;
  vx::tracker::QueueScreenshot queue = [&](const std::string& payload, const std::string& path) -> vx::Status {
    rows.emplace_back(payload, path);
    return {};
  };
  std::vector<vx::tracker::ScreenCapture> screens;
  vx::tracker::save_tick_screenshots(vx::tracker::ScreenshotServices{**screen, clock}, dir.path, "{}", queue, screens);

  ASSERT_EQ(screens.size(), c.monitors.size());
  ASSERT_EQ(rows.size(), c.monitors.size());
  for (const auto& entry : screens) {
    ASSERT_LT(entry.screen_index, c.monitors.size());
    const Rect r = c.monitors[entry.screen_index];
    EXPECT_EQ(entry.img, vx::fmt("2024-01-01/screen{}_00-00-00.webp", entry.screen_index));
    const auto bytes = read_file(dir.path / "screenshots" / entry.img);
    ASSERT_GT(bytes.size(), 16u);
    EXPECT_EQ(std::string(bytes.begin() + 12, bytes.begin() + 16), "VP8L");
    auto back = vx::image::decode(bytes, 64 << 20);
    ASSERT_TRUE(back) << back.error();
    ASSERT_EQ(back->width, r.width);
    ASSERT_EQ(back->height, r.height);
    // Compared whole: a mismatch would otherwise print megabytes.
    const bool same = back->pixels == framebuffer_rgba(server.framebuffer(0), r);
    EXPECT_TRUE(same) << entry.img << " differs from the framebuffer";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Layouts, TrackerCaptureTest,
    testing::Values(Case{"ServerList", "", {Rect{0, 0, 1280, 480}}},
                    // Two halves and a third monitor equal to the first: three files, none merged.
                    Case{"EqualMonitorsUnmerged",
                         "0,0,640,480;640,0,640,480;0,0,640,480",
                         {Rect{0, 0, 640, 480}, Rect{640, 0, 640, 480}, Rect{0, 0, 640, 480}}}),
    [](const testing::TestParamInfo<Case>& info) { return info.param.name; });

}  // namespace
