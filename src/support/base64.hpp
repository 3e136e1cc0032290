#pragma once
// Base64 after RFC 4648. The decoders are strict: no white space, no data: prefix, canonical
// padding and zero leftover bits; their error texts are shown to pages as they are.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "support/result.hpp"

namespace vx::base64 {

// Standard alphabet ("+", "/"), padded with "=" to a multiple of four.
std::string encode(std::span<const std::uint8_t> bytes);
std::string encode(std::string_view bytes);

// Standard alphabet with canonical padding. Failures read "Invalid symbol {byte}, offset {n}.",
// "Invalid input length: {n}", "Invalid last symbol {byte}, offset {n}." or "Invalid padding".
Result<std::vector<std::uint8_t>> decode(std::string_view text);

// URL-safe alphabet ("-", "_") without padding, as in the parts of a JSON Web Token.
std::string encode_url_safe_unpadded(std::span<const std::uint8_t> bytes);
std::string encode_url_safe_unpadded(std::string_view bytes);
// "=" is refused like any other byte outside the alphabet.
Result<std::vector<std::uint8_t>> decode_url_safe_unpadded(std::string_view text);

}  // namespace vx::base64
