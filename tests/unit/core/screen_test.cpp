/*
 * Checks the screen layer from the raw pixels upwards: byte conversion, the layout text that can
 * replace the real monitors, the choice of monitor source and of the primary, and then the fake
 * screen that other tests capture from. The first parts are plain functions called with made-up
 * input. The fake computes a pixel from its absolute position and a frame number, so
 * expected_pixels can rebuild what a capture must hold. An image taken from the wrong area or the
 * wrong frame therefore differs.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "platform/screen/fake_screen.hpp"
#include "platform/screen/x11_screen.hpp"

namespace {

using namespace vx::platform::screen;

// Builds the bytes of a capture row by row from the top, with no padding between rows. Positions
// are absolute, so two monitors of equal size still give different pixels.
std::vector<uint8_t> expected_pixels(const Rect& r, uint8_t frame) {
  std::vector<uint8_t> out;
  for (uint32_t row = 0; row < r.height; ++row) {
    for (uint32_t col = 0; col < r.width; ++col) {
      // The loop counters are cast to signed because a monitor left of or above the origin has
      // negative coordinates.
      for (uint8_t b : FakeScreen::pixel_at(r.x + int32_t(col), r.y + int32_t(row), frame)) out.push_back(b);
    }
  }
  return out;
}

TEST(ScreenConversion, BgrxRowsWithPaddingBecomeTightRgbaWithOpaqueAlpha) {
  // Two rows of three pixels, each row padded to 16 bytes with bytes that must not leak through; the
  // fourth byte of each pixel is junk too, and alpha must still come out 255.
  const uint8_t src[32] = {
      0x01, 0x02, 0x03, 0x00, 0x11, 0x12, 0x13, 0x7f, 0x21, 0x22, 0x23, 0xff, 0xee, 0xee, 0xee, 0xee,
      0x31, 0x32, 0x33, 0x10, 0x41, 0x42, 0x43, 0x00, 0x51, 0x52, 0x53, 0x80, 0xdd, 0xdd, 0xdd, 0xdd,
  };
  // Filled with 0xaa so that a byte the conversion leaves unwritten shows up. Three by two pixels
  // of four bytes make 24.
  std::vector<uint8_t> dst(3 * 2 * 4, 0xaa);
  // The source step is 16 bytes while three pixels take 12, so the last 4 bytes of each row must
  // be skipped. The first pixel 01 02 03 00 comes out as 03 02 01 ff.
  bgrx_to_rgba(src, 16, 3, 2, dst.data());
  const std::vector<uint8_t> want = {
      0x03, 0x02, 0x01, 0xff, 0x13, 0x12, 0x11, 0xff, 0x23, 0x22, 0x21, 0xff,
      0x33, 0x32, 0x31, 0xff, 0x43, 0x42, 0x41, 0xff, 0x53, 0x52, 0x51, 0xff,
  };
  EXPECT_EQ(dst, want);
}

TEST(ScreenLayoutOverride, ParsesRectanglesInOrderWithTheFirstPrimary) {
  // Each part is x, y, width and height. Spaces around numbers are accepted, and positions may be
  // negative while sizes may not, as the next test shows.
  auto list = parse_layout_override("0,0,1920,1080;1920,0,1920,1080; -1280, -200 ,1280,1024");
  ASSERT_TRUE(list.ok()) << list.error();
  ASSERT_EQ(list->size(), 3u);
  EXPECT_EQ((*list)[0].rect(), (Rect{0, 0, 1920, 1080}));
  EXPECT_EQ((*list)[1].rect(), (Rect{1920, 0, 1920, 1080}));
  EXPECT_EQ((*list)[2].rect(), (Rect{-1280, -200, 1280, 1024}));
  EXPECT_TRUE((*list)[0].primary);
  EXPECT_FALSE((*list)[1].primary);
  // Names count from zero, so the second rectangle is number 1.
  EXPECT_EQ((*list)[1].name, "TEST-1");
}

// One bad part refuses the whole text; no shorter list of the good parts is returned. The cases
// cover missing and extra fields, empty parts including a trailing semicolon, sizes of zero or
// less, fractions, and a width too large for 32 bits.
TEST(ScreenLayoutOverride, RefusesMalformedText) {
  for (const char* bad : {"", ";", "0,0,1920", "0,0,1920,1080,5", "0,0,1920,1080;", "x,0,10,10", "0,0,0,1080",
                          "0,0,1920,0", "0,0,-5,10", "0,0,10.5,10", "0,0,99999999999,10", "0;0;10;10",
                          "0,0,10,10;;0,0,10,10"}) {
    auto list = parse_layout_override(bad);
    EXPECT_FALSE(list.ok()) << "accepted \"" << bad << "\"";
    if (!list.ok()) {
      EXPECT_NE(list.error().find("Invalid monitor layout"), std::string::npos) << list.error();
    }
  }
}

// The sources are passed as functions so that a later one is read only when needed. An absent
// value means the source is not available and an empty list means it named no monitor; both move
// on to the next source.
TEST(ScreenSources, FirstSourceNamingAMonitorWinsAndLaterOnesAreNotRead) {
  // The root spans the two monitors side by side: 1920 + 1920 = 3840. Used as the last resort, it
  // makes one monitor of the whole area.
  const Monitor root = make_monitor("SCREEN", Rect{0, 0, 3840, 1080}, true);
  const std::vector<Monitor> two = {make_monitor("A", Rect{0, 0, 1920, 1080}), make_monitor("B", Rect{1920, 0, 1920, 1080})};
  using Maybe = std::optional<std::vector<Monitor>>;
  struct Case {
    const char* what;
    Maybe randr;
    Maybe xinerama;
    Source source;
    std::vector<Monitor> monitors;
    bool xinerama_read;
  };
  const Case cases[] = {
      {"RandR lists monitors", two, two, Source::randr, two, false},
      {"RandR lists none", std::vector<Monitor>{}, two, Source::xinerama, two, true},
      {"no RandR", std::nullopt, two, Source::xinerama, two, true},
      {"Xinerama inactive", std::nullopt, std::nullopt, Source::root, {root}, true},
      {"both empty", std::vector<Monitor>{}, std::vector<Monitor>{}, Source::root, {root}, true},
  };
  for (const Case& c : cases) {
    bool xinerama_read = false;
    MonitorList got = choose_monitors([&] { return c.randr; },
                                      [&] {
                                        // Records that the reader was called, which the returned
                                        // list alone could not show.
                                        xinerama_read = true;
                                        return c.xinerama;
                                      },
                                      root);
    EXPECT_EQ(got.source, c.source) << c.what;
    EXPECT_EQ(got.monitors, c.monitors) << c.what;
    EXPECT_EQ(xinerama_read, c.xinerama_read) << c.what;
  }
}

// A monitor already marked is left as it is. Otherwise the one at 0,0 is marked, and failing that
// the first in the list.
TEST(ScreenPrimary, ExactlyOneMonitorIsPrimaryWhenThePlatformNamesNone) {
  struct Case {
    const char* what;
    std::vector<Monitor> monitors;
    std::vector<bool> primary;
  };
  // In the first case M is second in the list but sits at the origin, so it wins over L. In the
  // third, B keeps its mark although A is at the origin.
  const Case cases[] = {
      {"none named: the one at the origin", {make_monitor("L", Rect{-1280, 0, 1280, 1024}),
                                              make_monitor("M", Rect{0, 0, 1920, 1080}),
                                              make_monitor("R", Rect{1920, 0, 1920, 1080})},
       {false, true, false}},
      {"none named and none at the origin: the first", {make_monitor("A", Rect{100, 0, 800, 600}),
                                                        make_monitor("B", Rect{900, 0, 800, 600})},
       {true, false}},
      {"one named is kept, even away from the origin", {make_monitor("A", Rect{0, 0, 800, 600}),
                                                         make_monitor("B", Rect{800, 0, 800, 600}, true)},
       {false, true}},
      {"an empty list stays empty", {}, {}},
  };
  for (const Case& c : cases) {
    // settle_primary changes the list in place and the cases are const, so it works on a copy.
    std::vector<Monitor> list = c.monitors;
    settle_primary(list);
    std::vector<bool> got;
    for (const Monitor& m : list) got.push_back(m.primary);
    EXPECT_EQ(got, c.primary) << c.what;
  }
}

TEST(FakeScreen, LayoutChangesShowOnTheNextCallAndIndexesFollowTheList) {
  FakeScreen screen;
  auto one = screen.monitors();
  ASSERT_TRUE(one.ok());
  ASSERT_EQ(one->size(), 1u);

  const Rect left{0, 0, 64, 32};
  const Rect right{64, 8, 48, 24};
  // The two areas differ in size and in vertical offset, so mixing them up shows in the dimensions
  // as well as in the pixels.
  screen.set_monitors({make_monitor("L", left, true), make_monitor("R", right)});
  auto two = screen.monitors();
  ASSERT_TRUE(two.ok());
  ASSERT_EQ(two->size(), 2u);

  // Index 1 names the right monitor, read through the list or directly; each image is its own area.
  auto by_index = capture_monitor(screen, 1);
  ASSERT_TRUE(by_index.ok()) << by_index.error();
  EXPECT_EQ(by_index->width, 48u);
  EXPECT_EQ(by_index->height, 24u);
  // A fake whose frame has not been set draws frame 0.
  EXPECT_EQ(*by_index->rgba, expected_pixels(right, 0));
  auto by_rect = screen.capture((*two)[0].rect());
  ASSERT_TRUE(by_rect.ok());
  EXPECT_EQ(*by_rect->rgba, expected_pixels(left, 0));

  // Once the second monitor is gone, index 1 names nothing.
  screen.set_monitors({make_monitor("L", left, true)});
  auto gone = capture_monitor(screen, 1);
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(gone.error(), "No monitor at index 1");
}

// A failure set for the next call is used up by that call, and the one after it works again.
TEST(FakeScreen, FailuresAreOneShotAndAnEarlierImageKeepsItsPixels) {
  FakeScreen screen({make_monitor("M", Rect{10, 20, 16, 8}, true)});
  auto before = capture_monitor(screen, 0);
  ASSERT_TRUE(before.ok());

  screen.fail_next_monitors("no randr");
  screen.fail_next_capture("shm gone");
  // This call uses up the list failure. capture_monitor reads the list too, so without this step
  // it would stop on "no randr" and leave the capture failure waiting.
  auto list = screen.monitors();
  ASSERT_FALSE(list.ok());
  EXPECT_EQ(list.error(), "no randr");
  auto failed = capture_monitor(screen, 0);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), "shm gone");

  // The screen changes: new captures see it, the image taken before does not.
  screen.set_frame(3);
  auto after = capture_monitor(screen, 0);
  ASSERT_TRUE(after.ok()) << after.error();
  EXPECT_EQ(*after->rgba, expected_pixels(Rect{10, 20, 16, 8}, 3));
  EXPECT_NE(*after->rgba, *before->rgba);
  // The first image owns its pixels, so it still shows frame 0 after the screen has moved to frame
  // 3.
  EXPECT_EQ(*before->rgba, expected_pixels(Rect{10, 20, 16, 8}, 0));
  // Three captures were asked for, counting the one that failed; reading the monitor list does not
  // count.
  EXPECT_EQ(screen.capture_calls(), 3u);
}

// Missing values are replaced one by one, so the x that is known stays: the rectangle is 5,0 with
// a size of 0 by 0. An area of no size is then refused by the capture.
TEST(FakeScreen, UnreadableGeometryReadsAsZeroAndCannotBeCaptured) {
  Monitor unknown;
  unknown.name = "?";
  unknown.x = 5;
  FakeScreen screen({unknown});
  auto list = screen.monitors();
  ASSERT_TRUE(list.ok());
  EXPECT_EQ((*list)[0].rect(), (Rect{5, 0, 0, 0}));
  EXPECT_FALSE(capture_monitor(screen, 0).ok());
}

}  // namespace
