#pragma once
// The few primitives the stand-in needs: randomness, digests, HMAC, base64url and HS256 JWTs.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace vx::service::crypto {

std::string random_bytes(std::size_t n);
std::string random_hex(std::size_t bytes);
// Six decimal digits, uniformly drawn.
std::string random_code();
std::string to_hex(std::string_view bytes);
std::string sha256(std::string_view data);
std::string sha256_hex(std::string_view data);
std::string hmac_sha256(std::string_view key, std::string_view data);
bool equal_constant_time(std::string_view a, std::string_view b);

std::string base64url_encode(std::string_view bytes);
std::optional<std::string> base64url_decode(std::string_view text);
std::string base64_encode(std::string_view bytes);

// PBKDF2-HMAC-SHA256; the stored form carries its salt and iteration count.
inline constexpr int kDefaultPasswordIterations = 100'000;
std::string hash_password(std::string_view password, int iterations = kDefaultPasswordIterations);
bool verify_password(std::string_view password, std::string_view stored);

std::string jwt_sign(const nlohmann::json& claims, std::string_view secret);
// The claims of a well-formed HS256 token with a valid signature, else nothing.
// Expiry is the caller's to check.
std::optional<nlohmann::json> jwt_verify(std::string_view token, std::string_view secret);

}  // namespace vx::service::crypto
