#include "support/base64.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using vx::base64::decode;
using vx::base64::decode_url_safe_unpadded;
using vx::base64::encode;
using vx::base64::encode_url_safe_unpadded;

std::string as_string(const std::vector<std::uint8_t>& bytes) {
  return std::string(bytes.begin(), bytes.end());
}

struct EncodeCase {
  std::string bytes;
  std::string standard;
  std::string url_safe;
};

TEST(Base64, EncodesBothAlphabets) {
  const std::vector<EncodeCase> cases = {
      {"", "", ""},
      {"f", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v"},
      {"foob", "Zm9vYg==", "Zm9vYg"},
      {"fooba", "Zm9vYmE=", "Zm9vYmE"},
      {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
      {"\xfb\xff", "+/8=", "-_8"},
      {std::string("\0\0\0", 3), "AAAA", "AAAA"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(encode(c.bytes), c.standard) << c.standard;
    EXPECT_EQ(encode_url_safe_unpadded(c.bytes), c.url_safe) << c.url_safe;
  }
}

TEST(Base64, EveryByteAndLengthRoundTrips) {
  std::vector<std::uint8_t> bytes;
  for (int i = 0; i < 300; ++i) {
    auto standard = decode(encode(bytes));
    ASSERT_TRUE(standard.ok()) << i << ": " << standard.error();
    EXPECT_EQ(*standard, bytes);
    auto url = decode_url_safe_unpadded(encode_url_safe_unpadded(bytes));
    ASSERT_TRUE(url.ok()) << i << ": " << url.error();
    EXPECT_EQ(*url, bytes);
    bytes.push_back(static_cast<std::uint8_t>(255 - i * 7));
  }
}

struct DecodeCase {
  std::string input;
  std::string decoded;  // when `error` is empty
  std::string error;
};

TEST(Base64, StandardDecoderAcceptsOnlyCanonicalText) {
  const std::vector<DecodeCase> cases = {
      {"", "", ""},
      {"QUJD", "ABC", ""},
      {"QUI=", "AB", ""},
      {"QQ==", "A", ""},
      {"+/8=", "\xfb\xff", ""},
      // A data address that kept its prefix stops at the colon.
      {"data:image/png;base64,AAAA", "", "Invalid symbol 58, offset 4."},
      // Padding left off, or too little of it.
      {"QUI", "", "Invalid padding"},
      {"QQ", "", "Invalid padding"},
      {"QQ=", "", "Invalid padding"},
      {"QUJDQQ", "", "Invalid padding"},
      // A lone symbol after the last full group.
      {"QUJDR", "", "Invalid input length: 5"},
      {"Q", "", "Invalid input length: 1"},
      // Bits past the data must be zero.
      {"QR==", "", "Invalid last symbol 82, offset 1."},
      {"QUJ=", "", "Invalid last symbol 74, offset 2."},
      {"QUJDQUK=", "", "Invalid last symbol 75, offset 6."},
      {"QUJDQUK", "", "Invalid padding"},
      // "=" where padding cannot be, or followed by a symbol.
      {"A===", "", "Invalid symbol 61, offset 1."},
      {"====", "", "Invalid symbol 61, offset 0."},
      {"QQ=A", "", "Invalid symbol 61, offset 2."},
      {"QUJDQ===", "", "Invalid symbol 61, offset 5."},
      {"QUJD=", "", "Invalid symbol 61, offset 4."},
      {"QQ==QQ==", "", "Invalid symbol 61, offset 2."},
      {"QQ===", "", "Invalid symbol 61, offset 2."},
      // Bytes outside the alphabet, URL-safe symbols and white space included.
      {"QUJ-", "", "Invalid symbol 45, offset 3."},
      {"QUJD QUJD", "", "Invalid symbol 32, offset 4."},
      {"QUJD\n", "", "Invalid symbol 10, offset 4."},
      {"QUJDQU\xc3\xa9", "", "Invalid symbol 195, offset 6."},
      // A stray final byte is named before an earlier fault.
      {"Q!JDQUJD\n", "", "Invalid symbol 10, offset 8."},
      {"Q!JDQUJDQ", "", "Invalid symbol 33, offset 1."},
      {"QUJDQUJ\xc3\xa9", "", "Invalid symbol 169, offset 8."},
  };
  for (const auto& c : cases) {
    const auto got = decode(c.input);
    if (c.error.empty()) {
      ASSERT_TRUE(got.ok()) << c.input << ": " << got.error();
      EXPECT_EQ(as_string(*got), c.decoded) << c.input;
    } else {
      ASSERT_FALSE(got.ok()) << c.input;
      EXPECT_EQ(got.error(), c.error) << c.input;
    }
  }
}

TEST(Base64, UrlSafeDecoderRefusesPaddingAndStandardSymbols) {
  const std::vector<DecodeCase> cases = {
      {"", "", ""},
      {"QQ", "A", ""},
      {"QUI", "AB", ""},
      {"-_8", "\xfb\xff", ""},
      {"eyJleHAiOjE3MDAwMDAwMDB9", R"({"exp":1700000000})", ""},
      {"QQ==", "", "Invalid symbol 61, offset 2."},
      {"QUI=", "", "Invalid symbol 61, offset 3."},
      {"+w", "", "Invalid symbol 43, offset 0."},
      {"QUJD/w", "", "Invalid symbol 47, offset 4."},
      {"QR", "", "Invalid last symbol 82, offset 1."},
      {"QUJ", "", "Invalid last symbol 74, offset 2."},
      {"QUJDR", "", "Invalid input length: 5"},
  };
  for (const auto& c : cases) {
    const auto got = decode_url_safe_unpadded(c.input);
    if (c.error.empty()) {
      ASSERT_TRUE(got.ok()) << c.input << ": " << got.error();
      EXPECT_EQ(as_string(*got), c.decoded) << c.input;
    } else {
      ASSERT_FALSE(got.ok()) << c.input;
      EXPECT_EQ(got.error(), c.error) << c.input;
    }
  }
}

}  // namespace
