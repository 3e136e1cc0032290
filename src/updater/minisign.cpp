/*
 * Decodes minisign keys and signatures from text into fixed-size arrays and checks data against
 * them with libsodium. Both parsers take the same path: unwrap removes an optional outer base64
 * layer, lines_of cuts the text up, and line count, labels, decoded sizes and algorithm letters
 * are tested before copy_into takes the bytes. verify needs both parsed results plus the complete
 * data, and passes only after two signature checks.
 */
#include "updater/minisign.hpp"

#include <sodium.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "support/base64.hpp"

namespace vx::updater {

namespace {

constexpr std::string_view kUntrusted = "untrusted comment:";
constexpr std::string_view kTrusted = "trusted comment: ";

// The static is initialised once, even with several threads calling, and a failed start is
// remembered for the whole run. sodium_init answers 1 if the library was already running, hence >=
// 0.
bool sodium_ready() {
  static const bool ok = sodium_init() >= 0;
  return ok;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r' || s.front() == '\n'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

// Gives views into text, so the string behind them must stay alive; both parsers hold it in a
// local. Trailing blank lines are dropped because the parsers test exact line counts, but blank
// lines further up still count.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  while (!lines.empty() && trim(lines.back()).empty()) lines.pop_back();
  return lines;
}

// Text given base64-wrapped (one token, no comment label) is unwrapped once.
std::string unwrap(std::string_view text) {
  text = trim(text);
  if (text.starts_with(kUntrusted)) return std::string(text);
  auto decoded = base64::decode(text);
  if (!decoded) return std::string(text);
  std::string inner(decoded->begin(), decoded->end());
  // A bare key line is valid base64 too, but its decoded bytes lack the label, so the original
  // text is returned for the parser to handle.
  if (trim(inner).starts_with(kUntrusted)) return inner;
  return std::string(text);
}

// Does no bounds check: in must hold at least from + N bytes, which the callers' exact size tests
// guarantee.
template <std::size_t N>
void copy_into(std::array<std::uint8_t, N>& out, const std::vector<std::uint8_t>& in,
               std::size_t from) {
  std::copy_n(in.begin() + static_cast<std::ptrdiff_t>(from), N, out.begin());
}

}  // namespace

Result<PublicKey> parse_public_key(std::string_view text) {
  const std::string plain = unwrap(text);
  std::vector<std::string_view> lines = lines_of(plain);
  std::string_view key_line;
  if (lines.size() == 1 && !lines[0].starts_with(kUntrusted)) {
    key_line = lines[0];
  } else if (lines.size() == 2 && lines[0].starts_with(kUntrusted)) {
    key_line = lines[1];
  } else {
    return Err{"Invalid public key: expected a comment line and a key line"};
  }
  auto bytes = base64::decode(trim(key_line));
  // 2 algorithm letters, 8 bytes of key id and 32 of key make 42, hence the offsets 2 and 10
  // below.
  if (!bytes || bytes->size() != 42) return Err{"Invalid public key: malformed key line"};
  if ((*bytes)[0] != 'E' || (*bytes)[1] != 'd') {
    return Err{"Invalid public key: unsupported signature algorithm"};
  }
  PublicKey key;
  copy_into(key.key_id, *bytes, 2);
  copy_into(key.key, *bytes, 10);
  return key;
}

Result<Signature> parse_signature(std::string_view text) {
  const std::string plain = unwrap(text);
  std::vector<std::string_view> lines = lines_of(plain);
  if (lines.size() != 4 || !lines[0].starts_with(kUntrusted) || !lines[2].starts_with(kTrusted)) {
    return Err{"Invalid signature: expected four lines (comment, signature, trusted comment, "
               "global signature)"};
  }
  auto sig = base64::decode(trim(lines[1]));
  // 2 letters, 8 bytes of key id and 64 of signature make 74.
  if (!sig || sig->size() != 74) return Err{"Invalid signature: malformed signature line"};
  Signature out;
  if ((*sig)[0] == 'E' && (*sig)[1] == 'd') {
    out.prehashed = false;
  } else if ((*sig)[0] == 'E' && (*sig)[1] == 'D') {
    out.prehashed = true;
  } else {
    return Err{"Invalid signature: unsupported signature algorithm"};
  }
  copy_into(out.key_id, *sig, 2);
  copy_into(out.signature, *sig, 10);
  // Only the label is cut off; the rest must stay byte for byte, because the global signature
  // covers it.
  out.trusted_comment = std::string(lines[2].substr(kTrusted.size()));
  auto global = base64::decode(trim(lines[3]));
  if (!global || global->size() != 64) return Err{"Invalid signature: malformed global signature"};
  copy_into(out.global_signature, *global, 0);
  return out;
}

Status verify(const PublicKey& key, const Signature& signature, std::string_view data) {
  if (!sodium_ready()) return Err{"Signature check unavailable: libsodium failed to start"};
  // A matching id proves nothing by itself; this test lets a wrong key be named in the message
  // before the real check.
  if (key.key_id != signature.key_id) {
    return Err{"Signature was made with key " + key_id_text(signature.key_id) +
               ", expected key " + key_id_text(key.key_id)};
  }
  std::array<std::uint8_t, crypto_generichash_BYTES_MAX> digest{};
  const auto* message = reinterpret_cast<const unsigned char*>(data.data());
  unsigned long long message_len = data.size();
  // Pointing message at the digest lets one call below serve both kinds of signature.
  if (signature.prehashed) {
    crypto_generichash(digest.data(), digest.size(), message, data.size(), nullptr, 0);
    message = digest.data();
    message_len = digest.size();
  }
  if (crypto_sign_verify_detached(signature.signature.data(), message, message_len,
                                  key.key.data()) != 0) {
    return Err{"Signature verification failed"};
  }
  // The signed order is signature bytes first, then comment, which ties the comment to this one
  // signature.
  std::vector<std::uint8_t> global(signature.signature.begin(), signature.signature.end());
  global.insert(global.end(), signature.trusted_comment.begin(), signature.trusted_comment.end());
  if (crypto_sign_verify_detached(signature.global_signature.data(), global.data(), global.size(),
                                  key.key.data()) != 0) {
    return Err{"Trusted comment verification failed"};
  }
  return {};
}

std::string key_id_text(const KeyId& id) {
  // Stored little-endian: printed from the last byte to the first.
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // An id of A5, six zero bytes and 01 prints as 01000000000000A5.
  for (auto it = id.rbegin(); it != id.rend(); ++it) {
    out += kHex[*it >> 4];
    out += kHex[*it & 0xF];
  }
  return out;
}

}  // namespace vx::updater
