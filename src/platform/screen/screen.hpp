#pragma once
// The screen as the screenshot code sees it: the list of monitors and the pixels of one of them.
// This layer is the program's only monitor source, so an index into one list names the same monitor
// for the overlay windows, the capture cache and the pages. Both calls may be made from any thread;
// every call asks the platform afresh, so a monitor plugged in or removed shows on the next call.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/result.hpp"

namespace vx::platform::screen {

// A rectangle of the virtual desktop in physical pixels.
struct Rect {
  int32_t x = 0;
  int32_t y = 0;
  uint32_t width = 0;
  uint32_t height = 0;
  bool operator==(const Rect&) const = default;
};

// One monitor of the list. A geometry value the platform could not report is empty; callers that need
// a number read it as 0 (rect()).
struct Monitor {
  std::string name;
  std::optional<int32_t> x;
  std::optional<int32_t> y;
  std::optional<uint32_t> width;
  std::optional<uint32_t> height;
  bool primary = false;
  // Device pixels per layout pixel; the geometry above is already in device pixels.
  double scale = 1.0;

  Rect rect() const { return Rect{x.value_or(0), y.value_or(0), width.value_or(0), height.value_or(0)}; }
  bool operator==(const Monitor&) const = default;
};

Monitor make_monitor(std::string name, Rect rect, bool primary = false);

// One capture: width × height pixels, 4 bytes each (R, G, B, A), rows without padding. The bytes are
// shared and never change, so cache entries and replies can hold them without copying.
struct Image {
  uint32_t width = 0;
  uint32_t height = 0;
  std::shared_ptr<const std::vector<uint8_t>> rgba;
};

class Screen {
 public:
  virtual ~Screen() = default;
  // Fails with the platform's own error text.
  virtual Result<std::vector<Monitor>> monitors() = 0;
  // The pixels of a rectangle of the desktop, normally one monitor's from a list the caller holds (so
  // pixels and windows follow the same list even if the layout changes in between).
  virtual Result<Image> capture(const Rect& area) = 0;
};

// Where the platform names no primary monitor (RandR without a primary output, as on Xvfb), the one
// whose top-left corner is the desktop origin counts as primary, else the first; a list that names
// one is left as it is.
void settle_primary(std::vector<Monitor>& monitors);

// Reads the list and captures the monitor at `index`.
Result<Image> capture_monitor(Screen& screen, std::size_t index);

// Copies 32-bit B, G, R, X pixels (rows `src_stride` bytes apart) into tight R, G, B, A rows with
// alpha 255.
void bgrx_to_rgba(const uint8_t* src, std::size_t src_stride, uint32_t width, uint32_t height, uint8_t* dst);

// The test layout override: "x,y,width,height" rectangles separated by ";" (e.g.
// "0,0,1920,1080;1920,0,1920,1080"), named TEST-0, TEST-1, … with the first primary. Fails on anything
// else: a bad number, a count other than four, an empty size or an empty list.
Result<std::vector<Monitor>> parse_layout_override(std::string_view text);

// Where a monitor list came from, in the order they are tried.
enum class Source { layout_override, randr, xinerama, root };
std::string_view source_name(Source source);

}  // namespace vx::platform::screen
