#include "support/base64.hpp"

#include <array>

#include "support/text.hpp"

namespace vx::base64 {

namespace {

constexpr std::string_view kStandard =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kUrlSafe =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
constexpr std::uint8_t kInvalid = 0xFF;
constexpr char kPad = '=';

using Table = std::array<std::uint8_t, 256>;

constexpr Table make_table(std::string_view alphabet) {
  Table t{};
  for (auto& v : t) v = kInvalid;
  for (std::size_t i = 0; i < alphabet.size(); ++i) {
    t[static_cast<unsigned char>(alphabet[i])] = static_cast<std::uint8_t>(i);
  }
  return t;
}

constexpr Table kStandardTable = make_table(kStandard);
constexpr Table kUrlSafeTable = make_table(kUrlSafe);

std::string encode_with(std::span<const std::uint8_t> in, std::string_view alphabet, bool pad) {
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    const std::uint32_t n = (in[i] << 16) | (in[i + 1] << 8) | in[i + 2];
    out += alphabet[(n >> 18) & 63];
    out += alphabet[(n >> 12) & 63];
    out += alphabet[(n >> 6) & 63];
    out += alphabet[n & 63];
  }
  const std::size_t rest = in.size() - i;
  if (rest == 0) return out;
  const std::uint32_t n = (in[i] << 16) | (rest == 2 ? in[i + 1] << 8 : 0);
  out += alphabet[(n >> 18) & 63];
  out += alphabet[(n >> 12) & 63];
  if (rest == 2) out += alphabet[(n >> 6) & 63];
  if (pad) out.append(3 - rest, kPad);
  return out;
}

std::span<const std::uint8_t> as_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

Err<std::string> invalid_symbol(unsigned char byte, std::size_t offset) {
  return Err{vx::fmt("Invalid symbol {}, offset {}.", static_cast<unsigned>(byte), offset)};
}

// The order in which faults are found decides which message a page sees, so it is kept
// exactly: a stray final byte first, then the full groups in order, then the last group.
Result<std::vector<std::uint8_t>> decode_with(std::string_view in, const Table& table,
                                              bool padded) {
  std::vector<std::uint8_t> out;
  if (in.empty()) return out;
  const auto valid = [&](unsigned char b) { return table[b] != kInvalid; };
  const std::size_t rem = in.size() % 4;

  // A single byte past the last full group that cannot be part of the text at all (a
  // trailing line break, say) is named before anything else.
  if (rem == 1) {
    const auto last = static_cast<unsigned char>(in.back());
    if (!(padded && last == kPad) && !valid(last)) return invalid_symbol(last, in.size() - 1);
  }

  // The last group is left to the suffix step even when complete: it may hold padding.
  const std::size_t body = rem == 0 ? in.size() - 4 : in.size() - rem;
  out.reserve(body / 4 * 3 + 3);
  for (std::size_t i = 0; i < body; i += 4) {
    std::uint32_t n = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      const auto b = static_cast<unsigned char>(in[i + k]);
      if (!valid(b)) return invalid_symbol(b, i + k);
      n = (n << 6) | table[b];
    }
    out.push_back(static_cast<std::uint8_t>(n >> 16));
    out.push_back(static_cast<std::uint8_t>(n >> 8));
    out.push_back(static_cast<std::uint8_t>(n));
  }

  std::size_t symbols = 0;
  std::size_t pads = 0;
  std::size_t first_pad = 0;
  unsigned char last_symbol = 0;
  std::uint32_t bits = 0;  // symbols packed from the top, 6 bits each
  for (std::size_t k = 0; body + k < in.size(); ++k) {
    const auto b = static_cast<unsigned char>(in[body + k]);
    if (padded && b == kPad) {
      // Padding can only follow two or three symbols of a group.
      if (k < 2) return invalid_symbol(b, body + k);
      if (pads == 0) first_pad = k;
      ++pads;
      continue;
    }
    if (pads > 0) return invalid_symbol(kPad, body + first_pad);
    if (!valid(b)) return invalid_symbol(b, body + k);
    bits |= std::uint32_t{table[b]} << (26 - 6 * symbols);
    last_symbol = b;
    ++symbols;
  }

  if (symbols < 2) return Err{vx::fmt("Invalid input length: {}", body + symbols)};
  if (padded && (symbols + pads) % 4 != 0) return Err{std::string("Invalid padding")};

  const std::size_t bytes = symbols * 6 / 8;
  const std::uint32_t unused = ~std::uint32_t{0} >> (bytes * 8);
  if ((bits & unused) != 0) {
    return Err{vx::fmt("Invalid last symbol {}, offset {}.", static_cast<unsigned>(last_symbol),
                       body + symbols - 1)};
  }
  for (std::size_t i = 0; i < bytes; ++i) {
    out.push_back(static_cast<std::uint8_t>(bits >> (24 - 8 * i)));
  }
  return out;
}

}  // namespace

std::string encode(std::span<const std::uint8_t> bytes) { return encode_with(bytes, kStandard, true); }
std::string encode(std::string_view bytes) { return encode(as_bytes(bytes)); }

Result<std::vector<std::uint8_t>> decode(std::string_view text) {
  return decode_with(text, kStandardTable, true);
}

std::string encode_url_safe_unpadded(std::span<const std::uint8_t> bytes) {
  return encode_with(bytes, kUrlSafe, false);
}
std::string encode_url_safe_unpadded(std::string_view bytes) {
  return encode_url_safe_unpadded(as_bytes(bytes));
}

Result<std::vector<std::uint8_t>> decode_url_safe_unpadded(std::string_view text) {
  return decode_with(text, kUrlSafeTable, false);
}

}  // namespace vx::base64
