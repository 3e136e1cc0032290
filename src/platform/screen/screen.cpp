/*
 * Helpers shared by screen implementations: they build monitor lists, settle which monitor is
 * primary, capture one monitor through the Screen interface and reorder pixel bytes. They keep no
 * state. A layout text is split into items and fields, each field is parsed as a number, and
 * make_monitor turns the result into list entries.
 */
#include "platform/screen/screen.hpp"

#include <bit>
#include <charconv>
#include <cstring>

#include "support/text.hpp"

namespace vx::platform::screen {

Monitor make_monitor(std::string name, Rect rect, bool primary) {
  Monitor m;
  m.name = std::move(name);
  m.x = rect.x;
  m.y = rect.y;
  m.width = rect.width;
  m.height = rect.height;
  m.primary = primary;
  return m;
}

// Leaves the list alone if any monitor is already primary. Otherwise the first one at the origin
// is taken, a missing coordinate counting as 0, and failing that the first in the list. With
// monitors at x = -1920 and x = 0, both at y = 0, the second becomes primary.
void settle_primary(std::vector<Monitor>& monitors) {
  if (monitors.empty()) return;
  for (const Monitor& m : monitors) {
    if (m.primary) return;
  }
  for (Monitor& m : monitors) {
    if (m.x.value_or(0) == 0 && m.y.value_or(0) == 0) {
      m.primary = true;
      return;
    }
  }
  monitors.front().primary = true;
}

Result<Image> capture_monitor(Screen& screen, std::size_t index) {
  auto list = screen.monitors();
  if (!list) return Err{list.take_error()};
  // The index is checked against the list just fetched, not one the caller may have seen earlier.
  if (index >= list->size()) return Err{vx::fmt("No monitor at index {}", index)};
  return screen.capture((*list)[index].rect());
}

// Source rows may be padded, as src_stride is in bytes; output rows are packed, so dst needs width
// * height * 4 bytes. The buffers must not overlap, because the row pointers are declared
// __restrict.
void bgrx_to_rgba(const uint8_t* src, std::size_t src_stride, uint32_t width, uint32_t height, uint8_t* dst) {
  static_assert(std::endian::native == std::endian::little, "pixel words are read little-endian");
  const std::size_t row_bytes = std::size_t{width} * 4;
  for (uint32_t row = 0; row < height; ++row) {
    const uint8_t* __restrict in = src + row * src_stride;
    uint8_t* __restrict out = dst + row * row_bytes;
    // Whole words through memcpy: no alignment assumptions, and the loop vectorises.
    for (uint32_t i = 0; i < width; ++i) {
      uint32_t p;
      std::memcpy(&p, in + std::size_t{i} * 4, 4);
      // Swaps red and blue, keeps green and sets alpha to 255. Bytes 10 20 30 00 read as
      // 0x00302010 and become 0xff102030, stored as 30 20 10 ff.
      const uint32_t q = 0xff000000u | (p & 0xff00u) | ((p >> 16) & 0xffu) | ((p & 0xffu) << 16);
      std::memcpy(out + std::size_t{i} * 4, &q, 4);
    }
  }
}

namespace {

// Succeeds only when the whole text, less surrounding spaces, is one number in the range of T.
// "12px" and overflowing values fail.
template <class T>
bool parse_number(std::string_view text, T& out) {
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
  if (text.empty()) return false;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size();
}

// Keeps empty pieces, so an empty text gives one empty part. The parts point into text and must
// not outlive it.
std::vector<std::string_view> split(std::string_view text, char sep) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    const std::size_t at = text.find(sep, start);
    parts.push_back(text.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) return parts;
    start = at + 1;
  }
}

}  // namespace

// One bad item rejects the whole text, and so does a trailing ";", which leaves an empty item.
Result<std::vector<Monitor>> parse_layout_override(std::string_view text) {
  std::vector<Monitor> list;
  for (std::string_view item : split(text, ';')) {
    const auto fields = split(item, ',');
    Rect r;
    if (fields.size() != 4 || !parse_number(fields[0], r.x) || !parse_number(fields[1], r.y) ||
        !parse_number(fields[2], r.width) || !parse_number(fields[3], r.height) || r.width == 0 ||
        r.height == 0) {
      return Err{vx::fmt("Invalid monitor layout \"{}\": expected x,y,width,height at \"{}\"", text, item)};
    }
    // Name and primary flag are worked out before the push, so the first item is TEST-0 and the
    // only primary one.
    list.push_back(make_monitor(vx::fmt("TEST-{}", list.size()), r, list.empty()));
  }
  return list;
}

std::string_view source_name(Source source) {
  switch (source) {
    case Source::layout_override: return "override";
    case Source::randr: return "randr";
    case Source::xinerama: return "xinerama";
    case Source::root: return "root";
  }
  return "unknown";
}

}  // namespace vx::platform::screen
