#pragma once
// The pages embedded in the program and the logic that serves them to windows: path resolution
// with its fallbacks, decompression on every request, content types, and the per-response
// content-security policy of HTML pages. The table itself is generated at build time
// (vexamora_embed_assets in CMake) or, for the test server, built in memory from a folder.
#include "shell/csp.hpp"
#include "support/result.hpp"

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vx::shell {

struct AssetRecord {
  std::string_view path;        // "/" + location under the pages' root, "/" separated
  std::size_t offset = 0;       // of the compressed block in the blob
  std::size_t compressed_size = 0;
  std::size_t size = 0;         // decompressed
};

struct PageScriptHashes {
  std::string_view path;
  std::span<const std::string_view> hashes;  // one per <script> element, document order
};

struct AssetTable {
  std::span<const unsigned char> blob;        // every compressed block, identical files share one
  std::span<const AssetRecord> assets;        // sorted by path
  std::span<const std::string_view> global_script_hashes;  // of every .js asset, in path order
  std::span<const PageScriptHashes> page_script_hashes;     // sorted by path
};

// Exact-path lookup; null when absent.
const AssetRecord* find_asset(const AssetTable& table, std::string_view path);

// Decompresses the block anew; fails only for a damaged table.
Result<std::string> asset_bytes(const AssetTable& table, const AssetRecord& record);

// The global hashes followed by the page's own (none of its own for a path without any).
std::vector<std::string_view> script_hashes(const AssetTable& table, std::string_view path);

// "%41" -> "A"; a "%" not followed by two hex digits stays as it is.
std::string percent_decode(std::string_view text);

// The asset that answers a request path (query and fragment play no part): the exact asset, then
// path + ".html", path + "/index.html", and finally the main page. Fails with
// "asset not found: {path}" only when even the main page is missing.
Result<const AssetRecord*> resolve_asset(const AssetTable& table, std::string_view request_path);

// By the content's signature where one is known (not for .svg), else by the path's ending.
std::string content_type_for(std::string_view path, std::string_view bytes);

struct AssetResponse {
  std::string path;  // the asset that answered
  std::string content_type;
  std::string body;
  std::string csp;   // the Content-Security-Policy header value; empty for non-HTML assets
};

Result<AssetResponse> serve_asset(const AssetTable& table, std::string_view request_path,
                                  const CspPolicy& policy = configured_csp(),
                                  const NonceSource& nonce = random_nonce);

}  // namespace vx::shell
