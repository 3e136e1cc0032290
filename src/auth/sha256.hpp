#pragma once
// SHA-256 (FIPS 180-4). Small enough to keep here, so the core does not need a crypto library
// for the one digest it takes.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace vx::auth {

std::array<std::uint8_t, 32> sha256(std::string_view bytes);
// The digest as 64 lower-case hexadecimal digits, high nibble first.
std::string sha256_hex(std::string_view bytes);

}  // namespace vx::auth
