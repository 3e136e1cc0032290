/*
 * Turns a request target into a response from a read-only asset table: the path is resolved to a
 * record, the record's block is decompressed, and a content type is chosen. HTML pages then pass
 * through complete_page, which supplies both the final body and the policy header. Lookups are
 * binary searches, so assets and page hash lists must be sorted by path, the order build_assets
 * produces. Records and hashes handed out point into the table, which must outlive them.
 */
#include "shell/assets.hpp"

#include <brotli/decode.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>

namespace vx::shell {

namespace {

constexpr std::string_view kMainPage = "index.html";

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool ends_with_html(std::string_view path) { return path.ends_with(".html"); }

// The bytes must stand exactly at offset `at`. The entries use sv literals because several contain
// NUL bytes, which would cut a plain C string short; the wasm entry is split in two so that the
// "a" of "asm" is not read as part of the hex escape.
struct Signature {
  std::size_t at;
  std::string_view bytes;
  std::string_view type;
};

using namespace std::string_view_literals;

// Signatures of the binary kinds a page build carries: images, fonts, archives, media.
constexpr std::array kSignatures = {
    Signature{0, "\x89PNG\r\n\x1a\n"sv, "image/png"},
    Signature{0, "\xff\xd8\xff"sv, "image/jpeg"},
    Signature{0, "GIF87a"sv, "image/gif"},
    Signature{0, "GIF89a"sv, "image/gif"},
    Signature{8, "WEBP"sv, "image/webp"},  // after "RIFF" and a size, checked below
    Signature{0, "\x00\x00\x01\x00"sv, "image/vnd.microsoft.icon"},
    Signature{0, "wOF2"sv, "font/woff2"},
    Signature{0, "wOFF"sv, "font/woff"},
    Signature{0, "\x00\x01\x00\x00\x00"sv, "font/ttf"},
    Signature{0, "OTTO"sv, "font/otf"},
    Signature{0, "PK\x03\x04"sv, "application/zip"},
    Signature{0, "\x1f\x8b"sv, "application/gzip"},
    Signature{0, "%PDF-"sv, "application/pdf"},
    Signature{0, "\x00" "asm"sv, "application/wasm"},
    Signature{4, "ftyp"sv, "video/mp4"},
};

std::string_view sniff(std::string_view bytes) {
  for (const auto& s : kSignatures) {
    if (bytes.size() < s.at + s.bytes.size()) continue;
    if (bytes.substr(s.at, s.bytes.size()) != s.bytes) continue;
    // "WEBP" at offset 8 counts only inside a RIFF container; otherwise the search goes on.
    if (s.type == "image/webp" && !bytes.starts_with("RIFF")) continue;
    return s.type;
  }
  return {};
}

std::string_view type_by_ending(std::string_view path) {
  const std::size_t dot = path.rfind('.');
  // The last dot is sought in the whole path, so "/v1.2/about" yields the ending "2/about", which
  // matches nothing and falls through to text/html.
  if (dot == std::string_view::npos) return "text/html";
  std::string ending(path.substr(dot + 1));
  std::transform(ending.begin(), ending.end(), ending.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 15> table = {{
      {"html", "text/html"},
      {"js", "text/javascript"},
      {"mjs", "text/javascript"},
      {"css", "text/css"},
      {"less", "text/css"},
      {"sass", "text/css"},
      {"styl", "text/css"},
      {"json", "application/json"},
      {"jsonld", "application/ld+json"},
      {"svg", "image/svg+xml"},
      {"ico", "image/vnd.microsoft.icon"},
      {"csv", "text/csv"},
      {"txt", "text/plain"},
      {"rtf", "application/rtf"},
      {"mp4", "video/mp4"},
  }};
  if (ending == "bin") return "application/octet-stream";
  for (const auto& [e, type] : table) {
    if (e == ending) return type;
  }
  return "text/html";
}

}  // namespace

const AssetRecord* find_asset(const AssetTable& table, std::string_view path) {
  auto it = std::lower_bound(table.assets.begin(), table.assets.end(), path,
                             [](const AssetRecord& r, std::string_view p) { return r.path < p; });
  return it != table.assets.end() && it->path == path ? &*it : nullptr;
}

Result<std::string> asset_bytes(const AssetTable& table, const AssetRecord& record) {
  // Comparing the size with what remains after the offset avoids the overflow that offset +
  // compressed_size could cause.
  if (record.offset > table.blob.size() ||
      record.compressed_size > table.blob.size() - record.offset) {
    return Err{"asset block out of range: " + std::string(record.path)};
  }
  std::string out(record.size, '\0');
  std::size_t decoded = out.size();
  const auto status = BrotliDecoderDecompress(
      record.compressed_size, table.blob.data() + record.offset, &decoded,
      reinterpret_cast<std::uint8_t*>(out.data()));
  // A block that decodes to fewer bytes than recorded would leave trailing zeros in the buffer, so
  // the length is checked as well as the status.
  if (status != BROTLI_DECODER_RESULT_SUCCESS || decoded != record.size) {
    return Err{"asset could not be decompressed: " + std::string(record.path)};
  }
  return out;
}

std::vector<std::string_view> script_hashes(const AssetTable& table, std::string_view path) {
  std::vector<std::string_view> out(table.global_script_hashes.begin(),
                                    table.global_script_hashes.end());
  auto it = std::lower_bound(
      table.page_script_hashes.begin(), table.page_script_hashes.end(), path,
      [](const PageScriptHashes& p, std::string_view key) { return p.path < key; });
  // Pages without scripts have no entry and get the global hashes alone.
  if (it != table.page_script_hashes.end() && it->path == path) {
    out.insert(out.end(), it->hashes.begin(), it->hashes.end());
  }
  return out;
}

std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // A malformed or cut-off escape stays as literal text. Output is not decoded again: "%2541"
    // becomes "%41", not "A".
    if (text[i] == '%' && i + 2 < text.size()) {
      const int hi = hex_value(text[i + 1]);
      const int lo = hex_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

Result<const AssetRecord*> resolve_asset(const AssetTable& table, std::string_view request_path) {
  // The query is cut before decoding, so an encoded "%3F" remains part of the path.
  const std::string_view raw = request_path.substr(0, request_path.find_first_of("?#"));
  const std::string path = percent_decode(raw);

  std::string_view key = path;
  if (key.ends_with('/')) key.remove_suffix(1);
  if (key.empty()) {
    key = kMainPage;
  } else if (key.front() == '/') {
    key.remove_prefix(1);
  }
  const std::string base = "/" + std::string(key);
  // For "/docs/" this tries "/docs", "/docs.html", "/docs/index.html" and finally "/index.html".
  // An unknown path therefore gets the main page, and the error below arises only when the table
  // has no main page.
  for (const std::string& candidate :
       {base, base + ".html", base + "/index.html", "/" + std::string(kMainPage)}) {
    if (const AssetRecord* hit = find_asset(table, candidate)) return hit;
  }
  return Err{"asset not found: " + path};
}

std::string content_type_for(std::string_view path, std::string_view bytes) {
  // A signature outranks the ending, so PNG bytes named "x.js" are image/png; paths ending in
  // ".svg" go by their ending alone.
  if (!path.ends_with(".svg")) {
    if (auto sniffed = sniff(bytes); !sniffed.empty()) return std::string(sniffed);
  }
  return std::string(type_by_ending(path));
}

Result<AssetResponse> serve_asset(const AssetTable& table, std::string_view request_path,
                                  const CspPolicy& policy, const NonceSource& nonce) {
  auto hit = resolve_asset(table, request_path);
  if (!hit) return Err{hit.take_error()};
  const AssetRecord& record = **hit;
  auto bytes = asset_bytes(table, record);
  if (!bytes) return Err{bytes.take_error()};

  AssetResponse response;
  response.path = std::string(record.path);
  response.content_type = content_type_for(record.path, *bytes);
  if (ends_with_html(record.path)) {
    // Hashes are looked up by the resolved path: a request for "/docs" may be answered by
    // "/docs.html", whose hashes are stored under that name.
    const auto hashes = script_hashes(table, record.path);
    CompletedPage page = complete_page(*bytes, policy, hashes, {}, nonce);
    response.body = std::move(page.html);
    response.csp = std::move(page.header);
  } else {
    response.body = std::move(*bytes);
  }
  return response;
}

}  // namespace vx::shell
