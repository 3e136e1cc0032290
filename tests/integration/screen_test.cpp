// The X11 screen layer against Xvfb servers of its own: every capture is compared with the server's
// framebuffer file (-fbdir), for each monitor source and with and without MIT-SHM.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/screen/x11_screen.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace vx::platform::screen;

// An Xvfb on a free display (it picks one and reports it through -displayfd), writing its screens to
// xwd files in a temporary folder. It does not reset when its last client leaves, so what a test
// paints stays on the screen.
class Xvfb {
 public:
  explicit Xvfb(const std::vector<std::string>& extra) {
    dir_ = fs::temp_directory_path() / ("vexamora-screen-" + std::to_string(getpid()) + "-" + std::to_string(++count_));
    fs::create_directories(dir_);
    int fds[2];
    if (pipe(fds) != 0) return;
    std::vector<std::string> argv = {"/usr/bin/Xvfb", "-displayfd", "3", "-nolisten", "tcp", "-noreset", "-fbdir", dir_.string()};
    argv.insert(argv.end(), extra.begin(), extra.end());
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 3);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    if (posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    std::string number;
    char c = 0;
    while (read(fds[0], &c, 1) == 1 && c != '\n') number.push_back(c);
    close(fds[0]);
    if (!number.empty()) display_ = ":" + number;
  }
  ~Xvfb() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }
  const std::string& display() const { return display_; }
  fs::path framebuffer(int screen) const { return dir_ / ("Xvfb_screen" + std::to_string(screen)); }

 private:
  static inline int count_ = 0;
  pid_t pid_ = -1;
  fs::path dir_;
  std::string display_;
};

// Fills the whole root window with random pixels, so a capture from the wrong place or with the wrong
// channel order cannot match by chance, and waits until the server has drawn them.
void paint_noise(const std::string& display, uint32_t seed) {
  xcb_connection_t* conn = xcb_connect(display.c_str(), nullptr);
  ASSERT_EQ(xcb_connection_has_error(conn), 0);
  const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(conn)).data;
  const xcb_gcontext_t gc = xcb_generate_id(conn);
  xcb_create_gc(conn, gc, screen->root, 0, nullptr);
  std::mt19937 random(seed);
  const uint32_t width = screen->width_in_pixels;
  constexpr uint32_t kRows = 32;
  std::vector<uint32_t> band(std::size_t{width} * kRows);
  for (uint32_t y = 0; y < screen->height_in_pixels; y += kRows) {
    const uint32_t rows = std::min<uint32_t>(kRows, screen->height_in_pixels - y);
    for (auto& p : band) p = random() & 0xffffff;
    xcb_put_image(conn, XCB_IMAGE_FORMAT_Z_PIXMAP, screen->root, gc, width, rows, 0, int16_t(y), 0,
                  screen->root_depth, width * rows * 4, reinterpret_cast<const uint8_t*>(band.data()));
  }
  free(xcb_get_input_focus_reply(conn, xcb_get_input_focus(conn), nullptr));
  EXPECT_EQ(xcb_connection_has_error(conn), 0) << "painting failed";
  xcb_disconnect(conn);
}

uint32_t be32(const std::vector<uint8_t>& b, std::size_t field) {
  const uint8_t* p = b.data() + field * 4;
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

// The RGBA bytes of a rectangle of one screen's framebuffer (an xwd file: a big-endian header, a
// colour table of 12-byte entries, then the pixels).
std::vector<uint8_t> framebuffer_rgba(const fs::path& file, Rect area) {
  std::ifstream in(file, std::ios::binary);
  std::error_code size_error;
  std::vector<uint8_t> bytes(fs::file_size(file, size_error));
  in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  EXPECT_GT(bytes.size(), 100u) << file;
  if (bytes.size() <= 100) return {};
  const uint32_t header_size = be32(bytes, 0);
  const uint32_t width = be32(bytes, 4);
  const uint32_t height = be32(bytes, 5);
  const uint32_t byte_order = be32(bytes, 7);
  const uint32_t bits_per_pixel = be32(bytes, 11);
  const uint32_t bytes_per_line = be32(bytes, 12);
  const uint32_t ncolors = be32(bytes, 19);
  EXPECT_EQ(bits_per_pixel, 32u);
  EXPECT_EQ(byte_order, 0u);  // least significant byte first: B, G, R, X
  EXPECT_LE(area.x + area.width, width);
  EXPECT_LE(area.y + area.height, height);
  const std::size_t data = header_size + std::size_t{ncolors} * 12;
  EXPECT_GE(bytes.size(), data + std::size_t{bytes_per_line} * height);
  std::vector<uint8_t> out;
  out.reserve(std::size_t{area.width} * area.height * 4);
  for (uint32_t row = 0; row < area.height; ++row) {
    const uint8_t* p = bytes.data() + data + std::size_t{bytes_per_line} * (area.y + row) + static_cast<std::size_t>(area.x) * 4;
    for (uint32_t col = 0; col < area.width; ++col, p += 4) {
      out.insert(out.end(), {p[2], p[1], p[0], 0xff});
    }
  }
  return out;
}

std::unique_ptr<X11Screen> open_screen(const Xvfb& server, bool layout_override = false) {
  auto screen = X11Screen::open(X11Options{server.display(), layout_override});
  EXPECT_TRUE(screen.ok()) << screen.error();
  return screen.ok() ? std::move(*screen) : nullptr;
}

void expect_capture_matches(X11Screen& screen, const Monitor& monitor, const fs::path& framebuffer, Rect in_file) {
  auto image = screen.capture(monitor.rect());
  ASSERT_TRUE(image.ok()) << image.error();
  EXPECT_EQ(image->width, in_file.width);
  EXPECT_EQ(image->height, in_file.height);
  // Compared whole rather than with EXPECT_EQ on the vectors, which would print megabytes.
  const std::vector<uint8_t> want = framebuffer_rgba(framebuffer, in_file);
  ASSERT_GT(want.size(), 8u);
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
  ASSERT_EQ(list->size(), c.monitors.size());
  for (std::size_t i = 0; i < list->size(); ++i) {
    const auto& [fb_screen, in_file] = c.monitors[i];
    // Xvfb places every Xinerama head at the origin, so desktop and file rectangles agree here.
    EXPECT_EQ((*list)[i].rect(), in_file) << (*list)[i].name;
    expect_capture_matches(*screen, (*list)[i], server.framebuffer(fb_screen), in_file);
  }

  // The screen changes: the next capture of the same monitor (same segment) sees the new pixels.
  paint_noise(server.display(), 8);
  const auto& [fb_screen, in_file] = c.monitors[0];
  expect_capture_matches(*screen, (*list)[0], server.framebuffer(fb_screen), in_file);
}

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
  void TearDown() override { unsetenv("VEXAMORA_TEST_MONITORS"); }
};

TEST_F(ScreenOverrideTest, TwoMonitorsOnOneWideScreenEachCaptureTheirOwnHalf) {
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
    auto outside = capture_monitor(*screen, 0);
    EXPECT_FALSE(outside.ok());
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
  const Rect areas[] = {{0, 0, 640, 360}, {640, 0, 640, 360}, {0, 360, 1280, 360}, {100, 100, 300, 200}};
  std::vector<std::vector<uint8_t>> got(std::size(areas));
  std::vector<std::thread> workers;
  for (std::size_t i = 0; i < std::size(areas); ++i) {
    workers.emplace_back([&, i] {
      for (int round = 0; round < 5; ++round) {
        auto image = screen->capture(areas[i]);
        auto list = screen->monitors();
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
