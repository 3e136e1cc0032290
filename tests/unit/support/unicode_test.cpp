#include "support/unicode.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace vx::unicode;

struct Utf8Case {
  std::string bytes;
  bool valid;
  char32_t first;  // code point at the start, when valid and not empty
};

TEST(Unicode, Utf8ValidityFollowsTheStrictRules) {
  const std::vector<Utf8Case> cases = {
      {"", true, 0},
      {"id-42", true, U'i'},
      {"\xc3\xa9", true, U'\u00e9'},
      {"\xe2\x82\xac", true, U'\u20ac'},
      {"\xf0\x9d\x84\x9e", true, U'\U0001d11e'},
      {"\xef\xbb\xbf{}", true, U'\ufeff'},
      {"\xf4\x8f\xbf\xbf", true, U'\U0010ffff'},
      {"\xc0\xaf", false, 0},              // overlong "/"
      {"\xe0\x80\xaf", false, 0},          // overlong, three bytes
      {"\xf0\x80\x80\xaf", false, 0},      // overlong, four bytes
      {"\xed\xa0\x80", false, 0},          // surrogate half
      {"\xf4\x90\x80\x80", false, 0},      // past U+10FFFF
      {"\xe2\x82", false, 0},              // cut short
      {"\x80", false, 0},                  // continuation without a lead
      {"ok\xff", false, U'o'},             // bad byte after good ones
      {"\xf8\x88\x80\x80\x80", false, 0},  // five-byte form
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_valid_utf8(c.bytes), c.valid) << testing::PrintToString(c.bytes);
    const auto d = decode_utf8(c.bytes);
    if (c.first != 0) {
      ASSERT_TRUE(d.has_value()) << testing::PrintToString(c.bytes);
      EXPECT_EQ(d->code_point, c.first);
    } else if (!c.valid) {
      EXPECT_FALSE(d.has_value()) << testing::PrintToString(c.bytes);
    }
  }
}

TEST(Unicode, TrimRemovesWhiteSpacePropertyCharacters) {
  const std::string every_white_space =
      "\t\n\v\f\r \xc2\x85\xc2\xa0\xe1\x9a\x80"
      "\xe2\x80\x80\xe2\x80\x81\xe2\x80\x82\xe2\x80\x83\xe2\x80\x84\xe2\x80\x85"
      "\xe2\x80\x86\xe2\x80\x87\xe2\x80\x88\xe2\x80\x89\xe2\x80\x8a"
      "\xe2\x80\xa8\xe2\x80\xa9\xe2\x80\xaf\xe2\x81\x9f\xe3\x80\x80";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},
      {"user-1", "user-1"},
      {"  user-1 \r\n", "user-1"},
      {"\xc2\xa0user 1\xe3\x80\x80", "user 1"},
      {every_white_space, ""},
      {every_white_space + "x" + every_white_space, "x"},
      // Not White_Space: zero-width space and the byte-order mark stay.
      {"\xe2\x80\x8b id", "\xe2\x80\x8b id"},
      {"\xef\xbb\xbfid ", "\xef\xbb\xbfid"},
      // Bytes that are not UTF-8 are not white space either.
      {" \xff ", "\xff"},
      {"\xa0id", "\xa0id"},
  };
  for (const auto& [in, want] : cases) {
    EXPECT_EQ(trim(in), want) << testing::PrintToString(in);
    EXPECT_EQ(is_blank(in), want.empty()) << testing::PrintToString(in);
  }
}

TEST(Unicode, UpperCasesWithTheRootLocale) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},
      {"abc xyz 123", "ABC XYZ 123"},
      {"stra\xc3\x9f" "e", "STRASSE"},                 // ß -> SS
      {"\xef\xac\x81", "FI"},                        // the fi ligature
      {"i", "I"},                                    // no Turkish dotted I
      {"\xc7\x86", "\xc7\x84"},                      // dž -> DŽ
      {"\xc3\xa9t\xc3\xa9", "\xc3\x89T\xc3\x89"},    // été
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(to_upper_root(in), want) << in;

  // ΐ takes two bytes and becomes three characters of six: the output outgrows the input.
  std::string many, many_upper;
  for (int i = 0; i < 1000; ++i) {
    many += "\xce\x90";
    many_upper += "\xce\x99\xcc\x88\xcc\x81";
  }
  EXPECT_EQ(to_upper_root(many), many_upper);
}

TEST(Unicode, CountsGraphemeClusters) {
  const std::vector<std::pair<std::string, std::size_t>> cases = {
      {"", 0},
      {"abc", 3},
      {"e\xcc\x81", 1},                                       // e + combining acute
      {"\r\n", 1},
      {"\xf0\x9f\x91\x8d\xf0\x9f\x8f\xbd", 1},                // thumbs up, skin tone
      {"\xf0\x9f\x87\xa9\xf0\x9f\x87\xaa\xf0\x9f\x87\xab\xf0\x9f\x87\xb7", 2},  // two flags
      {"\xf0\x9f\x91\xa8\xe2\x80\x8d\xf0\x9f\x91\xa9\xe2\x80\x8d\xf0\x9f\x91\xa7", 1},  // family
      {"\xea\xb0\x80\xe1\x84\x80", 2},                        // syllable, then a lone jamo
      {"\xe2\x9a\xa0\xef\xb8\x8f ok", 4},                     // ⚠️ then " ok"
  };
  for (const auto& [in, want] : cases) {
    EXPECT_EQ(grapheme_count(in), want) << testing::PrintToString(in);
  }
}

}  // namespace
