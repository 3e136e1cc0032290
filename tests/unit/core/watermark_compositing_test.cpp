/*
 * Draws watermarks onto small synthetic captures with apply_watermarks, then checks the log lines
 * it wrote and the pixels it left. A test describes its marks as records, and Harness writes them
 * to watermark.json in a temporary folder that the fake app uses as its data folder.
 * apply_watermarks reads them from there and changes the passed picture in place. Captures and
 * marks are each one flat colour, so a pixel just inside a rectangle and one just outside show
 * where a mark landed. Each Harness installs its own log sink and resets the logger when it goes,
 * so two must not be alive at once.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

#include "shell/fake_app.hpp"
#include "support/base64.hpp"
#include "support/image.hpp"
#include "support/json.hpp"
#include "support/log.hpp"
#include "watermark/compositing.hpp"
#include "watermark/record.hpp"

namespace {

namespace fs = std::filesystem;
using vx::image::Rgba;
using vx::watermark::WatermarkSetting;
using Pixel = std::array<uint8_t, 4>;

// Checked for every record that lines() returns, so a message logged under another target fails
// the test that reads it.
constexpr const char* kTarget = "vexamora_lib::watermark";

// Fills by doubling: the first pixel is written by hand, then the filled part is copied behind
// itself until the buffer is full.
Rgba solid(uint32_t w, uint32_t h, Pixel px) {
  // Widening w first keeps the product out of 32-bit arithmetic.
  Rgba img{w, h, std::vector<uint8_t>(std::size_t{w} * h * 4)};
  // With a zero side the buffer is empty, and the copy below would write four bytes past it.
  if (img.pixels.empty()) return img;
  std::copy(px.begin(), px.end(), img.pixels.begin());
  // For 30 × 20 the buffer is 2400 bytes: done goes 4, 8, up to 2048, and the last copy is cut to
  // the 352 bytes left. A copy never takes more than done bytes, so source and target do not
  // overlap.
  for (std::size_t done = 4; done < img.pixels.size(); done *= 2) {
    std::copy_n(img.pixels.begin(), std::min(done, img.pixels.size() - done), img.pixels.begin() + long(done));
  }
  return img;
}

// Rows are packed without padding: (5, 5) in a picture 100 wide starts at byte (500 + 5) × 4 =
// 2020. There is no range check, so callers must stay inside the picture.
Pixel at(const Rgba& img, uint32_t x, uint32_t y) {
  const uint8_t* p = &img.pixels[(std::size_t{y} * img.width + x) * 4];
  return {p[0], p[1], p[2], p[3]};
}

// The prefix before the base64 text is 22 characters long; the "capitals" mark further down relies
// on that when it cuts it off.
std::string png_uri(uint32_t w, uint32_t h, Pixel px = {255, 0, 0, 255}) {
  const Rgba img = solid(w, h, px);
  return "data:image/png;base64," + vx::base64::encode(*vx::image::encode_png(img.pixels, w, h, 1));
}

// The id is built from the name, so two marks of the same name also share their id. The defaults
// give an enabled, opaque mark of size 1, which lets a test spell out only what it varies.
WatermarkSetting mark(std::string name, std::optional<std::string> data, std::string position = "bottom-right",
                      double size = 1, double opacity = 1, bool enabled = true) {
  return {"id-" + name, "u1", std::move(name), std::move(position), size, opacity, enabled, "", std::move(data)};
}

struct Harness {
  fs::path dir;
  std::shared_ptr<vx::log::CapturingSink> logs = std::make_shared<vx::log::CapturingSink>();
  // A pointer, because the app needs the folder and dir only gets its value in the constructor
  // body.
  std::unique_ptr<vx::shell::FakeApp> app;

  Harness() {
    std::string pattern = (fs::temp_directory_path() / "vx-stamp-XXXXXX").string();
    // mkdtemp replaces the six X's in the string itself, so it needs a writable buffer, and dir
    // can be taken from pattern only after the call.
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp");
    dir = pattern;
    app = std::make_unique<vx::shell::FakeApp>(dir);
    vx::log::reset_logger_for_tests();
    vx::log::install_logger(logs);
  }
  ~Harness() {
    vx::log::reset_logger_for_tests();
    fs::remove_all(dir);
  }

  // Replaces the whole file, so a second call leaves only the second list.
  void store(const std::vector<WatermarkSetting>& list) {
    const fs::path path = dir / "watermark.json";
    // The stream is a temporary that is flushed and closed at the end of this statement, before
    // the mode is changed and before anything reads the file.
    std::ofstream(path, std::ios::binary) << vx::json::write_compact(vx::json::to_value(list));
    ::chmod(path.c_str(), 0600);
  }

  // The messages written, after checking that every record is Info with our target.
  std::vector<std::string> lines() const {
    // Uses EXPECT rather than ASSERT, because ASSERT can't be used in a function that returns a
    // value; a bad record is reported and its message is still returned.
    std::vector<std::string> out;
    for (const auto& r : logs->records()) {
      EXPECT_EQ(r.level, vx::log::Level::Info) << r.message;
      EXPECT_EQ(r.target, kTarget) << r.message;
      out.push_back(r.message);
    }
    return out;
  }
};

// Opacity is passed as text because the log shows the stored value, such as 150 or -50, and not
// the one used for drawing.
std::string applied(const std::string& name, int64_t x, int64_t y, uint64_t w, uint64_t h, const std::string& opacity) {
  return "  ✅ Applied watermark '" + name + "' at (" + std::to_string(x) + ", " + std::to_string(y) + ") size " +
         std::to_string(w) + "x" + std::to_string(h) + " opacity " + opacity + "%";
}

TEST(WatermarkCompositing, SizeFollowsTheCapturesSmallerSide) {
  struct Case {
    uint32_t w, h;          // capture
    uint32_t iw, ih;        // watermark picture
    double size;
    uint32_t tw, th;
  };
  const std::vector<Case> cases = {
      {1920, 1080, 4, 4, 1, 162, 162},  // 1080 × 0.15
      {2560, 1440, 4, 4, 1, 144, 144},  // 1440 × 0.1
      {1280, 720, 4, 4, 1, 108, 108},   // 720 × 0.15
      {1024, 600, 4, 4, 1, 120, 120},   // 600 is not above 600: × 0.2
      {601, 900, 4, 4, 1, 90, 90},      // 90.15
      {1200, 1300, 4, 4, 1, 180, 180},  // 1200 is not above 1200: × 0.15
      {1300, 1201, 4, 4, 1, 120, 120},  // 120.1
      {1920, 1080, 8, 4, 1, 162, 81},   // twice as wide as high
      {1920, 1080, 3, 9, 1, 54, 162},   // r < 1: (r × base) × size
      {1920, 1080, 3, 2, 1, 162, 108},
      {100, 80, 4, 4, 2.5, 40, 40},     // 16 × 2.5
      {100, 80, 5, 2, 0.1, 2, 1},       // 1.6 → 2, 0.64 → 1
      {100, 80, 4, 4, 0, 1, 1},
      {100, 80, 4, 4, -3, 1, 1},
  };
  for (const Case& c : cases) {
    // A new harness for each case keeps the log lines of one case out of the next.
    Harness h;
    // At top-left the rectangle starts at (0, 0), so the size alone decides where its far edges
    // lie.
    h.store({mark("m", png_uri(c.iw, c.ih), "top-left", c.size)});
    Rgba working = solid(c.w, c.h, {0, 0, 0, 255});
    vx::watermark::apply_watermarks(*h.app, working);
    EXPECT_EQ(h.lines(), (std::vector<std::string>{"🖼️ Applying 1 watermark(s) to image",
                                                   applied("m", 0, 0, c.tw, c.th, "100")}))
        << c.w << "x" << c.h << " picture " << c.iw << "x" << c.ih << " size " << c.size;
    // Opaque red exactly over its rectangle, black elsewhere.
    EXPECT_EQ(at(working, c.tw - 1, c.th - 1), (Pixel{255, 0, 0, 255}));
    // The first column to the right and the first row below must be untouched. This needs captures
    // larger than their marks, which holds for each row of the table.
    EXPECT_EQ(at(working, c.tw, 0), (Pixel{0, 0, 0, 255}));
    EXPECT_EQ(at(working, 0, c.th), (Pixel{0, 0, 0, 255}));
  }
}

TEST(WatermarkCompositing, NinePositionsAndEverythingElseBottomRight) {
  // 100 × 80 capture: base 16, a 16 × 16 watermark.
  struct Case {
    // Names are matched exactly: another case, an empty string or a space for the hyphen falls
    // through to bottom-right.
    std::string position;
    uint32_t w;
    int64_t x, y;
  };
  // The free space is 100 − 16 = 84 across and 80 − 16 = 64 down; centred marks take half of it,
  // 42 and 32. With width 101 the half is 42.5.
  const std::vector<Case> cases = {
      {"top-left", 100, 0, 0},       {"top-center", 100, 42, 0},     {"top-right", 100, 84, 0},
      {"middle-left", 100, 0, 32},   {"center", 100, 42, 32},        {"middle-right", 100, 84, 32},
      {"bottom-left", 100, 0, 64},   {"bottom-center", 100, 42, 64}, {"bottom-right", 100, 84, 64},
      {"Bottom-Left", 100, 84, 64},  {"", 100, 84, 64},              {"top left", 100, 84, 64},
      {"top-center", 101, 43, 0},    // 42.5 rounds away from zero
      {"center", 101, 43, 32},
  };
  for (const Case& c : cases) {
    Harness h;
    h.store({mark("p", png_uri(4, 4), c.position)});
    Rgba working = solid(c.w, 80, {0, 0, 0, 255});
    vx::watermark::apply_watermarks(*h.app, working);
    const auto lines = h.lines();
    // Stops before lines[1] is read from a shorter list; it ends the whole test, not just this
    // case.
    ASSERT_EQ(lines.size(), 2u) << c.position;
    EXPECT_EQ(lines[1], applied("p", c.x, c.y, 16, 16, "100")) << c.position;
    const auto x = static_cast<uint32_t>(c.x), y = static_cast<uint32_t>(c.y);
    EXPECT_EQ(at(working, x, y), (Pixel{255, 0, 0, 255})) << c.position;
    // A mark 16 wide that starts at x has its last column at x + 15, so the two checks cover
    // opposite corners.
    EXPECT_EQ(at(working, x + 15, y + 15), (Pixel{255, 0, 0, 255})) << c.position;
    // At the left edge there is no neighbour, and the unsigned x − 1 would wrap round.
    if (x > 0) {
      EXPECT_EQ(at(working, x - 1, y), (Pixel{0, 0, 0, 255})) << c.position;
    }
    // A mark at y = 64 ends on the last row, 79, and row 80 would lie outside the picture.
    if (y + 16 < 80) {
      EXPECT_EQ(at(working, x, y + 16), (Pixel{0, 0, 0, 255})) << c.position;
    }
  }
}

// The side is 1080 × 0.15 = 162, so the corner sits at 1920 − 162 = 1758 and 1080 − 162 = 918. The
// four pixels are two opposite corners of the mark, then one just left of it and one just above.
TEST(WatermarkCompositing, FullHdCornerExample) {
  Harness h;
  h.store({mark("corner", png_uri(10, 10, {0, 0, 255, 255}))});
  Rgba working = solid(1920, 1080, {9, 9, 9, 255});
  vx::watermark::apply_watermarks(*h.app, working);
  EXPECT_EQ(h.lines().back(), applied("corner", 1758, 918, 162, 162, "100"));
  EXPECT_EQ(at(working, 1758, 918), (Pixel{0, 0, 255, 255}));
  EXPECT_EQ(at(working, 1919, 1079), (Pixel{0, 0, 255, 255}));
  EXPECT_EQ(at(working, 1757, 1079), (Pixel{9, 9, 9, 255}));
  EXPECT_EQ(at(working, 1919, 917), (Pixel{9, 9, 9, 255}));
}

// Opacity is limited to 0..1 and multiplied into the picture's own alpha before the mark is
// blended over the capture.
TEST(WatermarkCompositing, OpacityFadesTheAlphaOnly) {
  struct Case {
    double opacity;
    std::string shown;
    Pixel over_black;  // a red watermark pixel drawn over opaque black
  };
  const std::vector<Case> cases = {
      {1, "100", {255, 0, 0, 255}},
      {1.5, "150", {255, 0, 0, 255}},  // counts as 1, printed as stored
      {0.5, "50", {128, 0, 0, 255}},   // alpha round(127.5) = 128; 255·128/255
      {0.25, "25", {64, 0, 0, 255}},   // alpha round(63.75) = 64
      {0, "0", {0, 0, 0, 255}},
      {-0.5, "-50", {0, 0, 0, 255}},   // counts as 0: drawn fully transparent, still "Applied"
  };
  for (const Case& c : cases) {
    Harness h;
    h.store({mark("o", png_uri(4, 4), "top-left", 1, c.opacity)});
    // Over opaque black, the red channel of the result equals the mark's faded alpha, so it can be
    // read off directly.
    Rgba working = solid(100, 80, {0, 0, 0, 255});
    vx::watermark::apply_watermarks(*h.app, working);
    EXPECT_EQ(h.lines().back(), applied("o", 0, 0, 16, 16, c.shown)) << c.opacity;
    EXPECT_EQ(at(working, 5, 5), c.over_black) << c.opacity;
  }
  // A half-transparent picture faded by half: alpha round(128 × 0.5) = 64.
  Harness h;
  h.store({mark("semi", png_uri(4, 4, {0, 255, 0, 128}), "top-left", 1, 0.5)});
  // A fully transparent capture lets the drawn pixel through as it is, so its full green and its
  // alpha of 64 both show.
  Rgba working = solid(100, 80, {0, 0, 0, 0});
  vx::watermark::apply_watermarks(*h.app, working);
  EXPECT_EQ(at(working, 3, 3), (Pixel{0, 255, 0, 64}));
}

// Decoded pictures are kept between captures; a mark whose picture changed under the same id and
// name must show its new picture, and one that no longer decodes must fail again.
TEST(WatermarkCompositing, AChangedPictureIsDrawnAnewOnTheNextCapture) {
  // One harness serves all the steps, unlike the loops above, so that what an earlier call kept
  // can affect a later one.
  Harness h;
  // The order matters: the picture changes only after it was drawn twice, and the broken one
  // follows a good one, so a leftover would show as blue instead of black.
  const std::vector<std::pair<std::string, Pixel>> steps = {
      {png_uri(4, 4, {255, 0, 0, 255}), {255, 0, 0, 255}},
      {png_uri(4, 4, {255, 0, 0, 255}), {255, 0, 0, 255}},  // the same picture again
      {png_uri(4, 4, {0, 0, 255, 255}), {0, 0, 255, 255}},
      {"data:image/png;base64,AAAA", {0, 0, 0, 255}},      // no longer a picture: nothing drawn
  };
  for (const auto& [uri, shown] : steps) {
    h.store({mark("m", uri, "top-left")});
    // Each step gets a fresh black capture, since apply_watermarks draws into it and an old mark
    // would hide that nothing was drawn.
    Rgba working = solid(100, 80, {0, 0, 0, 255});
    vx::watermark::apply_watermarks(*h.app, working);
    EXPECT_EQ(at(working, 5, 5), shown) << uri.substr(0, 40);
  }
}

// The first four marks are passed over without a line; the other five count as selected, even the
// three that then fail. One heading, three failures and two applied marks make six lines, in the
// order of the list. A failure does not stop the marks after it.
TEST(WatermarkCompositing, SelectionSkipsSilentlyAndFailuresAreLoggedPerRecord) {
  Harness h;
  const std::string jpeg_uri = [] {
    const Rgba img = solid(8, 8, {0, 200, 0, 255});
    return "data:image/png;base64," + vx::base64::encode(*vx::image::encode_jpeg(img.pixels, 8, 8, 90));
  }();
  const std::string text_uri = "data:image/png;base64," + vx::base64::encode(std::string_view("not an image"));
  h.store({
      mark("off", png_uri(4, 4), "top-left", 1, 1, false),
      mark("no data", std::nullopt, "top-left"),
      mark("capitals", "DATA:IMAGE/PNG;BASE64," + png_uri(4, 4).substr(22), "top-left"),
      mark("web", "https://example.com/logo.png", "top-left"),
      mark("no comma", "data:image/png;base64", "top-left"),
      mark("bad base64", "data:image/png;base64,@@@@", "top-left"),
      mark("not an image", text_uri, "top-left"),
      mark("jpeg", jpeg_uri, "top-left"),
      mark("blue", png_uri(4, 4, {0, 0, 255, 255}), "bottom-right"),
  });
  Rgba working = solid(100, 80, {0, 0, 0, 255});
  vx::watermark::apply_watermarks(*h.app, working);
  const auto lines = h.lines();
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_EQ(lines[0], "🖼️ Applying 5 watermark(s) to image");
  EXPECT_EQ(lines[1], "⚠️ [watermark] Failed to apply 'no comma': Invalid data URL: no comma separator");
  // The symbol is given as a byte value: '@' is 64, and it is the first character after the comma.
  EXPECT_EQ(lines[2], "⚠️ [watermark] Failed to apply 'bad base64': Base64 decode failed: Invalid symbol 64, offset 0.");
  // Only the start of the line is fixed; the size check that follows asks that some reason comes
  // after it.
  EXPECT_TRUE(lines[3].starts_with("⚠️ [watermark] Failed to apply 'not an image': Failed to load watermark image: "))
      << lines[3];
  EXPECT_GT(lines[3].size(), std::string("⚠️ [watermark] Failed to apply 'not an image': Failed to load watermark image: ").size());
  EXPECT_EQ(lines[4], applied("jpeg", 0, 0, 16, 16, "100"));
  EXPECT_EQ(lines[5], applied("blue", 84, 64, 16, 16, "100"));
  // The JPEG behind a png media type is drawn as JPEG.
  const Pixel g = at(working, 8, 8);
  EXPECT_NEAR(g[1], 200, 6);
  EXPECT_LE(g[0], 6);
  EXPECT_EQ(at(working, 90, 70), (Pixel{0, 0, 255, 255}));
}

TEST(WatermarkCompositing, NothingSelectedOrNoStoreLeavesTheCaptureAlone) {
  // Four different channel values and a low alpha make blending or swapped channels visible, and
  // the whole buffer is compared rather than single pixels.
  const Rgba before = solid(30, 20, {1, 2, 3, 4});
  {
    Harness h;  // no watermark.json
    Rgba working = before;
    vx::watermark::apply_watermarks(*h.app, working);
    EXPECT_EQ(working.pixels, before.pixels);
    EXPECT_TRUE(h.lines().empty());
  }
  {
    Harness h;
    // With no mark selected even the heading is left out, so there is no line about zero
    // watermarks.
    h.store({mark("off", png_uri(4, 4), "center", 1, 1, false)});
    Rgba working = before;
    vx::watermark::apply_watermarks(*h.app, working);
    EXPECT_EQ(working.pixels, before.pixels);
    EXPECT_TRUE(h.lines().empty());
  }
  {
    Harness h;
    h.store({mark("on", png_uri(4, 4), "center")});
    // The file and an enabled mark are in place, so the missing folder is the only thing in the
    // way. The message carries a warning sign, yet lines() still holds it to level Info.
    h.app->set_app_data_dir(std::nullopt);
    Rgba working = before;
    vx::watermark::apply_watermarks(*h.app, working);
    EXPECT_EQ(working.pixels, before.pixels);
    EXPECT_EQ(h.lines(), (std::vector<std::string>{"⚠️ [watermark] Could not resolve app data dir"}));
  }
}

// A start that would be negative becomes 0. The log gives the full size of the mark, while drawing
// stops at the capture's edges.
TEST(WatermarkCompositing, LargerThanTheCaptureStartsAtTheEdgeAndIsClipped) {
  struct Case {
    std::string position;
    double size;
    int64_t x, y;
    uint64_t tw, th;
  };
  // The base is 16, so size 10 gives 160, and 100 − 160 = −60 becomes 0. Size 1e12 would give
  // 1.6e13, which is held at the largest 32-bit value, 4294967295.
  const std::vector<Case> cases = {
      {"bottom-right", 10, 0, 0, 160, 160},
      {"center", 10, 0, 0, 160, 160},
      {"top-right", 6, 4, 0, 96, 96},  // wider than nothing: 100 − 96; taller than 80: y = 0
      {"bottom-right", 1e12, 0, 0, 4294967295u, 4294967295u},
  };
  for (const Case& c : cases) {
    Harness h;
    // Marks are drawn in list order. The second is 16 × 0.25 = 4 pixels wide and lies over the
    // first, except in the top-right case, where the large mark starts at column 4, right beside
    // it.
    h.store({mark("big", png_uri(4, 4, {0, 0, 255, 255}), c.position, c.size),
             mark("after", png_uri(4, 4, {255, 255, 0, 255}), "top-left", 0.25)});
    Rgba working = solid(100, 80, {0, 0, 0, 255});
    vx::watermark::apply_watermarks(*h.app, working);
    const auto lines = h.lines();
    ASSERT_EQ(lines.size(), 3u) << c.size;
    EXPECT_EQ(lines[1], applied("big", c.x, c.y, c.tw, c.th, "100")) << c.size;
    EXPECT_EQ(lines[2], applied("after", 0, 0, 4, 4, "100"));  // drawn over the one before
    EXPECT_EQ(at(working, 99, 79), (Pixel{0, 0, 255, 255})) << c.size;
    // Row 50 lies below the small mark, so this pixel shows the large mark's first column.
    EXPECT_EQ(at(working, static_cast<uint32_t>(c.x), 50), (Pixel{0, 0, 255, 255})) << c.size;
    EXPECT_EQ(at(working, 1, 1), (Pixel{255, 255, 0, 255})) << c.size;
  }
}

// The refusal has to rest on the declared dimensions, 20000 × 20000 × 4 bytes, as there are no
// pixels to decode.
TEST(WatermarkCompositing, APictureAboveTheMemoryLimitIsRefusedFromItsHeader) {
  // A PNG header for 20000 × 20000 RGBA (1.6 GB decoded) and no pixel data.
  auto crc32 = [](const std::string& data) {
    // The checksum PNG uses: it starts from all ones, takes the low bit first and is inverted at
    // the end.
    uint32_t crc = ~0u;
    for (unsigned char b : data) {
      crc ^= b;
      // 0 − (crc & 1) is all ones when the low bit is set and zero otherwise, so the polynomial is
      // mixed in only for a set bit, without a branch.
      for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
  };
  // PNG numbers have their high byte first: 20000 becomes 00 00 4E 20.
  auto be32 = [](uint32_t v) {
    return std::string{char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
  };
  // The length counts the data alone, while the checksum covers type and data. Both must be right,
  // or the decoder could reject the chunk before it looks at the dimensions.
  auto chunk = [&](const std::string& type, const std::string& data) {
    return be32(static_cast<uint32_t>(data.size())) + type + data + be32(crc32(type + data));
  };
  // The explicit lengths matter because the header's tail contains zero bytes, where a plain C
  // string would end. That tail means 8 bits per channel, RGBA, and no interlacing.
  const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) +
                          chunk("IHDR", be32(20000) + be32(20000) + std::string("\x08\x06\x00\x00\x00", 5)) +
                          chunk("IDAT", "");
  Harness h;
  h.store({mark("huge", "data:image/png;base64," + vx::base64::encode(png), "center")});
  Rgba working = solid(10, 10, {0, 0, 0, 255});
  vx::watermark::apply_watermarks(*h.app, working);
  const auto lines = h.lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(lines[1].starts_with("⚠️ [watermark] Failed to apply 'huge': Failed to load watermark image: "));
  // Without this check the test would also pass if the picture failed for another reason, such as
  // its missing pixel data.
  EXPECT_NE(lines[1].find("memory limit"), std::string::npos) << lines[1];
}

}  // namespace
