#pragma once
// Image buffers in memory: RGBA 8 bits a channel, non-premultiplied, rows from the top without
// padding. Decoding (format from the leading bytes), encoding, Lanczos3 resampling and source-over
// drawing, as the screenshot delivery and the watermarks need them.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "support/result.hpp"

namespace vx::image {

struct Rgba {
  uint32_t width = 0;
  uint32_t height = 0;
  std::vector<uint8_t> pixels;  // width × height × 4
};

enum class Format { Png, Jpeg, WebP };

// The format the leading bytes announce; none for anything else.
std::optional<Format> sniff(std::span<const uint8_t> bytes);

// Refuses, before decoding the pixels, an image whose decoded size would pass `memory_limit` bytes.
// 16-bit channels become 8-bit as (v + 128) / 257; grey, palette and RGB gain an opaque alpha.
Result<Rgba> decode_png(std::span<const uint8_t> bytes, std::size_t memory_limit);
// PNG, JPEG or WebP, recognised from the leading bytes.
Result<Rgba> decode(std::span<const uint8_t> bytes, std::size_t memory_limit);

// `level` is zlib's 0-9; 1 to 3 take the fastest encoder (a level-1 deflate over every thread).
Result<std::vector<uint8_t>> encode_png(std::span<const uint8_t> rgba, uint32_t width, uint32_t height, int level);
// Alpha is dropped.
Result<std::vector<uint8_t>> encode_jpeg(std::span<const uint8_t> rgba, uint32_t width, uint32_t height,
                                         int quality);
Result<std::vector<uint8_t>> encode_webp_lossless(std::span<const uint8_t> rgba, uint32_t width, uint32_t height);
// R, G, B, X rows (RGBA with the alpha ignored: the picture is opaque) as lossless WebP with the
// fastest method (about 20 times quicker than the others on a desktop picture): a RIFF "WEBP" file
// of one "VP8L" chunk, no extended header.
Result<std::vector<uint8_t>> encode_webp_lossless_rgbx(std::span<const uint8_t> rgbx, uint32_t width,
                                                      uint32_t height);

// A rectangle of an image, in its pixels.
struct Window {
  uint32_t x = 0;
  uint32_t y = 0;
  uint32_t width = 0;
  uint32_t height = 0;
};

// The pixels inside `window` of `source` resampled to target_width × target_height with a Lanczos3
// filter (separable: vertically into floats, then horizontally; weights normalised; channels clamped
// and rounded). Only the window is computed, so a huge target costs what lands in the window. The
// source unchanged when the target is its own size.
Rgba resize_lanczos3(const Rgba& source, uint32_t target_width, uint32_t target_height, Window window);

// Draws `source` onto `target` with its top-left corner at (x, y), clipped, source-over on
// non-premultiplied values, each result truncated.
void draw_over(Rgba& target, const Rgba& source, int64_t x, int64_t y);

}  // namespace vx::image
