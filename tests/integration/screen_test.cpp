// The X11 screen layer against Xvfb servers of its own: every capture is compared with the server's
// framebuffer file (-fbdir), for each monitor source and with and without MIT-SHM.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "integration/xvfb.hpp"
#include "platform/screen/x11_screen.hpp"

namespace {

namespace fs = std::filesystem;
using namespace vx::platform::screen;
using vxtest::framebuffer_rgba;
using vxtest::paint_noise;
using vxtest::Xvfb;

// A failed open is recorded as a non-fatal failure and comes back as null, because gtest's ASSERT
// macros cannot be used in a function that returns a value. Callers therefore assert the pointer
// before using it. `layout_override` decides whether VEXAMORA_TEST_MONITORS is honoured.
std::unique_ptr<X11Screen> open_screen(const Xvfb& server, bool layout_override = false) {
  auto screen = X11Screen::open(X11Options{server.display(), layout_override});
  EXPECT_TRUE(screen.ok()) << screen.error();
  return screen.ok() ? std::move(*screen) : nullptr;
}

// Captures by the monitor's desktop rectangle but reads the expected pixels by `in_file`, its
// rectangle within one framebuffer file. The two are separate because each screen has a file of
// its own. A failed ASSERT here leaves only this helper, and the calling test goes on.
void expect_capture_matches(X11Screen& screen, const Monitor& monitor, const fs::path& framebuffer, Rect in_file) {
  auto image = screen.capture(monitor.rect());
  ASSERT_TRUE(image.ok()) << image.error();
  EXPECT_EQ(image->width, in_file.width);
  EXPECT_EQ(image->height, in_file.height);
  // Compared whole rather than with EXPECT_EQ on the vectors, which would print megabytes.
  const std::vector<uint8_t> want = framebuffer_rgba(framebuffer, in_file);
  // The next check reads bytes 4 to 7, the second pixel, so at least 8 bytes must be there.
  ASSERT_GT(want.size(), 8u);
  // On an unpainted, uniform screen a blank capture would equal a blank framebuffer and prove
  // nothing. Noise makes the first two pixels differ.
  ASSERT_NE(std::memcmp(want.data(), want.data() + 4, 4), 0) << "the screen was not painted";
  const bool same = *image->rgba == want;
  EXPECT_TRUE(same) << monitor.name << " differs from " << framebuffer;
}

struct SourceCase {
  const char* name;
  std::vector<std::string> xvfb;
  Source source;
  bool shm;
  // Per monitor: the framebuffer screen it lies on and its rectangle there.
  std::vector<std::pair<int, Rect>> monitors;
};

// gtest finds this by argument-dependent lookup and prints the case's name in place of a dump of
// its bytes.
void PrintTo(const SourceCase& c, std::ostream* out) { *out << c.name; }

class ScreenSourceTest : public testing::TestWithParam<SourceCase> {};

TEST_P(ScreenSourceTest, ListsTheMonitorsAndCapturesTheFramebuffer) {
  const SourceCase& c = GetParam();
  Xvfb server(c.xvfb);
  ASSERT_FALSE(server.display().empty());
  paint_noise(server.display(), 7);
  auto screen = open_screen(server);
  ASSERT_TRUE(screen);

  auto list = screen->monitors();
  ASSERT_TRUE(list.ok()) << list.error();
  EXPECT_EQ(screen->last_source(), c.source) << source_name(screen->last_source());
  EXPECT_EQ(screen->shared_memory(), c.shm);
  // Fatal, because the loop below indexes `c.monitors` by the position in the listed monitors.
  ASSERT_EQ(list->size(), c.monitors.size());
  for (std::size_t i = 0; i < list->size(); ++i) {
    const auto& [fb_screen, in_file] = c.monitors[i];
    // Xvfb places every Xinerama head at the origin, so desktop and file rectangles agree here.
    EXPECT_EQ((*list)[i].rect(), in_file) << (*list)[i].name;
    expect_capture_matches(*screen, (*list)[i], server.framebuffer(fb_screen), in_file);
  }

  // The screen changes: the next capture of the same monitor (same segment) sees the new pixels.
  paint_noise(server.display(), 8);
  // Reuses the list read before the repaint. Seed 8 gives other noise than seed 7, so pixels left
  // over from the first capture would not match.
  const auto& [fb_screen, in_file] = c.monitors[0];
  expect_capture_matches(*screen, (*list)[0], server.framebuffer(fb_screen), in_file);
}

// Each case switches off the extensions that would lead to another source: without RANDR the list
// comes from Xinerama if that is on, otherwise from the root window. The two Xinerama heads differ
// in size, so a swapped order fails. The names become part of the test names and must stay unique
// and alphanumeric.
INSTANTIATE_TEST_SUITE_P(
    Sources, ScreenSourceTest,
    testing::Values(
        SourceCase{"RandrWithSharedMemory", {"-screen", "0", "1920x1080x24"}, Source::randr, true,
                   {{0, Rect{0, 0, 1920, 1080}}}},
        SourceCase{"RandrWithoutSharedMemory", {"-screen", "0", "1920x1080x24", "-extension", "MIT-SHM"},
                   Source::randr, false, {{0, Rect{0, 0, 1920, 1080}}}},
        SourceCase{"XineramaHeads",
                   {"+xinerama", "-extension", "RANDR", "-screen", "0", "1280x720x24", "-screen", "1", "1024x768x24"},
                   Source::xinerama, true, {{0, Rect{0, 0, 1280, 720}}, {1, Rect{0, 0, 1024, 768}}}},
        SourceCase{"RootWithoutRandr", {"-screen", "0", "1600x900x24", "-extension", "RANDR"}, Source::root, true,
                   {{0, Rect{0, 0, 1600, 900}}}}),
    [](const testing::TestParamInfo<SourceCase>& info) { return info.param.name; });

class ScreenOverrideTest : public testing::Test {
 protected:
  void SetUp() override { setenv("VEXAMORA_TEST_MONITORS", "0,0,1920,1080;1920,0,1920,1080", 1); }
  // The environment belongs to the whole process, so a variable left set would reach later tests.
  void TearDown() override { unsetenv("VEXAMORA_TEST_MONITORS"); }
};

TEST_F(ScreenOverrideTest, TwoMonitorsOnOneWideScreenEachCaptureTheirOwnHalf) {
  // Runs the same checks with MIT-SHM switched on and then off, each time on a new server.
  for (const char* shm : {"+extension", "-extension"}) {
    Xvfb server({"-screen", "0", "3840x1080x24", shm, "MIT-SHM"});
    ASSERT_FALSE(server.display().empty());
    paint_noise(server.display(), 11);
    auto screen = open_screen(server, true);
    ASSERT_TRUE(screen);
    auto list = screen->monitors();
    ASSERT_TRUE(list.ok()) << list.error();
    EXPECT_EQ(screen->last_source(), Source::layout_override);
    ASSERT_EQ(list->size(), 2u);
    expect_capture_matches(*screen, (*list)[0], server.framebuffer(0), Rect{0, 0, 1920, 1080});
    expect_capture_matches(*screen, (*list)[1], server.framebuffer(0), Rect{1920, 0, 1920, 1080});
    auto by_index = capture_monitor(*screen, 1);
    ASSERT_TRUE(by_index.ok()) << by_index.error();
    EXPECT_TRUE(*by_index->rgba == framebuffer_rgba(server.framebuffer(0), Rect{1920, 0, 1920, 1080}));

    // A layout outside the screen fails the capture instead of answering garbage.
    setenv("VEXAMORA_TEST_MONITORS", "3000,0,1920,1080", 1);
    // The rectangle would end at x = 3000 + 1920 = 4920, past the screen's 3840. The already open
    // screen has to notice the changed variable, so the layout cannot be kept from the earlier
    // listing.
    auto outside = capture_monitor(*screen, 0);
    EXPECT_FALSE(outside.ok());
    // The next pass of the loop needs the valid layout again.
    setenv("VEXAMORA_TEST_MONITORS", "0,0,1920,1080;1920,0,1920,1080", 1);
  }
}

TEST_F(ScreenOverrideTest, IsIgnoredWhenNotHonouredAndABadLayoutFailsTheList) {
  Xvfb server({"-screen", "0", "3840x1080x24"});
  ASSERT_FALSE(server.display().empty());
  auto plain = open_screen(server, false);
  ASSERT_TRUE(plain);
  auto list = plain->monitors();
  ASSERT_TRUE(list.ok()) << list.error();
  EXPECT_EQ(list->size(), 1u);
  EXPECT_EQ(plain->last_source(), Source::randr);

  auto honouring = open_screen(server, true);
  ASSERT_TRUE(honouring);
  // Three numbers where a monitor needs four. It is set only after the screen is open, so the
  // error has to come from `monitors()`.
  setenv("VEXAMORA_TEST_MONITORS", "0,0,1920", 1);
  auto bad = honouring->monitors();
  ASSERT_FALSE(bad.ok());
  EXPECT_NE(bad.error().find("Invalid monitor layout"), std::string::npos) << bad.error();
}

TEST(ScreenThreads, ConcurrentCapturesFromWorkersEachMatchTheFramebuffer) {
  Xvfb server({"-screen", "0", "1280x720x24"});
  ASSERT_FALSE(server.display().empty());
  paint_noise(server.display(), 5);
  auto screen = open_screen(server);
  ASSERT_TRUE(screen);
  // The areas differ in size and the last lies inside the first, so workers mixing up their image
  // data would show as wrong sizes or pixels.
  const Rect areas[] = {{0, 0, 640, 360}, {640, 0, 640, 360}, {0, 360, 1280, 360}, {100, 100, 300, 200}};
  // Sized before the threads start and never resized, so each worker can write its own slot
  // without a lock.
  std::vector<std::vector<uint8_t>> got(std::size(areas));
  std::vector<std::thread> workers;
  for (std::size_t i = 0; i < std::size(areas); ++i) {
    // `i` is copied because the loop goes on changing it; everything else is captured by reference
    // and outlives the threads, which are joined below.
    workers.emplace_back([&, i] {
      for (int round = 0; round < 5; ++round) {
        auto image = screen->capture(areas[i]);
        auto list = screen->monitors();
        // Workers assert nothing themselves. A slot keeps its last successful capture, and stays
        // empty if no round succeeds, which fails the comparison after the join.
        if (image.ok() && list.ok()) got[i] = *image->rgba;
      }
    });
  }
  for (auto& w : workers) w.join();
  for (std::size_t i = 0; i < std::size(areas); ++i) {
    EXPECT_TRUE(got[i] == framebuffer_rgba(server.framebuffer(0), areas[i])) << "area " << i;
  }
}

TEST(ScreenOpen, AnAbsentDisplayIsAnError) {
  auto screen = X11Screen::open(X11Options{":4093", false});
  ASSERT_FALSE(screen.ok());
  EXPECT_NE(screen.error().find(":4093"), std::string::npos) << screen.error();
}

}  // namespace
