/*
 * Draws random values, computes digests and HMACs through OpenSSL, and builds password records and
 * HS256 tokens on top of them. Digests, salts and keys travel as raw bytes in std::string and
 * become hex or base64url where they enter a record or token. A failure of RAND_bytes, PBKDF2 or
 * HMAC throws std::runtime_error, while text that a decoder cannot read yields nullopt. The
 * functions keep no state between calls.
 */
#include "crypto.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <stdexcept>
#include <vector>

namespace vx::service::crypto {
namespace {

// Changing the key size makes every stored password fail, since verification compares lengths
// first. The salt size may change freely, because the salt is read back from the record.
constexpr std::size_t kPasswordSaltBytes = 16;
constexpr std::size_t kPasswordKeyBytes = 32;

// The parts are views into `s`, which must outlive them. Empty parts are kept, so "a..b" gives
// three and an empty input gives one; the verifiers rely on this when they check the count.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    auto pos = s.find(sep, start);
    parts.push_back(s.substr(start, pos == std::string_view::npos ? std::string_view::npos : pos - start));
    if (pos == std::string_view::npos) return parts;
    start = pos + 1;
  }
}

std::string pbkdf2(std::string_view password, std::string_view salt, int iterations) {
  std::string out(kPasswordKeyBytes, '\0');
  if (PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                        reinterpret_cast<const unsigned char*>(salt.data()), static_cast<int>(salt.size()),
                        iterations, EVP_sha256(), static_cast<int>(out.size()),
                        reinterpret_cast<unsigned char*>(out.data())) != 1)
    throw std::runtime_error("PBKDF2 failed");
  return out;
}

// Accepts lower-case digits only, the form to_hex writes. An odd length is refused, but empty
// input decodes to an empty string.
std::optional<std::string> from_hex(std::string_view hex) {
  if (hex.size() % 2) return std::nullopt;
  std::string out;
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    auto nib = [](char c) -> int {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      return -1;
    };
    int hi = nib(hex[i]), lo = nib(hex[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi * 16 + lo));
  }
  return out;
}

}  // namespace

std::string random_bytes(std::size_t n) {
  std::string out(n, '\0');
  // Any result but 1 throws, so the zero-filled buffer is not handed out as randomness.
  if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1)
    throw std::runtime_error("RAND_bytes failed");
  return out;
}

std::string random_hex(std::size_t bytes) { return to_hex(random_bytes(bytes)); }

std::string random_code() {
  // Rejection sampling keeps the six digits uniform.
  for (;;) {
    auto b = random_bytes(4);
    std::uint32_t v = 0;
    for (unsigned char c : b) v = (v << 8) | c;
    // 4294 source values map to each code. The 967,296 values from the limit up to 2^32 are drawn
    // again, because they would favour the codes below 967296.
    constexpr std::uint32_t limit = 4'294'000'000u;  // a multiple of 1'000'000
    if (v >= limit) continue;
    auto s = std::to_string(v % 1'000'000);
    // Restores leading zeros: 42 becomes "000042".
    return std::string(6 - s.size(), '0') + s;
  }
}

std::string to_hex(std::string_view bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  // The unsigned type matters: a negative char would index before the start of `digits`.
  for (unsigned char c : bytes) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

std::string sha256(std::string_view data) {
  std::string out(SHA256_DIGEST_LENGTH, '\0');
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(),
         reinterpret_cast<unsigned char*>(out.data()));
  return out;
}

std::string sha256_hex(std::string_view data) { return to_hex(sha256(data)); }

std::string hmac_sha256(std::string_view key, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (!HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
            reinterpret_cast<const unsigned char*>(data.data()), data.size(), out, &len))
    throw std::runtime_error("HMAC failed");
  return std::string(reinterpret_cast<char*>(out), len);
}

// Different lengths answer at once; for equal lengths the time does not depend on where the first
// difference lies.
bool equal_constant_time(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string base64_encode(std::string_view bytes) {
  static const char* table = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  // Written as i + 2 < size because size - 2 would wrap around for short input. "Man" is 0x4D616E
  // and becomes "TWFu".
  for (; i + 2 < bytes.size(); i += 3) {
    std::uint32_t v = (std::uint8_t(bytes[i]) << 16) | (std::uint8_t(bytes[i + 1]) << 8) | std::uint8_t(bytes[i + 2]);
    out += {table[v >> 18], table[(v >> 12) & 63], table[(v >> 6) & 63], table[v & 63]};
  }
  // One byte left over fills two characters ("M" gives "TQ=="); two fill three ("Ma" gives
  // "TWE=").
  if (i + 1 == bytes.size()) {
    std::uint32_t v = std::uint8_t(bytes[i]) << 16;
    out += {table[v >> 18], table[(v >> 12) & 63], '=', '='};
  } else if (i + 2 == bytes.size()) {
    std::uint32_t v = (std::uint8_t(bytes[i]) << 16) | (std::uint8_t(bytes[i + 1]) << 8);
    out += {table[v >> 18], table[(v >> 12) & 63], table[(v >> 6) & 63], '='};
  }
  return out;
}

std::string base64url_encode(std::string_view bytes) {
  auto s = base64_encode(bytes);
  while (!s.empty() && s.back() == '=') s.pop_back();
  for (auto& c : s) {
    if (c == '+') c = '-';
    else if (c == '/') c = '_';
  }
  return s;
}

std::optional<std::string> base64url_decode(std::string_view text) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '-') return 62;
    if (c == '_') return 63;
    return -1;
  };
  // A single leftover character carries six bits, too few for a byte, so no encoder produces this
  // length.
  if (text.size() % 4 == 1) return std::nullopt;
  std::string out;
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    int v = value(c);
    if (v < 0) return std::nullopt;
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xff));
    }
  }
  // Each byte string thus has one accepted spelling: "TQ" decodes to "M", while "TR" leaves the
  // bits 0001 and is refused.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return std::nullopt;  // non-canonical tail
  return out;
}

// A fresh salt makes two records of one password differ. Storing the iteration count lets the
// default change while older records still verify.
std::string hash_password(std::string_view password, int iterations) {
  auto salt = random_bytes(kPasswordSaltBytes);
  return "pbkdf2_sha256$" + std::to_string(iterations) + "$" + to_hex(salt) + "$" +
         to_hex(pbkdf2(password, salt, iterations));
}

bool verify_password(std::string_view password, std::string_view stored) {
  auto parts = split(stored, '$');
  if (parts.size() != 4 || parts[0] != "pbkdf2_sha256") return false;
  int iterations = 0;
  // stoi throws when there is no number or it does not fit an int; either way the record counts as
  // a mismatch.
  try {
    iterations = std::stoi(std::string(parts[1]));
  } catch (...) {
    return false;
  }
  auto salt = from_hex(parts[2]);
  auto key = from_hex(parts[3]);
  if (!salt || !key || iterations <= 0) return false;
  return equal_constant_time(pbkdf2(password, *salt, iterations), *key);
}

// The signature covers the encoded text rather than the JSON, so checking it never depends on
// serialising the claims the same way again.
std::string jwt_sign(const nlohmann::json& claims, std::string_view secret) {
  const nlohmann::json header = {{"alg", "HS256"}, {"typ", "JWT"}};
  auto signing_input = base64url_encode(header.dump()) + "." + base64url_encode(claims.dump());
  return signing_input + "." + base64url_encode(hmac_sha256(secret, signing_input));
}

std::optional<nlohmann::json> jwt_verify(std::string_view token, std::string_view secret) {
  auto parts = split(token, '.');
  if (parts.size() != 3) return std::nullopt;
  auto header_bytes = base64url_decode(parts[0]);
  auto claim_bytes = base64url_decode(parts[1]);
  auto signature = base64url_decode(parts[2]);
  if (!header_bytes || !claim_bytes || !signature) return std::nullopt;
  // With exceptions off, broken JSON gives a discarded value, which is_object() below also
  // rejects.
  auto header = nlohmann::json::parse(*header_bytes, nullptr, false);
  // Only our own algorithm: a token that names another one ("none" included) is refused.
  if (!header.is_object() || header.value("alg", "") != "HS256") return std::nullopt;
  // Takes the token up to its second dot exactly as received: parts of 3 and 5 characters give the
  // first 9.
  std::string signing_input(token.substr(0, parts[0].size() + 1 + parts[1].size()));
  // The claims are parsed only once the signature matches.
  if (!equal_constant_time(hmac_sha256(secret, signing_input), *signature)) return std::nullopt;
  auto claims = nlohmann::json::parse(*claim_bytes, nullptr, false);
  if (!claims.is_object()) return std::nullopt;
  return claims;
}

}  // namespace vx::service::crypto
