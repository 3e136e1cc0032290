/*
 * Wraps OpenSSL's one-shot SHA256 call and spells the 32-byte digest as text.
 */
#include "auth/sha256.hpp"

#include <openssl/sha.h>

namespace vx::auth {

std::array<std::uint8_t, 32> sha256(std::string_view bytes) {
  std::array<std::uint8_t, 32> digest{};
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest.data());
  return digest;
}

std::string sha256_hex(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(64);
  for (std::uint8_t b : sha256(bytes)) {
    // Two digits per byte fill the 64 reserved characters: 0xA7 appends "a", then "7".
    out += kHex[b >> 4];
    out += kHex[b & 0xF];
  }
  return out;
}

}  // namespace vx::auth
