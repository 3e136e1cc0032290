#pragma once
// Where the assistant's windows go: beside the anchor on the monitor that holds it, kept inside
// that monitor. Monitors are whole monitors in physical pixels, in the platform's order; sizes are
// the windows' logical sizes times the monitor's scale.
#include <cstdint>
#include <vector>

#include "platform/screen/screen.hpp"

namespace vx::text_assistant {

struct Point {
  int32_t x = 0;
  int32_t y = 0;
  bool operator==(const Point&) const = default;
};

// The first monitor whose rectangle holds (x, y); null when none does.
const platform::screen::Monitor* monitor_at(const std::vector<platform::screen::Monitor>& monitors, int32_t x,
                                            int32_t y);

// The icon's top-left corner for a selection anchored at (ax, ay): right of the anchor and a little
// above it, or left of it near the right edge, clamped 4 px inside the monitor. `size` is the
// icon's physical size; an anchor on no monitor gives the unclamped corner.
Point place_icon(const std::vector<platform::screen::Monitor>& monitors, int32_t ax, int32_t ay, int32_t size);

// The menu's top-left corner for the point (x, y) (anchor plus 8): moved back from the right and
// bottom edges of the monitor holding the point when the menu would not fit there.
Point place_menu(const std::vector<platform::screen::Monitor>& monitors, int32_t x, int32_t y);

}  // namespace vx::text_assistant
