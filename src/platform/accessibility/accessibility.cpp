/*
 * Turns code point offsets into byte positions by decoding UTF-8 from the front. Slicing and
 * counting step over text in the same way, so a count taken here is a valid end for a slice.
 */
#include "platform/accessibility/accessibility.hpp"

#include <string_view>

#include "support/unicode.hpp"

namespace vx::platform::accessibility {

namespace {

// Bytes taken by the first `chars` code points (a malformed byte counts as one).
std::optional<std::size_t> byte_offset(std::string_view text, uint32_t chars) {
  std::size_t at = 0;
  for (uint32_t i = 0; i < chars; ++i) {
    // An offset equal to the text's length still passes, as the loop ends before this test.
    if (at >= text.size()) return std::nullopt;
    auto d = unicode::decode_utf8(text.substr(at));
    at += d ? d->length : 1;
  }
  return at;
}

}  // namespace

std::optional<std::string> slice_chars(const std::string& text, uint32_t start, uint32_t end) {
  if (start > end) return std::nullopt;
  auto from = byte_offset(text, start);
  if (!from) return std::nullopt;
  // Measured from `from`: characters 1..2 of "aéb" start at byte 1 and take 2 bytes.
  auto length = byte_offset(std::string_view(text).substr(*from), end - start);
  if (!length) return std::nullopt;
  return text.substr(*from, *length);
}

uint32_t char_count(const std::string& text) {
  uint32_t n = 0;
  for (std::size_t at = 0; at < text.size(); ++n) {
    auto d = unicode::decode_utf8(std::string_view(text).substr(at));
    at += d ? d->length : 1;
  }
  return n;
}

}  // namespace vx::platform::accessibility
