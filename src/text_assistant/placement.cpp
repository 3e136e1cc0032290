/*
 * Works out where the icon and the menu go, as arithmetic on the monitor list alone, with no
 * window touched. Both placements look up the monitor holding the point and correct the corner
 * against its edges; with no such monitor the corner stays uncorrected. Sums are done in 64 bits
 * and narrowed at the end.
 */
#include "text_assistant/placement.hpp"

#include <algorithm>

#include "text_assistant/state.hpp"

namespace vx::text_assistant {

namespace {

constexpr int32_t kIconGap = 4;      // between the anchor, the icon and the monitor's edges
constexpr int32_t kIconRise = 13;    // the icon sits this far above the anchor
constexpr int32_t kMenuMargin = 8;   // between the menu and the right or bottom edge

struct Edges {
  int64_t left, top, right, bottom;
};

// Widened before adding, so a monitor's far edge cannot overflow 32 bits.
Edges edges(const platform::screen::Monitor& m) {
  const auto r = m.rect();
  return {r.x, r.y, int64_t{r.x} + r.width, int64_t{r.y} + r.height};
}

}  // namespace

const platform::screen::Monitor* monitor_at(const std::vector<platform::screen::Monitor>& monitors, int32_t x,
                                            int32_t y) {
  for (const auto& m : monitors) {
    const Edges e = edges(m);
    // Right and bottom are exclusive, so a pixel on the border of two adjacent monitors belongs to
    // just one.
    if (e.left <= x && x < e.right && e.top <= y && y < e.bottom) return &m;
  }
  return nullptr;
}

Point place_icon(const std::vector<platform::screen::Monitor>& monitors, int32_t ax, int32_t ay, int32_t size) {
  int64_t x = int64_t{ax} + kIconGap, y = int64_t{ay} - kIconRise;
  if (const auto* m = monitor_at(monitors, ax, ay)) {
    const Edges e = edges(*m);
    const int64_t step = int64_t{size} + kIconGap;
    // With size 32, a right edge of 1920 and ax 1900, 1936 passes 1916, so x flips to 1864.
    if (ax + step > e.right - kIconGap) x = int64_t{ax} - step;
    // The inner max keeps the upper bound from falling below the lower one on a tiny monitor,
    // which std::clamp does not allow.
    x = std::clamp(x, e.left + kIconGap, std::max(e.left + kIconGap, e.right - step));
    y = std::clamp(y, e.top + kIconGap, std::max(e.top + kIconGap, e.bottom - step));
  }
  return {static_cast<int32_t>(x), static_cast<int32_t>(y)};
}

Point place_menu(const std::vector<platform::screen::Monitor>& monitors, int32_t x, int32_t y) {
  Point out{x, y};
  if (const auto* m = monitor_at(monitors, x, y)) {
    const Edges e = edges(*m);
    const int64_t extent = physical(kMenuSize, m->scale);
    if (x + extent > e.right) out.x = static_cast<int32_t>(e.right - extent - kMenuMargin);
    if (y + extent > e.bottom) out.y = static_cast<int32_t>(e.bottom - extent - kMenuMargin);
  }
  return out;
}

}  // namespace vx::text_assistant
