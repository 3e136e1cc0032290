#pragma once
// Checking minisign signatures (Ed25519 through libsodium). A public key is "Ed" + 8-byte key
// id + 32-byte key; a signature file holds an untrusted comment, the signature line ("Ed":
// over the data, "ED": over its BLAKE2b-512 hash) + key id + 64 bytes, the trusted comment,
// and a global signature over signature || trusted comment that vouches for that comment.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "support/result.hpp"

namespace vx::updater {

using KeyId = std::array<std::uint8_t, 8>;

struct PublicKey {
  KeyId key_id{};
  std::array<std::uint8_t, 32> key{};
};

struct Signature {
  bool prehashed = false;  // "ED": the data's BLAKE2b-512 hash was signed
  KeyId key_id{};
  std::array<std::uint8_t, 64> signature{};
  std::string trusted_comment;  // without the "trusted comment: " label
  std::array<std::uint8_t, 64> global_signature{};
};

// Accepts the key line alone, the two-line key file, or that file in base64 (as the
// build-time setting carries it).
Result<PublicKey> parse_public_key(std::string_view text);
// Accepts the four-line signature file, or that file in base64 (as update manifests carry it).
Result<Signature> parse_signature(std::string_view text);

// Ok only when the key ids match and both the signature and the global signature verify.
Status verify(const PublicKey& key, const Signature& signature, std::string_view data);

// The key id as minisign prints it (16 upper-case hex digits).
std::string key_id_text(const KeyId& id);

}  // namespace vx::updater
