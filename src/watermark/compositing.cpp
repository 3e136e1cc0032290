/*
 * Draws the enabled watermarks from watermark.json onto a capture, changing its pixels in place.
 * apply_watermarks selects the records and derives one base length from the capture; then, record
 * by record, picture_of supplies the decoded picture and draw_one places, scales, fades and blends
 * it. Decoded pictures survive between calls in one process-wide cache. Its mutex is held over the
 * whole drawing loop, so captures stamped at the same time wait for each other.
 */
#include "watermark/compositing.hpp"

#include <algorithm>
#include <cmath>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "support/base64.hpp"
#include "support/log.hpp"
#include "support/result.hpp"
#include "support/text.hpp"
#include "watermark/local_store.hpp"

namespace vx::watermark {
namespace {

constexpr std::string_view kLogTarget = "vexamora_lib::watermark";
constexpr std::string_view kDataImagePrefix = "data:image/";

// The watermark's side follows the capture's smaller side; larger screens get a smaller share.
double base_size(uint32_t width, uint32_t height) {
  const double m = std::min(width, height);
  // The limits are exclusive: a side of exactly 1200 still takes 0.15 and gives 180. A 1920x1080
  // capture gives 1080 * 0.15 = 162, a 2560x1440 one 1440 * 0.1 = 144.
  const double k = m > 1200 ? 0.1 : (m > 600 ? 0.15 : 0.2);
  return m * k;
}

// Rounded half away from zero, at least 1, at most what 32 bits hold.
uint32_t to_side(double v) {
  v = std::round(v);
  // Negated so that NaN, which fails any comparison, also ends up as 1. The upper bound keeps the
  // cast below within the range of the type.
  if (!(v >= 1)) return 1;
  if (v > 4294967295.0) return 4294967295u;
  return static_cast<uint32_t>(v);
}

struct Placement {
  uint32_t width = 0;
  uint32_t height = 0;
  int64_t x = 0;
  int64_t y = 0;
};

// The picture's longer side becomes base * size and the other follows the aspect ratio. The
// position name then gives a centre point, from which the top-left corner is worked out. With base
// 162 and size 1, a 400x200 picture becomes 162x81; at bottom-right of 1920x1080 its centre is
// (1839, 1039.5) and its corner (1758, 999).
Placement place(const WatermarkSetting& record, uint32_t image_width, uint32_t image_height, double base,
                uint32_t capture_width, uint32_t capture_height) {
  const double r = static_cast<double>(image_width) / static_cast<double>(image_height);
  Placement p;
  if (r > 1) {
    p.width = to_side(base * record.size);
    p.height = to_side((base / r) * record.size);
  } else {
    p.width = to_side((r * base) * record.size);
    p.height = to_side(base * record.size);
  }
  const double W = capture_width;
  const double H = capture_height;
  const double tw = p.width;
  const double th = p.height;
  const std::string_view pos = record.position;
  double cx = W - tw / 2;  // anything unknown goes bottom-right
  double cy = H - th / 2;
  // The two axes are settled separately, and right and bottom are already set as defaults. So
  // "top-right" needs just the cy test for the top, and "bottom-center" just the cx test for the
  // middle.
  if (pos == "top-left" || pos == "middle-left" || pos == "bottom-left") cx = tw / 2;
  if (pos == "top-center" || pos == "center" || pos == "bottom-center") cx = W / 2;
  if (pos == "top-left" || pos == "top-center" || pos == "top-right") cy = th / 2;
  if (pos == "middle-left" || pos == "center" || pos == "middle-right") cy = H / 2;
  // A watermark larger than the capture starts at its left or top edge.
  p.x = std::max<int64_t>(0, static_cast<int64_t>(std::round(cx - tw / 2)));
  p.y = std::max<int64_t>(0, static_cast<int64_t>(std::round(cy - th / 2)));
  return p;
}

using Picture = std::shared_ptr<const image::Rgba>;
using Pictures = std::map<std::string, Picture, std::less<>>;

// The media type before the comma is not looked at here: the decoder gets the bytes alone,
// together with the memory limit.
Result<Picture> decode_picture(const std::string& uri) {
  const std::size_t comma = uri.find(',');
  if (comma == std::string::npos) return Err(std::string("Invalid data URL: no comma separator"));
  auto bytes = base64::decode(std::string_view(uri).substr(comma + 1));
  if (!bytes) return Err(vx::fmt("Base64 decode failed: {}", bytes.error()));
  auto picture = image::decode(*bytes, kWatermarkImageMemoryLimit);
  if (!picture) return Err(vx::fmt("Failed to load watermark image: {}", picture.error()));
  return std::make_shared<const image::Rgba>(std::move(*picture));
}

// The pictures of the marks last applied, by their data address: the next capture with the same
// marks skips decoding them. Only those are kept, so the memory follows the enabled marks.
struct DecodedPictures {
  std::mutex mutex;
  Pictures last;
};

// Callers lock the mutex before they touch `last`; the static itself is constructed once, on first
// use.
DecodedPictures& decoded_pictures() {
  static DecodedPictures cache;
  return cache;
}

// Looks in `used` first, so two records with the same picture decode it once, then in `previous`,
// the last call's pictures. A failed decode is not remembered and is tried again next time. The
// caller holds the cache mutex, as `previous` is the shared map.
Result<Picture> picture_of(const std::string& uri, Pictures& previous, Pictures& used) {
  if (auto it = used.find(uri); it != used.end()) return it->second;
  Picture picture;
  if (auto it = previous.find(uri); it != previous.end()) {
    picture = it->second;
  } else {
    auto decoded = decode_picture(uri);
    if (!decoded) return Err(decoded.take_error());
    picture = std::move(*decoded);
  }
  used.emplace(uri, picture);
  return picture;
}

// Only the part of the resized watermark that lands on the capture is resampled and faded, so a
// huge `size` costs no more than the capture itself.
Result<Placement> draw_one(const WatermarkSetting& record, const image::Rgba& picture, image::Rgba& working,
                           double base) {
  const Placement p = place(record, picture.width, picture.height, base, working.width, working.height);
  image::Window visible;
  // The window is cut to what remains right of and below the corner: a mark 3000 wide at x 0 on a
  // capture 1920 wide gets a window 1920 wide.
  if (p.x < working.width && p.y < working.height) {
    visible.width = static_cast<uint32_t>(std::min<int64_t>(p.width, working.width - p.x));
    visible.height = static_cast<uint32_t>(std::min<int64_t>(p.height, working.height - p.y));
  }
  if (visible.width == 0 || visible.height == 0) return p;

  image::Rgba mark = image::resize_lanczos3(picture, p.width, p.height, visible);
  const double o = record.opacity >= 0 ? std::min(record.opacity, 1.0) : 0.0;  // NaN counts as 0
  if (o < 1) {
    // Index 3 and a step of 4 reach the alpha byte of each pixel. The picture's own transparency
    // is scaled, not replaced: alpha 200 at opacity 0.5 becomes 100.
    for (std::size_t i = 3; i < mark.pixels.size(); i += 4) {
      mark.pixels[i] = static_cast<uint8_t>(std::clamp(std::round(mark.pixels[i] * o), 0.0, 255.0));
    }
  }
  image::draw_over(working, mark, p.x, p.y);
  return p;
}

}  // namespace

void apply_watermarks(shell::App& app, image::Rgba& working) {
  const auto path = watermark_file_path(app);
  if (!path) {
    log::info(kLogTarget, "⚠️ [watermark] Could not resolve app data dir");
    return;
  }
  std::vector<WatermarkSetting> selected;
  for (WatermarkSetting& record : load_local_watermarks(*path)) {
    if (record.enabled && record.image_data && record.image_data->starts_with(kDataImagePrefix)) {
      // The loaded list is a temporary that lives until the loop ends, so its records can be moved
      // out without copying their inline pictures.
      selected.push_back(std::move(record));
    }
  }
  if (selected.empty()) return;
  log::info(kLogTarget, "🖼️ Applying {} watermark(s) to image", selected.size());

  const double base = base_size(working.width, working.height);
  DecodedPictures& cache = decoded_pictures();
  std::lock_guard lock(cache.mutex);
  Pictures used;
  for (const WatermarkSetting& record : selected) {
    auto picture = picture_of(*record.image_data, cache.last, used);
    // A picture that could not be decoded is turned into a failed placement, so one check below
    // handles both kinds of failure.
    auto placed = picture ? draw_one(record, **picture, working, base) : Result<Placement>(Err(picture.take_error()));
    if (!placed) {
      log::info(kLogTarget, "⚠️ [watermark] Failed to apply '{}': {}", record.name, placed.error());
      continue;
    }
    log::info(kLogTarget, "  ✅ Applied watermark '{}' at ({}, {}) size {}x{} opacity {:.0f}%", record.name, placed->x,
              placed->y, placed->width, placed->height, record.opacity * 100);
  }
  // Replaced, not merged: pictures this call did not use are released here.
  cache.last = std::move(used);
}

}  // namespace vx::watermark
