#pragma once
// Unicode helpers over UTF-8 text, backed by ICU where tables are needed.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace vx::unicode {

struct Decoded {
  char32_t code_point;
  std::size_t length;  // bytes taken from the text
};

// The code point at the start of `text`, or nothing when the bytes there are not
// well-formed UTF-8 (overlong forms, surrogates and values above U+10FFFF included).
std::optional<Decoded> decode_utf8(std::string_view text);

bool is_valid_utf8(std::string_view text);
// Appends the UTF-8 bytes of one code point (at most U+10FFFF).
void put_utf8(std::string& out, char32_t cp);

// Removes characters with the White_Space property from both ends. The result views `text`.
std::string_view trim(std::string_view text);

bool is_blank(std::string_view text);

// Full upper-case mapping of the root locale: "ß" becomes "SS", "ǆ" becomes "Ǆ".
std::string to_upper_root(std::string_view text);

// User-perceived characters (extended grapheme clusters).
std::size_t grapheme_count(std::string_view text);

}  // namespace vx::unicode
