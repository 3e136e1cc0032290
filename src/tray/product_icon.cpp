/*
 * Renders the icon by sampling: 16 points in each pixel are tested against a rounded square and
 * two thick strokes, and the hit counts become the pixel's alpha and colour. The shape tests work
 * in 32-unit coordinates whatever the output size, so one set of numbers serves renders of
 * different sizes.
 */
#include "tray/product_icon.hpp"

#include <algorithm>
#include <cmath>

namespace vx::tray {

namespace {

// The mark is drawn in the coordinates of the 32-pixel icon; larger renders scale them.
constexpr double kSize = 32;
constexpr int kSamples = 4;  // per axis, for smooth edges

double distance_to_segment(double px, double py, double ax, double ay, double bx, double by) {
  const double dx = bx - ax;
  const double dy = by - ay;
  // Clamping to 0..1 measures points beyond an end to that end, which rounds the stroke tips. The
  // two ends must differ, or the division is by zero.
  const double t = std::clamp(((px - ax) * dx + (py - ay) * dy) / (dx * dx + dy * dy), 0.0, 1.0);
  return std::hypot(px - (ax + t * dx), py - (ay + t * dy));
}

bool inside_rounded_square(double x, double y) {
  constexpr double kRadius = 7.0;
  // The nearest point of the inner square 7..25 is the centre to measure from: (0, 0) goes to (7,
  // 7), 9.9 away, so it lies outside, while (16, 0) goes to (16, 7) and is just inside.
  const double cx = std::clamp(x, kRadius, kSize - kRadius);
  const double cy = std::clamp(y, kRadius, kSize - kRadius);
  return std::hypot(x - cx, y - cy) <= kRadius;
}

bool on_mark(double x, double y) {
  constexpr double kHalfStroke = 2.3;
  return distance_to_segment(x, y, 9, 9, 16, 23) <= kHalfStroke ||
         distance_to_segment(x, y, 23, 9, 16, 23) <= kHalfStroke;
}

}  // namespace

platform::tray::Icon product_icon() { return product_icon_at(32); }

platform::tray::Icon product_icon_at(uint32_t size) {
  platform::tray::Icon icon{size, size, std::vector<uint8_t>(size_t(size) * size * 4)};
  const double unit = kSize / size;
  constexpr double kBack[3] = {79, 70, 229};  // indigo
  for (uint32_t row = 0; row < size; ++row) {
    for (uint32_t col = 0; col < size; ++col) {
      int covered = 0;
      int marked = 0;
      for (int sy = 0; sy < kSamples; ++sy) {
        for (int sx = 0; sx < kSamples; ++sx) {
          const double x = (col + (sx + 0.5) / kSamples) * unit;
          const double y = (row + (sy + 0.5) / kSamples) * unit;
          if (!inside_rounded_square(x, y)) continue;
          ++covered;
          if (on_mark(x, y)) ++marked;
        }
      }
      uint8_t* px = &icon.rgba[(size_t(row) * size + col) * 4];
      if (covered == 0) continue;
      // Straight alpha: the colour is the mix over the covered samples only.
      const double white = static_cast<double>(marked) / covered;
      // With 8 samples covered and 4 of them marked, white is 0.5, red is 79 + 88 = 167 and alpha
      // is 127.5, rounded to 128.
      for (int c = 0; c < 3; ++c) px[c] = static_cast<uint8_t>(std::lround(kBack[c] + (255 - kBack[c]) * white));
      px[3] = static_cast<uint8_t>(std::lround(255.0 * covered / (kSamples * kSamples)));
    }
  }
  return icon;
}

}  // namespace vx::tray
