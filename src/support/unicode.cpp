/*
 * Decodes, validates, trims, upper-cases, counts and writes UTF-8 held as raw bytes. One strict
 * decoder serves both the validity check and trimming from either end, so malformed bytes fail
 * validation and also stop trimming, staying in the text. White space lookup, case mapping and
 * cluster counting go to ICU, whose objects are opened and closed within a call, so calls share no
 * state here. An ICU failure shows up as a fallback result, the unchanged text or a count of zero,
 * not as an error.
 */
#include "support/unicode.hpp"

#include <unicode/ubrk.h>
#include <unicode/uchar.h>
#include <unicode/ucasemap.h>
#include <unicode/utext.h>

#include <memory>

namespace vx::unicode {

std::optional<Decoded> decode_utf8(std::string_view text) {
  if (text.empty()) return std::nullopt;
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned lead = byte(0);
  if (lead < 0x80) return Decoded{lead, 1};

  std::size_t length;
  char32_t cp;
  // The second byte's range rules out overlong forms, surrogates and values past U+10FFFF.
  unsigned low = 0x80, high = 0xBF;
  // Leads 0x80 to 0xC1 match no branch: they are continuation bytes or could only start an
  // overlong form.
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    cp = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    cp = lead & 0x0F;
    // For example E0 80 would spell a value below U+0800, and ED A0 would start the surrogate
    // U+D800.
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    cp = lead & 0x07;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return std::nullopt;
  }
  if (text.size() < length) return std::nullopt;
  for (std::size_t i = 1; i < length; ++i) {
    const unsigned b = byte(i);
    const unsigned lo = i == 1 ? low : 0x80;
    const unsigned hi = i == 1 ? high : 0xBF;
    if (b < lo || b > hi) return std::nullopt;
    // Each continuation byte adds six bits: E2 82 AC goes 0x2, 0x82, 0x20AC.
    cp = (cp << 6) | (b & 0x3F);
  }
  return Decoded{cp, length};
}

bool is_valid_utf8(std::string_view text) {
  while (!text.empty()) {
    const auto d = decode_utf8(text);
    if (!d) return false;
    text.remove_prefix(d->length);
  }
  return true;
}

namespace {

bool is_white_space(char32_t cp) { return u_isUWhiteSpace(static_cast<UChar32>(cp)) != 0; }

// Length of the white space at the start of `text`.
std::size_t leading_space(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    const auto d = decode_utf8(text.substr(pos));
    // A malformed byte ends the run, so it is kept rather than trimmed.
    if (!d || !is_white_space(d->code_point)) break;
    pos += d->length;
  }
  return pos;
}

// Start of the trailing white space: step back over continuation bytes to each lead byte.
std::size_t trailing_space_start(std::string_view text) {
  std::size_t end = text.size();
  while (end > 0) {
    std::size_t start = end - 1;
    // The window grows to at most four bytes, the longest sequence there is.
    while (start > 0 && end - start < 4 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) {
      --start;
    }
    const auto d = decode_utf8(text.substr(start, end - start));
    // The length must match the whole window; a space followed by a stray 0x80 decodes as one byte
    // out of two, so neither is removed.
    if (!d || d->length != end - start || !is_white_space(d->code_point)) break;
    end = start;
  }
  return end;
}

}  // namespace

std::string_view trim(std::string_view text) {
  text.remove_prefix(leading_space(text));
  return text.substr(0, trailing_space_start(text));
}

bool is_blank(std::string_view text) { return trim(text).empty(); }

std::string to_upper_root(std::string_view text) {
  if (text.empty()) return {};
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<UCaseMap, decltype(&ucasemap_close)> map(ucasemap_open("", 0, &status),
                                                           &ucasemap_close);
  if (U_FAILURE(status)) return std::string(text);

  // Upper-casing can grow the text (ß -> SS); retry once with the size ICU asks for.
  std::string out(text.size() * 3 / 2 + 4, '\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    status = U_ZERO_ERROR;
    // On overflow the return value is the full size needed. A buffer filled exactly, without a
    // terminator, gives only a warning, so the second attempt passes the failure check.
    const int32_t n =
        ucasemap_utf8ToUpper(map.get(), out.data(), static_cast<int32_t>(out.size()), text.data(),
                             static_cast<int32_t>(text.size()), &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
      out.resize(static_cast<std::size_t>(n));
      continue;
    }
    if (U_FAILURE(status)) return std::string(text);
    out.resize(static_cast<std::size_t>(n));
    return out;
  }
  return std::string(text);
}

std::size_t grapheme_count(std::string_view text) {
  if (text.empty()) return 0;
  UErrorCode status = U_ZERO_ERROR;
  UText* ut = utext_openUTF8(nullptr, text.data(), static_cast<int64_t>(text.size()), &status);
  // Declared before the iterator, so the text is closed after the iterator that reads it.
  std::unique_ptr<UText, decltype(&utext_close)> ut_guard(ut, &utext_close);
  std::unique_ptr<UBreakIterator, decltype(&ubrk_close)> it(
      ubrk_open(UBRK_CHARACTER, "", nullptr, 0, &status), &ubrk_close);
  // ICU calls do nothing once the status has failed, so one check covers both opens.
  if (U_FAILURE(status)) return 0;
  ubrk_setUText(it.get(), ut, &status);
  if (U_FAILURE(status)) return 0;
  std::size_t count = 0;
  // From the start, each further boundary ends one cluster; "e" followed by U+0301 counts as 1.
  ubrk_first(it.get());
  while (ubrk_next(it.get()) != UBRK_DONE) ++count;
  return count;
}

void put_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    // U+20AC splits into 0x2, 0x02 and 0x2C, giving E2 82 AC.
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

}  // namespace vx::unicode
