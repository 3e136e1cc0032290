/*
 * Checks the image functions from sniffing and the codecs through the Lanczos3 resize to drawing
 * one image over another. Inputs come from a seeded noise generator, from solid fills and from a
 * small PNG writer kept here, so the PNG decoder also meets colour types, depths and interlacing
 * that the encoder does not write. Codec tests mostly encode, decode and compare pixels, while the
 * banded PNG test also takes the file apart with zlib. Resize results are held against a slow
 * double-precision reference, and drawing results against values worked by hand. The tests share
 * no mutable state, so they can run in any order.
 */
#include "support/image.hpp"

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>
#include <string>
#include <thread>
#include <vector>

namespace {

using vx::image::Format;
using vx::image::Rgba;
using vx::image::Window;
using Bytes = std::vector<uint8_t>;

// Mostly used as 512 * kMiB, a decoding limit of 536870912 bytes that is far above what the images
// in these tests need. A failure under that limit therefore has another cause than size, except
// where a test announces a huge image on purpose.
constexpr std::size_t kMiB = 1024 * 1024;

// Fills all four channels from a linear congruential generator, so the same size and seed give the
// same pixels on each run. Alpha is random too, which means that some pixels are fully
// transparent. Tests that need opaque pixels must overwrite it.
Rgba noise(uint32_t w, uint32_t h, uint32_t seed) {
  Rgba img{w, h, Bytes(std::size_t{w} * h * 4)};
  uint32_t s = seed;
  for (auto& b : img.pixels) {
    // Unsigned arithmetic wraps, which gives the modulus of 2^32. The low bits of such a generator
    // repeat after short periods, so the pixel byte is taken from the top eight bits.
    s = s * 1664525u + 1013904223u;
    b = static_cast<uint8_t>(s >> 24);
  }
  return img;
}

// ---- A small PNG writer of our own (stored deflate blocks), for colour types and depths that
// the encoder under test never produces.

uint32_t crc32(const uint8_t* data, std::size_t n, uint32_t crc = 0) {
  // The register is inverted here and again on return. The two inversions cancel when an earlier
  // result is passed in as crc, so a checksum can be continued over several buffers.
  crc = ~crc;
  for (std::size_t i = 0; i < n; ++i) {
    crc ^= data[i];
    // Subtracting the low bit from zero gives a mask of all ones when the bit is set and zero
    // otherwise, so the polynomial is applied without a branch. The shift goes right because PNG
    // uses the bit-reflected CRC-32.
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

// Writes the most significant byte first, as PNG and the zlib trailer need: 0x01020304 becomes 1,
// 2, 3, 4.
void put32(Bytes& out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(v >> shift));
}

// The length field counts the data alone, while the CRC covers the type and the data but not the
// length. That is why the two are joined in one buffer first. The type must have at least four
// characters, since exactly four are read.
void chunk(Bytes& png, const char* type, const Bytes& data) {
  put32(png, static_cast<uint32_t>(data.size()));
  Bytes body(type, type + 4);
  body.insert(body.end(), data.begin(), data.end());
  png.insert(png.end(), body.begin(), body.end());
  put32(png, crc32(body.data(), body.size()));
}

// Wraps the bytes in a zlib stream without compressing them: two header bytes, stored blocks, then
// the Adler-32 of the raw data. The header is valid because 0x7801 is 30721, a multiple of 31.
Bytes zlib_stored(const Bytes& raw) {
  Bytes out = {0x78, 0x01};
  std::size_t pos = 0;
  // The body runs once even for empty input, because a deflate stream needs a final block: n is
  // then 0 and last is true.
  do {
    // A stored block has a 16-bit length, so longer data is split. 70000 bytes become one block of
    // 65535 and a final one of 4465.
    const std::size_t n = std::min<std::size_t>(raw.size() - pos, 65535);
    const bool last = pos + n == raw.size();
    // Bit 0 marks the final block and the two type bits above it are 0 for stored. The rest of the
    // byte is padding, as the length must start on a byte boundary.
    out.push_back(last ? 1 : 0);
    out.push_back(static_cast<uint8_t>(n));
    out.push_back(static_cast<uint8_t>(n >> 8));
    // The length is repeated as its ones' complement, low byte first like the length itself, and
    // inflate rejects the block if the two disagree.
    out.push_back(static_cast<uint8_t>(~n));
    out.push_back(static_cast<uint8_t>(~n >> 8));
    out.insert(out.end(), raw.begin() + pos, raw.begin() + pos + n);
    pos += n;
  } while (pos < raw.size());
  // Adler-32 starts with a at 1, so leading zero bytes still change b. The single byte 5 gives a =
  // 6 and b = 6, stored as 0x00060006.
  uint32_t a = 1, b = 0;
  for (uint8_t byte : raw) {
    a = (a + byte) % 65521;
    b = (b + a) % 65521;
  }
  put32(out, (b << 16) | a);
  return out;
}

// `rows` are the unfiltered scanlines, each without its filter byte.
Bytes make_png(uint32_t w, uint32_t h, uint8_t depth, uint8_t color, const std::vector<Bytes>& rows,
               const Bytes& plte = {}, const Bytes& trns = {}) {
  Bytes png = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
  Bytes ihdr;
  put32(ihdr, w);
  put32(ihdr, h);
  // After depth and colour type come the compression method, the filter method and the interlace
  // flag, all 0 here.
  ihdr.insert(ihdr.end(), {depth, color, 0, 0, 0});
  chunk(png, "IHDR", ihdr);
  // The order matters: PLTE must come before tRNS, and both before the first IDAT. Empty arguments
  // leave the chunk out, since an empty chunk would not mean the same as a missing one.
  if (!plte.empty()) chunk(png, "PLTE", plte);
  if (!trns.empty()) chunk(png, "tRNS", trns);
  Bytes raw;
  for (const Bytes& row : rows) {
    // Each scanline starts with its filter type, and 0 means the bytes follow as they are. The
    // rows are not checked against w, h or the depth, so the caller has to pack them correctly.
    raw.push_back(0);
    raw.insert(raw.end(), row.begin(), row.end());
  }
  chunk(png, "IDAT", zlib_stored(raw));
  chunk(png, "IEND", {});
  return png;
}

// The same image, RGBA 8, in Adam7 interlaced order.
Bytes make_interlaced_png(const Rgba& img) {
  Bytes png = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
  Bytes ihdr;
  put32(ihdr, img.width);
  put32(ihdr, img.height);
  // The last byte is 1 here and selects Adam7. The 8 and 6 before it are the depth and the colour
  // type RGBA.
  ihdr.insert(ihdr.end(), {8, 6, 0, 0, 1});
  chunk(png, "IHDR", ihdr);
  // First column or row and step of the seven passes. Together they visit each pixel once: a 3 × 3
  // image gets 1 pixel from the first pass, none from the second and third, then 1, 2, 2 and 3,
  // which makes 9.
  const uint32_t x0[] = {0, 4, 0, 2, 0, 1, 0}, dx[] = {8, 8, 4, 4, 2, 2, 1};
  const uint32_t y0[] = {0, 0, 4, 0, 2, 0, 1}, dy[] = {8, 8, 8, 4, 4, 2, 2};
  Bytes raw;
  for (int pass = 0; pass < 7; ++pass) {
    // When just x0 lies past the width, the row loop would still run and write filter bytes with
    // no pixels after them, and the decoder would read all later passes shifted.
    if (x0[pass] >= img.width || y0[pass] >= img.height) continue;  // an empty pass has no rows at all
    for (uint32_t y = y0[pass]; y < img.height; y += dy[pass]) {
      raw.push_back(0);
      for (uint32_t x = x0[pass]; x < img.width; x += dx[pass]) {
        const uint8_t* p = &img.pixels[(std::size_t{y} * img.width + x) * 4];
        raw.insert(raw.end(), p, p + 4);
      }
    }
  }
  chunk(png, "IDAT", zlib_stored(raw));
  chunk(png, "IEND", {});
  return png;
}

// PNG stores 16-bit samples high byte first. The tRNS colour of an RGB image uses the same form
// even when the image has 8 bits a channel.
Bytes be16(std::initializer_list<uint16_t> values) {
  Bytes out;
  for (uint16_t v : values) {
    out.push_back(static_cast<uint8_t>(v >> 8));
    out.push_back(static_cast<uint8_t>(v));
  }
  return out;
}

// A PNG needs its whole 8-byte signature and a JPEG three bytes. WebP needs twelve, of which the
// four size bytes are not compared with the real length: the case here announces 1, 2, 3, 4 and
// still counts as WebP.
TEST(ImageSniff, RecognisesFormatsFromTheLeadingBytesOnly) {
  struct Case {
    const char* name;
    Bytes bytes;
    std::optional<Format> want;
  };
  const Bytes png_sig = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
  const std::vector<Case> cases = {
      {"png signature", png_sig, Format::Png},
      {"png signature then anything", [&] { Bytes b = png_sig; b.push_back(7); return b; }(), Format::Png},
      {"png signature cut short", Bytes(png_sig.begin(), png_sig.begin() + 7), std::nullopt},
      {"png with lower-case name", {0x89, 'p', 'n', 'g', 0x0D, 0x0A, 0x1A, 0x0A}, std::nullopt},
      {"jpeg", {0xFF, 0xD8, 0xFF, 0xE0}, Format::Jpeg},
      {"jpeg marker only", {0xFF, 0xD8, 0xFF}, Format::Jpeg},
      {"jpeg without third byte", {0xFF, 0xD8}, std::nullopt},
      {"webp", {'R', 'I', 'F', 'F', 1, 2, 3, 4, 'W', 'E', 'B', 'P'}, Format::WebP},
      {"riff wave", {'R', 'I', 'F', 'F', 1, 2, 3, 4, 'W', 'A', 'V', 'E'}, std::nullopt},
      {"riff cut short", {'R', 'I', 'F', 'F', 1, 2, 3, 4, 'W', 'E', 'B'}, std::nullopt},
      {"gif", {'G', 'I', 'F', '8', '9', 'a'}, std::nullopt},
      {"bmp", {'B', 'M', 0, 0}, std::nullopt},
      {"empty", {}, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(vx::image::sniff(c.bytes), c.want) << c.name;
}

TEST(ImageCodecs, PngAndLosslessWebpRoundTripEveryPixel) {
  // Every kind of writer: stored (0), the fast levels' own (1, 3) and libpng's (9).
  for (const Rgba& img : {noise(37, 11, 1), noise(23, 1000, 7)}) {
    for (int level : {0, 1, 3, 9}) {
      SCOPED_TRACE(testing::Message() << img.width << "x" << img.height << " level " << level);
      auto png = vx::image::encode_png(img.pixels, img.width, img.height, level);
      ASSERT_TRUE(png) << png.error();
      EXPECT_EQ(vx::image::sniff(*png), Format::Png);
      auto back = vx::image::decode_png(*png, 512 * kMiB);
      ASSERT_TRUE(back) << back.error();
      EXPECT_EQ(back->width, img.width);
      EXPECT_EQ(back->height, img.height);
      EXPECT_EQ(back->pixels, img.pixels);
    }
  }
  const Rgba img = noise(37, 11, 1);
  // The general decoder has to find the format itself and must then give the same pixels as the
  // PNG decoder called directly.
  auto any = vx::image::decode(*vx::image::encode_png(img.pixels, img.width, img.height, 1), 512 * kMiB);
  ASSERT_TRUE(any);
  EXPECT_EQ(any->pixels, img.pixels);
  auto webp = vx::image::encode_webp_lossless(img.pixels, img.width, img.height);
  ASSERT_TRUE(webp) << webp.error();
  EXPECT_EQ(vx::image::sniff(*webp), Format::WebP);
  auto back = vx::image::decode(*webp, 512 * kMiB);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(back->width, 37u);
  EXPECT_EQ(back->height, 11u);
  // Lossless, but a fully transparent pixel's colour is not kept.
  for (std::size_t i = 0; i < img.pixels.size(); i += 4) {
    EXPECT_EQ(back->pixels[i + 3], img.pixels[i + 3]);
    if (img.pixels[i + 3] != 0) {
      // Three bytes are compared, the colour alone, because alpha was checked above for
      // transparent pixels as well.
      EXPECT_EQ(std::memcmp(&back->pixels[i], &img.pixels[i], 3), 0) << "pixel " << i / 4;
    }
  }
}

// The chunk types of a PNG file in order.
std::vector<std::string> chunk_types(const Bytes& png) {
  std::vector<std::string> types;
  // Starts behind the 8-byte signature. The 12 bytes are length, type and CRC, the size of a chunk
  // without data, so the type is read just where a whole empty chunk would still fit. CRCs are not
  // checked.
  for (std::size_t at = 8; at + 12 <= png.size();) {
    const uint32_t length = uint32_t{png[at]} << 24 | uint32_t{png[at + 1]} << 16 | uint32_t{png[at + 2]} << 8 | png[at + 3];
    types.emplace_back(reinterpret_cast<const char*>(&png[at + 4]), 4);
    at += 12 + std::size_t{length};
  }
  return types;
}

// The bytes are widened before the shift, because a plain uint8_t becomes a signed int and a high
// byte shifted by 24 would reach its sign bit. The caller must have four readable bytes at p.
uint32_t be32(const uint8_t* p) { return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3]; }

// What the bands' list promises a reader that decodes them in parallel: each band's deflate bytes,
// taken alone, inflate and unfilter (without the rows before it) to exactly its rows of `image`.
testing::AssertionResult bands_decode_alone(const Bytes& png, const Rgba& image) {
  // The IDAT contents are joined into one stream, as a normal reader would do, and the vxBD
  // contents are kept apart as the list that says where to cut it.
  Bytes stream, list;
  std::size_t channels = 0;
  for (std::size_t at = 8; at + 12 <= png.size();) {
    const uint32_t length = be32(&png[at]);
    const std::string type(reinterpret_cast<const char*>(&png[at + 4]), 4);
    const uint8_t* data = &png[at + 8];
    // Byte 9 of IHDR is the colour type, after 4 bytes of width, 4 of height and 1 of depth. Type
    // 2 is RGB with three channels. Anything else is taken as RGBA, so this check suits the
    // encoder's own output and not PNG in general.
    if (type == "IHDR") channels = data[9] == 2 ? 3 : 4;
    if (type == "IDAT") stream.insert(stream.end(), data, data + length);
    if (type == "vxBD") list.assign(data, data + length);
    at += 12 + std::size_t{length};
  }
  // Each entry has 8 bytes, a row count and a compressed size, so another length means a damaged
  // list.
  if (list.empty() || list.size() % 8) return testing::AssertionFailure() << "no list of bands";
  const std::size_t stride = std::size_t{image.width} * channels;
  // The first band starts at offset 2, after the zlib header. From there the bands follow one
  // another without gaps, so each offset is the sum of the sizes before it.
  std::size_t offset = 2, y = 0;
  for (std::size_t i = 0; i < list.size(); i += 8) {
    const uint32_t rows = be32(&list[i]), size = be32(&list[i + 4]);
    if (offset + size > stream.size()) return testing::AssertionFailure() << "band " << i / 8 << " runs past the data";
    // One byte more than the rows need, so that a band which inflates to too much shows up: made
    // must end exactly one below the buffer size. Ten rows with a stride of 4500 need 45010 bytes
    // and get 45011.
    Bytes raw(rows * (stride + 1) + 1);
    z_stream z{};
    // Negative window bits select raw deflate without header or checksum. The fresh state for each
    // band holds no earlier output, so a match that reaches back into the previous band makes
    // inflate fail.
    inflateInit2(&z, -15);
    z.next_in = &stream[offset];
    z.avail_in = size;
    z.next_out = raw.data();
    z.avail_out = static_cast<uInt>(raw.size());
    // A band before the last cannot carry the final block, or the joined stream would end there.
    // Z_OK is therefore as good as Z_STREAM_END, and just the negative codes count as errors.
    const int result = inflate(&z, Z_SYNC_FLUSH);
    const std::size_t made = raw.size() - z.avail_out;
    // Freed before the checks below, which can return early.
    inflateEnd(&z);
    if (result < 0 || made != raw.size() - 1) {
      return testing::AssertionFailure() << "band " << i / 8 << " inflates to " << made << " bytes";
    }
    for (uint32_t r = 0; r < rows; ++r, ++y) {
      uint8_t* row = &raw[r * (stride + 1)];
      // Filter 2 (Up) needs the row above, which the first row of a band does not have when
      // decoded alone. That row must use filter 0, and other filters are refused in any row.
      if (row[0] == 2 && r > 0) {
        // Going back stride + 1 bytes lands on the same column of the previous row, which is
        // already unfiltered because the rows are handled from the top down. The sums wrap at 256,
        // as the filter demands.
        for (std::size_t k = 1; k <= stride; ++k) row[k] += row[k - stride - 1];
      } else if (row[0] != 0) {
        return testing::AssertionFailure() << "row " << y << " has filter " << int(row[0]);
      }
      for (std::size_t x = 0; x < image.width; ++x) {
        // With three channels the image's alpha is left out of the comparison, as an RGB file does
        // not store it.
        if (std::memcmp(row + 1 + x * channels, &image.pixels[(y * image.width + x) * 4], channels) != 0) {
          return testing::AssertionFailure() << "row " << y << " differs at " << x;
        }
      }
    }
    offset += size;
  }
  // Bands that are each correct could still leave out rows at the end, so the total is checked
  // too.
  if (y != image.height) return testing::AssertionFailure() << "the bands hold " << y << " rows";
  return testing::AssertionSuccess();
}

TEST(ImageCodecs, FastLevelsWriteLargeImagesInBandsThatJoinIntoOneStream) {
  // Captures are megabytes: they are deflated in bands, each its own IDAT chunk, and the joined
  // stream must decode to every pixel whether the bands compress well or not at all.
  Rgba mixed = noise(1500, 1100, 3);
  for (uint32_t y = 0; y < mixed.height; ++y) {
    for (uint32_t x = 0; x < mixed.width; ++x) {
      // Leaves about a third of the 64 × 64 tiles as noise, in diagonal lines: along the top,
      // tiles 0, 3, 6 stay and the others get a smooth gradient. Compressible and incompressible
      // areas thus meet within one image.
      if ((x / 64 + y / 64) % 3 == 0) continue;
      uint8_t* p = &mixed.pixels[(std::size_t{y} * mixed.width + x) * 4];
      p[0] = uint8_t(x / 8), p[1] = uint8_t(y / 8), p[2] = 200, p[3] = 255;
    }
  }
  // The fill also sets alpha to 0x5a, so this image is not opaque and must be written as RGBA.
  Rgba flat{1500, 1100, Bytes(std::size_t{1500} * 1100 * 4, 0x5a)};
  struct Case {
    const char* name;
    Rgba image;
  };
  Rgba opaque = noise(1500, 1100, 5);
  // Every fourth byte from index 3 is alpha. The colours stay noise, so the RGB path is tested
  // with data that hardly compresses.
  for (std::size_t i = 3; i < opaque.pixels.size(); i += 4) opaque.pixels[i] = 0xff;
  for (const Case& c : {Case{"noise", noise(1500, 1100, 9)}, Case{"flat", flat}, Case{"mixed", mixed},
                        Case{"one row", noise(700000, 1, 4)}, Case{"opaque, as captures are", opaque}}) {
    for (int level : {1, 3}) {
      SCOPED_TRACE(testing::Message() << c.name << " level " << level);
      auto png = vx::image::encode_png(c.image.pixels, c.image.width, c.image.height, level);
      ASSERT_TRUE(png) << png.error();
      auto back = vx::image::decode_png(*png, 512 * kMiB);
      ASSERT_TRUE(back) << back.error();
      EXPECT_EQ(back->width, c.image.width);
      EXPECT_EQ(back->height, c.image.height);
      EXPECT_TRUE(back->pixels == c.image.pixels);
      const auto types = chunk_types(*png);
      ASSERT_GE(types.size(), 5u);
      EXPECT_EQ(types.front(), "IHDR");
      EXPECT_EQ(types.back(), "IEND");
      EXPECT_EQ(types[types.size() - 2], "vxBD");
      bool all_opaque = true;
      for (std::size_t i = 3; i < c.image.pixels.size(); i += 4) all_opaque = all_opaque && c.image.pixels[i] == 0xff;
      // Offset 25 is the colour type: 8 bytes of signature, 8 of chunk length and type, then 9
      // into IHDR.
      EXPECT_EQ((*png)[25], all_opaque ? 2 : 6) << "colour type: RGB exactly when every pixel is opaque";
      EXPECT_TRUE(bands_decode_alone(*png, c.image));
      // The zlib header, the bands, the checksum: more than one band where there are threads.
      const auto idat = static_cast<std::size_t>(std::count(types.begin(), types.end(), "IDAT"));
      // Apart from IHDR, vxBD and IEND, each chunk must be an IDAT.
      EXPECT_EQ(idat, types.size() - 3);
      if (std::thread::hardware_concurrency() > 1 && c.image.height > 1) {
        // A single band would give exactly three IDAT chunks, so more than three proves a split.
        // The one-row image is exempt because bands consist of whole rows.
        EXPECT_GT(idat, 3u);
      }
      if (std::string(c.name) == "flat") {
        // The flat image has 6600000 bytes of pixels, so its file must stay below 66000 even
        // though the bands are compressed separately.
        EXPECT_LT(png->size(), c.image.pixels.size() / 100);
      }
    }
  }
}

// RIFF sizes are stored low byte first, the reverse of PNG.
uint32_t le32(const Bytes& b, std::size_t at) {
  return uint32_t{b[at]} | uint32_t{b[at + 1]} << 8 | uint32_t{b[at + 2]} << 16 | uint32_t{b[at + 3]} << 24;
}

TEST(ImageCodecs, OpaqueWebpIsOneLosslessChunkThatDecodesToTheSamePixels) {
  // Noise, a flat picture (where the fast method's transforms collapse to almost nothing) and a
  // desktop-like mix of flat areas and detail, at sizes with odd widths and single rows.
  struct Case {
    const char* name;
    uint32_t width, height;
    bool flat;
  };
  const Case cases[] = {{"one pixel", 1, 1, false}, {"noise, odd width", 37, 11, false},
                        {"one row", 301, 1, false},  {"flat", 64, 48, true},
                        {"desktop-like", 640, 360, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes rgb(std::size_t{c.width} * c.height * 3);
    // The same pixels with a fourth byte that must not matter (a capture's alpha, or padding).
    Bytes rgbx(std::size_t{c.width} * c.height * 4);
    const Rgba detail = noise(c.width, c.height, 9);
    for (std::size_t p = 0; p < std::size_t{c.width} * c.height; ++p) {
      // For the 640-pixel width, columns 0 to 319 are flat and the rest is noise. The 301-pixel
      // row is split in the same way, at column 150.
      const bool band = c.width > 100 && (p % c.width) < c.width / 2;  // a flat half, like a window background
      // The flat colour is 40, 110, 180, with different channels so that a swapped order would be
      // noticed.
      for (int k = 0; k < 3; ++k) rgb[p * 3 + k] = c.flat || band ? uint8_t(40 + 70 * k) : detail.pixels[p * 4 + k];
      std::memcpy(&rgbx[p * 4], &rgb[p * 3], 3);
      // The fourth byte changes from pixel to pixel and wraps at 256. If the encoder used it, the
      // decoded alpha would not be 255 throughout.
      rgbx[p * 4 + 3] = uint8_t(p * 7);
    }
    auto webp = vx::image::encode_webp_lossless_rgbx(rgbx, c.width, c.height);
    ASSERT_TRUE(webp) << webp.error();
    const Bytes& f = *webp;
    // Twelve bytes of RIFF header, eight of chunk header and the signature byte read below.
    ASSERT_GE(f.size(), 21u);
    EXPECT_EQ(std::string(f.begin(), f.begin() + 4), "RIFF");
    // The RIFF size leaves out its own field and the tag before it, 8 bytes together.
    EXPECT_EQ(le32(f, 4), f.size() - 8);
    EXPECT_EQ(std::string(f.begin() + 8, f.begin() + 16), "WEBPVP8L");
    // The one chunk fills the file (a chunk of odd size gets a pad byte).
    const uint32_t chunk = le32(f, 16);
    // The stored size does not count the pad byte: a chunk of 45 bytes makes a file of 20 + 45 + 1
    // = 66.
    EXPECT_EQ(20 + chunk + (chunk & 1), f.size());
    EXPECT_EQ(f[20], 0x2f) << "VP8L signature";
    auto back = vx::image::decode(f, 512 * kMiB);
    ASSERT_TRUE(back) << back.error();
    ASSERT_EQ(back->width, c.width);
    ASSERT_EQ(back->height, c.height);
    // Counted and compared once, since a broken encoder could otherwise report each of the 230400
    // pixels of the largest case.
    std::size_t wrong = 0;
    for (std::size_t p = 0; p < rgb.size() / 3; ++p) {
      wrong += std::memcmp(&back->pixels[p * 4], &rgb[p * 3], 3) != 0 || back->pixels[p * 4 + 3] != 255;
    }
    EXPECT_EQ(wrong, 0u);
  }
}

TEST(ImageCodecs, JpegDropsAlphaAndKeepsTheColour) {
  // Flat colour blocks survive q75 closely; the alpha (0 here) must not darken them.
  Rgba img{16, 16, Bytes(16 * 16 * 4)};
  for (uint32_t y = 0; y < 16; ++y) {
    for (uint32_t x = 0; x < 16; ++x) {
      uint8_t* p = &img.pixels[(y * 16 + x) * 4];
      p[0] = 200, p[1] = 40, p[2] = 90, p[3] = 0;
    }
  }
  auto jpeg = vx::image::encode_jpeg(img.pixels, 16, 16, 75);
  ASSERT_TRUE(jpeg) << jpeg.error();
  EXPECT_EQ(vx::image::sniff(*jpeg), Format::Jpeg);
  auto back = vx::image::decode(*jpeg, 512 * kMiB);
  ASSERT_TRUE(back) << back.error();
  ASSERT_EQ(back->pixels.size(), img.pixels.size());
  for (std::size_t i = 0; i < back->pixels.size(); i += 4) {
    // JPEG is lossy, so red may come back as anything from 196 to 204. Alpha is compared exactly,
    // because the format has none and the decoder fills in 255.
    EXPECT_NEAR(back->pixels[i], 200, 4);
    EXPECT_NEAR(back->pixels[i + 1], 40, 4);
    EXPECT_NEAR(back->pixels[i + 2], 90, 4);
    EXPECT_EQ(back->pixels[i + 3], 255);
  }
  // Only PNG is taken by the PNG decoder.
  EXPECT_FALSE(vx::image::decode_png(*jpeg, 512 * kMiB));
}

TEST(ImageCodecs, EncodersRefuseABufferThatDoesNotMatchTheSize) {
  // 63 bytes, one less than 4 × 4 RGBA needs.
  const Bytes short_buffer(4 * 4 * 4 - 1);
  const Bytes empty;
  EXPECT_FALSE(vx::image::encode_png(short_buffer, 4, 4, 1));
  EXPECT_FALSE(vx::image::encode_jpeg(short_buffer, 4, 4, 75));
  EXPECT_FALSE(vx::image::encode_webp_lossless(short_buffer, 4, 4));
  // An empty buffer does match a size of 0 × 0, so here it is the size itself that must be
  // refused.
  EXPECT_FALSE(vx::image::encode_png(empty, 0, 0, 1));
  EXPECT_FALSE(vx::image::encode_webp_lossless_rgbx(empty, 0, 0));
  // The buffer fits the size, but lossless WebP stores each dimension in 14 bits and ends at
  // 16384.
  EXPECT_FALSE(vx::image::encode_webp_lossless_rgbx(Bytes(20000 * 4), 20000, 1));
  // 48 bytes would fit RGB, but this encoder takes four bytes a pixel. The next call shows that a
  // buffer one pixel too long is refused as well.
  EXPECT_FALSE(vx::image::encode_webp_lossless_rgbx(Bytes(4 * 4 * 3), 4, 4));
  EXPECT_FALSE(vx::image::encode_webp_lossless_rgbx(Bytes(4 * 4 * 4 + 4), 4, 4));
}

TEST(ImageDecode, ColourTypesBecomeRgbaAndSixteenBitsScaleWithRounding) {
  struct Case {
    const char* name;
    Bytes png;
    Bytes want;  // RGBA
  };
  // The 1-bit row is read from the high bit, so 101 gives white, black, white. A palette's tRNS
  // may be shorter than the palette: index 2 has no entry and stays opaque. For RGB, tRNS names
  // one colour, and pixels equal to it get alpha 0. In the RGB 16 case 385 gives 513 / 257 = 1 and
  // 386 gives 514 / 257 = 2, the two sides of a rounding step.
  const std::vector<Case> cases = {
      // (v + 128) / 257: 65535 → 255, 129 → 1, 128 → 0, 32768 → 128, 32767 → 127.
      {"grey 16", make_png(5, 1, 16, 0, {be16({65535, 129, 128, 32768, 32767})}),
       {255, 255, 255, 255, 1, 1, 1, 255, 0, 0, 0, 255, 128, 128, 128, 255, 127, 127, 127, 255}},
      {"rgba 16", make_png(1, 1, 16, 6, {be16({65535, 129, 128, 384})}), {255, 1, 0, 1}},
      {"rgb 16", make_png(1, 1, 16, 2, {be16({385, 386, 0})}), {1, 2, 0, 255}},
      {"grey 8", make_png(2, 1, 8, 0, {{7, 250}}), {7, 7, 7, 255, 250, 250, 250, 255}},
      {"grey 1", make_png(3, 1, 1, 0, {{0b10100000}}), {255, 255, 255, 255, 0, 0, 0, 255, 255, 255, 255, 255}},
      {"grey+alpha 8", make_png(1, 1, 8, 4, {{9, 77}}), {9, 9, 9, 77}},
      {"rgb 8", make_png(2, 1, 8, 2, {{1, 2, 3, 4, 5, 6}}), {1, 2, 3, 255, 4, 5, 6, 255}},
      {"palette", make_png(2, 1, 8, 3, {{1, 0}}, {10, 20, 30, 40, 50, 60}), {40, 50, 60, 255, 10, 20, 30, 255}},
      {"palette with tRNS", make_png(3, 1, 8, 3, {{0, 1, 2}}, {10, 20, 30, 40, 50, 60, 70, 80, 90}, {0, 128}),
       {10, 20, 30, 0, 40, 50, 60, 128, 70, 80, 90, 255}},
      {"rgb with tRNS colour", make_png(2, 1, 8, 2, {{1, 2, 3, 4, 5, 6}}, {}, be16({4, 5, 6})),
       {1, 2, 3, 255, 4, 5, 6, 0}},
  };
  for (const Case& c : cases) {
    auto img = vx::image::decode_png(c.png, 512 * kMiB);
    ASSERT_TRUE(img) << c.name << ": " << img.error();
    EXPECT_EQ(img->pixels, c.want) << c.name;
    auto any = vx::image::decode(c.png, 512 * kMiB);
    ASSERT_TRUE(any) << c.name;
    EXPECT_EQ(any->pixels, c.want) << c.name;
  }
}

TEST(ImageDecode, InterlacedPassesFillTheWholeImage) {
  // At 3 × 3 the second and third passes are empty, at 17 × 2 the third and fifth, and at 9 × 11
  // all seven hold pixels.
  for (auto [w, h] : {std::pair{3u, 3u}, std::pair{9u, 11u}, std::pair{17u, 2u}}) {
    const Rgba img = noise(w, h, w * h);
    auto back = vx::image::decode_png(make_interlaced_png(img), 512 * kMiB);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(back->pixels, img.pixels) << w << "x" << h;
  }
}

TEST(ImageDecode, MemoryLimitIsCheckedFromTheHeaderBeforeThePixels) {
  // 3 × 2 RGBA needs 24 bytes; at 16 bits a channel it is decoded at 48 first.
  const Rgba img = noise(3, 2, 5);
  const Bytes png8 = *vx::image::encode_png(img.pixels, 3, 2, 6);
  // The limit is inclusive: exactly 24 bytes pass and one byte less is refused.
  EXPECT_TRUE(vx::image::decode_png(png8, 24));
  auto refused = vx::image::decode_png(png8, 23);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("memory limit"), std::string::npos) << refused.error();

  // A row is 3 pixels × 4 channels × 2 bytes = 24 bytes. The result would fit in 24 bytes
  // altogether, but the limit applies to the 48 needed on the way.
  const Bytes png16 = make_png(3, 2, 16, 6, {Bytes(24, 1), Bytes(24, 2)});
  EXPECT_TRUE(vx::image::decode_png(png16, 48));
  EXPECT_FALSE(vx::image::decode_png(png16, 47));

  // A header announcing 100000 × 100000 with no pixel data at all: refused for its size, not
  // for the missing data, and without trying to hold it. Width and height have no limit of
  // their own, so 2000000 × 1 passes the header and fails on the data instead.
  auto header_only = [](uint32_t w, uint32_t h) {
    Bytes png = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
    Bytes ihdr;
    put32(ihdr, w);
    put32(ihdr, h);
    ihdr.insert(ihdr.end(), {8, 6, 0, 0, 0});
    chunk(png, "IHDR", ihdr);
    chunk(png, "IDAT", {});
    return png;
  };
  // The pixels would take 40000000000 bytes. That is also more than 32 bits can hold, so a size
  // computed in 32 bits would wrap and might slip under the limit.
  auto huge = vx::image::decode_png(header_only(100000, 100000), 512 * kMiB);
  ASSERT_FALSE(huge);
  EXPECT_NE(huge.error().find("memory limit"), std::string::npos) << huge.error();
  auto wide = vx::image::decode_png(header_only(2000000, 1), 512 * kMiB);
  ASSERT_FALSE(wide);
  // Here the search must find nothing: 2000000 × 1 needs 8000000 bytes, well within the limit, so
  // the failure has to be about something else.
  EXPECT_EQ(wide.error().find("memory limit"), std::string::npos) << wide.error();

  // The other decoders keep the same limit.
  const Bytes jpeg = *vx::image::encode_jpeg(img.pixels, 3, 2, 75);
  EXPECT_TRUE(vx::image::decode(jpeg, 24));
  EXPECT_FALSE(vx::image::decode(jpeg, 23));
  const Bytes webp = *vx::image::encode_webp_lossless(img.pixels, 3, 2);
  EXPECT_TRUE(vx::image::decode(webp, 24));
  EXPECT_FALSE(vx::image::decode(webp, 23));
}

TEST(ImageDecode, BrokenOrUnknownDataFails) {
  const Rgba img = noise(8, 8, 2);
  Bytes png = *vx::image::encode_png(img.pixels, 8, 8, 6);
  const Bytes cut(png.begin(), png.begin() + static_cast<long>(png.size() / 2));
  EXPECT_FALSE(vx::image::decode_png(cut, 512 * kMiB));
  // Byte 40 is the last letter of the second chunk's type: 8 bytes of signature, 25 of IHDR, 4 of
  // length, then the type at 37 to 40. The CRC covers the type as well as the data.
  png[40] ^= 0xFF;  // inside a chunk: its CRC no longer matches
  EXPECT_FALSE(vx::image::decode_png(png, 512 * kMiB));
  // This and the WebP header below are long enough to be recognised by sniff, so the failure has
  // to come from the decoder behind it. The text and the empty input already fail at recognition.
  const Bytes jpeg_head = {0xFF, 0xD8, 0xFF, 0xE0, 0, 16};
  EXPECT_FALSE(vx::image::decode(jpeg_head, 512 * kMiB));
  const Bytes webp_head = {'R', 'I', 'F', 'F', 4, 0, 0, 0, 'W', 'E', 'B', 'P'};
  EXPECT_FALSE(vx::image::decode(webp_head, 512 * kMiB));
  const Bytes text = {'h', 'e', 'l', 'l', 'o'};
  EXPECT_FALSE(vx::image::decode(text, 512 * kMiB));
  EXPECT_FALSE(vx::image::decode({}, 512 * kMiB));
}

// ---- Lanczos3 ----------------------------------------------------------------------------

double ref_kernel(double x) {
  // The window sinc(x / 3) reaches zero at 3, so cutting the kernel there leaves no step.
  if (std::fabs(x) >= 3) return 0;
  // The value at 0 is the limit of sin(πv) / (πv), which would otherwise be 0 / 0.
  auto sinc = [](double v) { return v == 0 ? 1.0 : std::sin(std::numbers::pi * v) / (std::numbers::pi * v); };
  return sinc(x) * sinc(x / 3);
}

// Normalised weights of output coordinate i for every source sample (zero outside the reach).
std::vector<double> ref_weights(uint32_t source, uint32_t target, uint64_t i) {
  const double s = double(source) / double(target);
  // When shrinking, the kernel is stretched by the ratio so that it averages all the source pixels
  // under it. When enlarging, it keeps its own width. For 16 → 5, s is 3.2 and the kernel reaches
  // 9.6 source pixels to each side.
  const double scale = std::max(s, 1.0);
  // Positions are measured at pixel centres, hence the halves. Output 0 of 16 → 5 is centred at
  // 1.6, between the centres of source pixels 1 (1.5) and 2 (2.5).
  const double centre = (double(i) + 0.5) * s;
  std::vector<double> w(source, 0.0);
  double sum = 0;
  for (uint32_t j = 0; j < source; ++j) {
    // A coarse skip with one pixel to spare. The exact cut is made by ref_kernel, which returns 0
    // from 3 on.
    if (std::fabs(j + 0.5 - centre) > 3 * scale + 1) continue;
    w[j] = ref_kernel((j + 0.5 - centre) / scale);
    sum += w[j];
  }
  // Near the border part of the kernel falls outside the image and those samples are missing.
  // Dividing by the sum makes the remaining weights add up to 1, so brightness is kept there.
  for (double& v : w) v /= sum;
  return w;
}

// The resampled pixel written as the plain double sum over the source.
std::array<double, 4> ref_pixel(const Rgba& src, uint32_t tw, uint32_t th, uint64_t x, uint64_t y) {
  // The filter is separable: the weight of a source pixel is its column weight times its row
  // weight, so one list for each axis is enough.
  const auto wx = ref_weights(src.width, tw, x);
  const auto wy = ref_weights(src.height, th, y);
  std::array<double, 4> acc{};
  for (uint32_t sy = 0; sy < src.height; ++sy) {
    for (uint32_t sx = 0; sx < src.width; ++sx) {
      for (int c = 0; c < 4; ++c) acc[c] += wy[sy] * wx[sx] * src.pixels[(sy * src.width + sx) * 4 + c];
    }
  }
  // Clamped and rounded once at the very end. Negative kernel lobes can push a sum outside 0 to
  // 255, and nothing is rounded between the two axes.
  for (double& v : acc) v = std::round(std::clamp(v, 0.0, 255.0));
  return acc;
}

TEST(ImageResize, MatchesAPlainDoublePrecisionComputation) {
  struct Case {
    uint32_t sw, sh, tw, th;
  };
  const std::vector<Case> cases = {
      {16, 12, 5, 4},  {16, 12, 40, 29}, {9, 9, 9, 3},   {7, 5, 23, 5},
      {3, 2, 11, 13},  {30, 8, 7, 31},   {1, 6, 4, 2},   {64, 1, 10, 1},
  };
  for (const Case& c : cases) {
    const Rgba src = noise(c.sw, c.sh, c.sw * 31 + c.th);
    const Rgba out = vx::image::resize_lanczos3(src, c.tw, c.th, Window{0, 0, c.tw, c.th});
    ASSERT_EQ(out.width, c.tw);
    ASSERT_EQ(out.height, c.th);
    ASSERT_EQ(out.pixels.size(), std::size_t{c.tw} * c.th * 4);
    std::size_t exact = 0;
    for (uint32_t y = 0; y < c.th; ++y) {
      for (uint32_t x = 0; x < c.tw; ++x) {
        const auto want = ref_pixel(src, c.tw, c.th, x, y);
        for (int ch = 0; ch < 4; ++ch) {
          const int got = out.pixels[(y * c.tw + x) * 4 + ch];
          // Single-precision sums may land on the other side of a .5 now and then.
          EXPECT_NEAR(got, want[ch], 1) << c.sw << "x" << c.sh << "->" << c.tw << "x" << c.th << " at " << x << ","
                                        << y;
          exact += got == want[ch];
        }
      }
    }
    // At least 97 percent of the channel values must match exactly, so a steady bias of one does
    // not pass. For 5 × 4 there are 80 values, and 78 of them have to be equal.
    EXPECT_GE(exact * 100, std::size_t{c.tw} * c.th * 4 * 97) << c.sw << "x" << c.sh << "->" << c.tw << "x" << c.th;
  }
}

TEST(ImageResize, HandComputedCases) {
  // Two samples halved: centre 1.0, both at distance 0.25 after scaling by 2, equal weights;
  // 15.5 rounds away from zero.
  const Rgba pair{2, 1, {10, 0, 255, 255, 21, 3, 0, 255}};
  const Rgba half = vx::image::resize_lanczos3(pair, 1, 1, Window{0, 0, 1, 1});
  EXPECT_EQ(half.pixels, (Bytes{16, 2, 128, 255}));  // 1.5 → 2, 127.5 → 128

  // One pixel stays that pixel at any size: the weights are normalised.
  const Rgba dot{1, 1, {9, 99, 199, 42}};
  const Rgba grown = vx::image::resize_lanczos3(dot, 5, 3, Window{0, 0, 5, 3});
  for (std::size_t i = 0; i < grown.pixels.size(); i += 4) {
    EXPECT_EQ(Bytes(grown.pixels.begin() + long(i), grown.pixels.begin() + long(i) + 4), (Bytes{9, 99, 199, 42}));
  }

  // A hard edge rings past 0 and 255 and is clamped there.
  Rgba edge{8, 1, Bytes(8 * 4, 0)};
  // Just red gets the edge, between columns 3 and 4. The other channels stay 0.
  for (int x = 4; x < 8; ++x) edge.pixels[x * 4] = 255;
  const Rgba ringing = vx::image::resize_lanczos3(edge, 32, 1, Window{0, 0, 32, 1});
  bool saw_zero = false, saw_full = false;
  for (uint32_t x = 0; x < 32; ++x) {
    const auto want = ref_pixel(edge, 32, 1, x, 0);
    EXPECT_NEAR(ringing.pixels[x * 4], want[0], 1) << x;
    saw_zero |= ringing.pixels[x * 4] == 0;
    saw_full |= ringing.pixels[x * 4] == 255;
  }
  EXPECT_TRUE(saw_zero && saw_full);

  // The own size gives the source back untouched, also for a window.
  const Rgba src = noise(6, 4, 3);
  // At equal sizes the samples lie whole pixels apart, where the kernel is 1 at distance 0 and 0
  // elsewhere.
  EXPECT_EQ(vx::image::resize_lanczos3(src, 6, 4, Window{0, 0, 6, 4}).pixels, src.pixels);
  const Rgba part = vx::image::resize_lanczos3(src, 6, 4, Window{2, 1, 3, 2});
  ASSERT_EQ(part.width, 3u);
  ASSERT_EQ(part.height, 2u);
  for (uint32_t y = 0; y < 2; ++y) {
    // Row y of the window starts at column 2 of source row y + 1. The 12 bytes are its three
    // pixels.
    EXPECT_EQ(std::memcmp(&part.pixels[y * 3 * 4], &src.pixels[((y + 1) * 6 + 2) * 4], 12), 0);
  }
}

// Pixels must not depend on the window they are computed for. The windows include one ending
// exactly at the far corner (17 + 36 = 53, 23 + 18 = 41), the single last pixel, and some on
// shrunken images, where the kernel reaches far outside the window.
TEST(ImageResize, AWindowEqualsTheSamePixelsOfTheWholeResize) {
  struct Case {
    uint32_t sw, sh, tw, th;
    Window window;
  };
  const std::vector<Case> cases = {
      {20, 14, 53, 41, {0, 0, 10, 10}},  {20, 14, 53, 41, {17, 23, 36, 18}}, {20, 14, 53, 41, {52, 40, 1, 1}},
      {40, 30, 9, 7, {3, 2, 5, 4}},      {5, 50, 31, 12, {0, 11, 31, 1}},    {13, 13, 13, 7, {4, 0, 9, 7}},
  };
  for (const Case& c : cases) {
    const Rgba src = noise(c.sw, c.sh, c.tw + 7 * c.window.x);
    const Rgba full = vx::image::resize_lanczos3(src, c.tw, c.th, Window{0, 0, c.tw, c.th});
    const Rgba part = vx::image::resize_lanczos3(src, c.tw, c.th, c.window);
    ASSERT_EQ(part.width, c.window.width);
    ASSERT_EQ(part.height, c.window.height);
    for (uint32_t y = 0; y < c.window.height; ++y) {
      const uint8_t* want = &full.pixels[((c.window.y + y) * std::size_t{c.tw} + c.window.x) * 4];
      EXPECT_EQ(std::memcmp(&part.pixels[y * std::size_t{c.window.width} * 4], want, c.window.width * 4), 0)
          << "row " << y << " of window at " << c.window.x << "," << c.window.y;
    }
  }
}

TEST(ImageResize, AHugeTargetCostsOnlyItsWindow) {
  const Rgba src = noise(3, 2, 9);
  // The largest 32-bit size. The whole target could not be held in memory, so this works just when
  // storage follows the window.
  constexpr uint32_t kMax = 4294967295u;
  const Rgba corner = vx::image::resize_lanczos3(src, kMax, kMax, Window{0, 0, 64, 48});
  ASSERT_EQ(corner.width, 64u);
  ASSERT_EQ(corner.height, 48u);
  // One output pixel covers about a billionth of a source pixel here, so the whole 64 × 48 corner
  // has practically the same value as pixel 0, 0.
  const auto want = ref_pixel(src, kMax, kMax, 0, 0);
  for (std::size_t i = 0; i < corner.pixels.size(); i += 4) {
    for (int ch = 0; ch < 4; ++ch) ASSERT_NEAR(corner.pixels[i + ch], want[ch], 1) << i / 4;
  }
  // The window ends exactly at kMax, so one coordinate step past it no longer fits in 32 bits if
  // computed carelessly. Here just the size of the result is checked.
  const Rgba far = vx::image::resize_lanczos3(src, kMax, kMax, Window{kMax - 8, kMax - 8, 8, 8});
  ASSERT_EQ(far.pixels.size(), 8u * 8 * 4);
  // A window reaching past the target is cut at its edge.
  const Rgba cut = vx::image::resize_lanczos3(src, 10, 10, Window{8, 9, 5, 5});
  // Starting at 8, 9 in a 10 × 10 target, columns 8 and 9 and row 9 are left.
  EXPECT_EQ(cut.width, 2u);
  EXPECT_EQ(cut.height, 1u);
}

// ---- Drawing -----------------------------------------------------------------------------

Rgba solid(uint32_t w, uint32_t h, std::array<uint8_t, 4> px) {
  Rgba img{w, h, {}};
  for (std::size_t i = 0; i < std::size_t{w} * h; ++i) img.pixels.insert(img.pixels.end(), px.begin(), px.end());
  return img;
}

TEST(ImageDraw, SourceOverBlendsByHand) {
  struct Case {
    const char* name;
    std::array<uint8_t, 4> below, over, want;
  };
  // Worked with af, ab = alpha / 255; ao = ab + af − ab·af; c = 255·(cf·af + cb·ab·(1 − af)) / ao;
  // a = 255·ao; every result truncated.
  const std::vector<Case> cases = {
      {"transparent leaves it", {1, 2, 3, 4}, {200, 100, 50, 0}, {1, 2, 3, 4}},
      {"opaque replaces it", {1, 2, 3, 4}, {200, 100, 50, 255}, {200, 100, 50, 255}},
      {"opaque replaces a transparent one", {9, 9, 9, 0}, {7, 8, 9, 255}, {7, 8, 9, 255}},
      // af = 128/255 over an opaque pixel: 100.39, 75.09, 127.0 exactly.
      {"half over opaque", {0, 50, 255, 255}, {200, 100, 0, 128}, {100, 75, 127, 255}},
      // af = 64/255, ab = 128/255: ao = 0.62696 → 159.87; R 102.08; B 152.92.
      {"quarter over half", {0, 0, 255, 128}, {255, 0, 0, 64}, {102, 0, 152, 159}},
      // Over nothing, the watermark's own colour and alpha.
      {"partial over transparent", {200, 200, 200, 0}, {10, 20, 30, 100}, {10, 20, 30, 100}},
      // af = ab = 1/255: ao = 0.0078278, a = 1.996 → 1; R = 255·(1·af)/ao = 127.75 → 127;
      // G = 255·(1·ab·(1 − af))/ao = 127.25 → 127.
      {"faint over faint", {0, 255, 0, 1}, {255, 0, 0, 1}, {127, 127, 0, 1}},
  };
  for (const Case& c : cases) {
    Rgba target = solid(1, 1, c.below);
    // The target is changed in place. With one pixel at offset 0, 0 the result is the blend alone,
    // without any clipping.
    vx::image::draw_over(target, solid(1, 1, c.over), 0, 0);
    EXPECT_EQ(target.pixels, Bytes(c.want.begin(), c.want.end())) << c.name;
  }
}

TEST(ImageDraw, ClipsAtEveryEdge) {
  struct Case {
    const char* name;
    // Signed, because the source may start left of or above the target.
    int64_t x, y;
    std::vector<std::pair<uint32_t, uint32_t>> covered;  // target pixels the 2×2 source reaches
  };
  const std::vector<Case> cases = {
      {"inside", 1, 1, {{1, 1}, {2, 1}, {1, 2}, {2, 2}}},
      {"top-left outside", -1, -1, {{0, 0}}},
      {"bottom-right outside", 3, 2, {{3, 2}}},
      {"left only", -1, 0, {{0, 0}, {0, 1}}},
      {"far outside", 10, -10, {}},
      {"far negative", -2, -2, {}},
  };
  for (const Case& c : cases) {
    // Opaque white over opaque black makes coverage visible in the red channel alone: 255 where
    // the source was drawn and 0 elsewhere. All 12 pixels are checked, so a write that wrapped
    // into a neighbouring row is noticed too.
    Rgba target = solid(4, 3, {0, 0, 0, 255});
    vx::image::draw_over(target, solid(2, 2, {255, 255, 255, 255}), c.x, c.y);
    for (uint32_t y = 0; y < 3; ++y) {
      for (uint32_t x = 0; x < 4; ++x) {
        const bool want = std::find(c.covered.begin(), c.covered.end(), std::pair{x, y}) != c.covered.end();
        EXPECT_EQ(target.pixels[(y * 4 + x) * 4], want ? 255 : 0) << c.name << " at " << x << "," << y;
      }
    }
  }
}

}  // namespace
