#pragma once
// Building an asset table from a folder of built pages: what the build-time generator writes into
// the program, and what the loopback test server builds in memory from a folder at start.
#include "shell/assets.hpp"
#include "support/result.hpp"

#include <deque>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace vx::shell {

struct SourceFile {
  std::string path;   // "/" + location under the root, "/" separated
  std::string bytes;
};

// Every regular file under `root`, sorted by path.
Result<std::vector<SourceFile>> read_page_folder(const std::filesystem::path& root);

// "'sha256-" + standard base64 of the SHA-256 of `bytes` + "'".
std::string sha256_source(std::string_view bytes);

// The text content of every <script> element in document order, as the web view's parser sees it
// (line breaks normalised to "\n"); an element with a `src` has empty text.
std::vector<std::string> script_element_texts(std::string_view html);

// One hash per <script> element; refuses a page whose script text holds a nonce placeholder.
Result<std::vector<std::string>> page_script_hashes(std::string_view path, std::string_view html);

// An asset table that owns its storage. Not movable: the table points into it.
class BuiltAssets {
 public:
  BuiltAssets() = default;
  BuiltAssets(const BuiltAssets&) = delete;
  BuiltAssets& operator=(const BuiltAssets&) = delete;

  AssetTable table() const;
  const std::string& blob() const { return blob_; }
  std::size_t block_count() const { return blocks_; }

 private:
  friend Result<std::unique_ptr<BuiltAssets>> build_assets(const std::vector<SourceFile>&, int);
  std::string blob_;
  std::size_t blocks_ = 0;
  std::deque<std::string> strings_;  // stable storage for the views below
  std::vector<AssetRecord> records_;
  std::vector<std::string_view> global_hashes_;
  std::deque<std::vector<std::string_view>> page_hash_lists_;
  std::vector<PageScriptHashes> pages_;
};

// Compresses every file with Brotli at `quality` (0-11); identical files share one block.
Result<std::unique_ptr<BuiltAssets>> build_assets(const std::vector<SourceFile>& files,
                                                  int quality = 11);

// The generated sources that embed a built table: `name` is a C identifier; the blob file is
// pulled in by the assembler with .incbin.
std::string generated_header(std::string_view name);
std::string generated_table_cpp(const BuiltAssets& assets, std::string_view name);
std::string generated_blob_asm(std::string_view name, const std::filesystem::path& blob_file);

}  // namespace vx::shell
