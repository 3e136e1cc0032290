#include "platform/foreground/foreground.hpp"
#include "support/unicode.hpp"

namespace vx::platform::foreground {

namespace {

constexpr std::size_t kMaxTitleUnits = 254;

// Bytes of the longest start of a well-formed sequence at `text`'s head (at least 1): they
// stand for one replacement character together.
std::size_t ill_formed_length(std::string_view text) {
  const auto b = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = b(0);
  std::size_t need = 0;
  unsigned char lo = 0x80, hi = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    need = 1;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    need = 2;
    if (lead == 0xE0) lo = 0xA0;
    if (lead == 0xED) hi = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    need = 3;
    if (lead == 0xF0) lo = 0x90;
    if (lead == 0xF4) hi = 0x8F;
  }
  std::size_t n = 1;
  while (n <= need && n < text.size() && b(n) >= lo && b(n) <= hi) {
    ++n;
    lo = 0x80;
    hi = 0xBF;
  }
  return n;
}

}  // namespace

std::string window_title_text(std::string_view raw) {
  std::string out;
  std::size_t units = 0;
  while (!raw.empty() && units < kMaxTitleUnits) {
    char32_t cp = U'\uFFFD';
    std::size_t length = 0;
    if (auto d = unicode::decode_utf8(raw)) {
      cp = d->code_point;
      length = d->length;
    } else {
      length = ill_formed_length(raw);
    }
    const std::size_t width = cp >= 0x10000 ? 2 : 1;
    if (units + width > kMaxTitleUnits) {
      cp = U'\uFFFD';  // only its first unit would fit, and a lone one reads as a replacement
    }
    unicode::put_utf8(out, cp);
    units += cp >= 0x10000 ? 2 : 1;
    raw.remove_prefix(length);
  }
  return out;
}

}  // namespace vx::platform::foreground
