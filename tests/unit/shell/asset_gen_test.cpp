// The embedded fixture table, generated at build time, against the fixture folder on disk.
#include "shell/asset_build.hpp"
#include "shell/assets.hpp"
#include "vexamora_assets/fixture_pages.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace vx::shell {
namespace {

namespace fs = std::filesystem;

// Root of the fixture folder, set by the build as a macro. Asset paths are formed relative to it.
const fs::path kPages = VEXAMORA_FIXTURE_PAGES;

// Written apart from the generator: the digest through EVP, the encoding by a table of our own.
std::string expected_source(std::string_view text) {
  // EVP_MAX_MD_SIZE has room for any digest; size receives the real length, 32 bytes for SHA-256.
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(text.data(), text.size(), digest, &size, EVP_sha256(), nullptr);
  static constexpr char abc[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string b64;
  // Each step turns three bytes into four characters. The 32 bytes make ten full groups and one of
  // two bytes, so the result has 44 characters and ends in one "=".
  for (unsigned int i = 0; i < size; i += 3) {
    // Bytes past the end count as zero, and the lines below write "=" for them. The digest of
    // empty text begins e3 b0 c4, so v is 0xE3B0C4, which splits into 56, 59, 3 and 4 and gives
    // "47DE", the start of kEmptyHash.
    const unsigned v = digest[i] << 16 | (i + 1 < size ? digest[i + 1] << 8 : 0) |
                       (i + 2 < size ? digest[i + 2] : 0);
    b64 += abc[v >> 18 & 63];
    b64 += abc[v >> 12 & 63];
    b64 += i + 1 < size ? abc[v >> 6 & 63] : '=';
    b64 += i + 2 < size ? abc[v & 63] : '=';
  }
  // The single quotes belong to the source as a policy header spells it.
  return "'sha256-" + b64 + "'";
}

// Maps each path, written as the asset table writes it, to the file's bytes. The map keeps the
// paths sorted, and the order checks below rely on that.
std::map<std::string, std::string> files_on_disk() {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(kPages)) {
    if (!e.is_regular_file()) continue;
    // Binary mode keeps line ends as they are, since hashes and comparisons cover every byte.
    std::ifstream in(e.path(), std::ios::binary);
    // generic_string() writes "/" between folders on every platform, as asset paths need.
    out["/" + fs::relative(e.path(), kPages).generic_string()] =
        std::string(std::istreambuf_iterator<char>(in), {});
  }
  return out;
}

// Must equal the page's script text to the byte, with the leading line break and the indentation,
// because the hash covers them.
const std::string kIconScript =
    "\n  document.getElementById(\"icon\").addEventListener(\"click\", () => {\n"
    "    document.body.dataset.clicked = \"yes\";\n  });\n";
const std::string kMenuScript =
    "\n  const out = document.getElementById(\"result\");\n"
    "  out.innerHTML = window.marked ? window.marked(\"**ready**\") : \"ready\";\n";
// Hash of zero bytes, which is what a script element with no text of its own gets.
const std::string kEmptyHash = "'sha256-47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU='";

TEST(AssetGenerator, EveryFileDecompressesToItsBytes) {
  const auto& table = embedded::fixture_pages();
  const auto disk = files_on_disk();
  std::vector<std::string> paths;
  for (const auto& r : table.assets) paths.emplace_back(r.path);
  std::vector<std::string> want;
  for (const auto& [path, bytes] : disk) want.push_back(path);
  EXPECT_EQ(paths, want);  // same set, sorted

  for (const auto& [path, bytes] : disk) {
    // Looks the path up exactly as stored; the fallbacks for request paths are not involved here.
    const AssetRecord* record = find_asset(table, path);
    ASSERT_NE(record, nullptr) << path;
    auto got = asset_bytes(table, *record);
    ASSERT_TRUE(got.ok()) << got.error();
    EXPECT_EQ(*got, bytes) << path;
  }
}

TEST(AssetGenerator, IdenticalFilesShareOneBlock) {
  const auto& table = embedded::fixture_pages();
  const auto* a = find_asset(table, "/assets/lexend-deca-latin-Fx03font.woff2");
  const auto* b = find_asset(table, "/area-overlay/assets/lexend-deca-latin-Fx03font.woff2");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->offset, b->offset);
  EXPECT_EQ(a->compressed_size, b->compressed_size);

  // Distinct contents never share, and the blocks tile the blob.
  std::set<std::string> contents;
  // Keyed by offset, so files that share a block fall into one entry and the walk below goes
  // through the blob from front to back.
  std::map<std::size_t, std::size_t> blocks;
  for (const auto& [path, bytes] : files_on_disk()) {
    contents.insert(bytes);
    const auto* r = find_asset(table, path);
    blocks[r->offset] = r->compressed_size;
  }
  // Fewer blocks than contents would mean that different files share one; more would mean that
  // equal files were stored twice.
  EXPECT_EQ(blocks.size(), contents.size());
  // Each block has to start where the one before it ended, and the last has to end with the blob,
  // so there are no gaps and no overlaps.
  std::size_t end = 0;
  for (auto [offset, size] : blocks) {
    EXPECT_EQ(offset, end);
    end = offset + size;
  }
  EXPECT_EQ(end, table.blob.size());
}

TEST(AssetGenerator, GlobalHashesOfScriptFilesInPathOrder) {
  const auto& table = embedded::fixture_pages();
  std::vector<std::string> want;
  for (const auto& [path, bytes] : files_on_disk()) {
    if (path.ends_with(".js")) want.push_back(expected_source(bytes));  // never .js.map or .css
  }
  // Without a fixed count, a fixture folder that lost its scripts would compare two empty lists
  // and pass.
  ASSERT_EQ(want.size(), 3u);
  EXPECT_EQ(std::vector<std::string>(table.global_script_hashes.begin(),
                                     table.global_script_hashes.end()),
            want);
}

TEST(AssetGenerator, PageHashesOfEveryScriptElement) {
  const auto& table = embedded::fixture_pages();
  // Makes sure first that the page still holds this text, so that an edited fixture fails here and
  // not as a puzzling hash mismatch.
  ASSERT_NE(files_on_disk().at("/text-assistant/icon.html").find(kIconScript), std::string::npos);
  // Tests the helper itself against known values before the expectations below are built with it.
  EXPECT_EQ(expected_source(""), kEmptyHash);
  // Computed once outside the program (openssl dgst -sha256 -binary | base64).
  EXPECT_EQ(expected_source(kIconScript), "'sha256-ZDsgYQk2p/G4VweNTFiHlNjQ02vgdTahdce4x7QEEWY='");

  // Hashes stand in document order, one for each script element. Whole maps are compared, so a
  // page listed without reason fails as well as a missing one.
  const std::map<std::string, std::vector<std::string>> want = {
      {"/index.html", {kEmptyHash}},
      {"/area-overlay/index.html", {kEmptyHash}},
      {"/text-assistant/icon.html", {expected_source(kIconScript)}},
      // The commented-out element is no script; the upper-case one is.
      {"/text-assistant/menu.html", {kEmptyHash, expected_source(kMenuScript)}},
  };
  std::map<std::string, std::vector<std::string>> got;
  for (const auto& p : table.page_script_hashes) {
    got[std::string(p.path)] = std::vector<std::string>(p.hashes.begin(), p.hashes.end());
  }
  EXPECT_EQ(got, want);
}

TEST(AssetGenerator, InMemoryBuildMatchesTheEmbeddedTable) {
  auto files = read_page_folder(kPages);
  ASSERT_TRUE(files.ok()) << files.error();
  auto built = build_assets(*files, 11);
  ASSERT_TRUE(built.ok()) << built.error();
  const AssetTable mine = (*built)->table();
  const AssetTable& embedded = embedded::fixture_pages();
  // The sizes must agree first, because this form of std::equal reads as many bytes from the
  // second range as the first one has.
  ASSERT_EQ(mine.blob.size(), embedded.blob.size());
  EXPECT_TRUE(std::equal(mine.blob.begin(), mine.blob.end(), embedded.blob.begin()));
}

// One scanner case; texts holds an entry for each script element in document order, also for one
// that is empty.
struct ScanCase {
  std::string name;
  std::string html;
  std::vector<std::string> texts;
};

TEST(ScriptScanner, TextOfEachScriptElement) {
  // The texts must be what a browser hashes, so "\r\n" and a lone "\r" become "\n", as HTML
  // parsing makes them. An element with only a src still gives an empty text, and a ">" inside a
  // quoted attribute does not end the tag.
  const std::vector<ScanCase> cases = {
      {"plain", "<script>a()</script>", {"a()"}},
      {"external_is_empty", "<script src=\"/x.js\"></script><script>b</script>", {"", "b"}},
      {"case_insensitive", "<SCRIPT>c</Script >", {"c"}},
      {"quoted_gt_in_attribute", "<script data-x=\"a>b\" nonce='q>'>d</script>", {"d"}},
      {"comment_skipped", "<!-- <script>no</script> --><script>e</script>", {"e"}},
      {"not_a_script_tag", "<scripts>no</scripts><scriptx>no</scriptx>", {}},
      {"line_breaks_normalised", "<script>f\r\ng\rh</script>", {"f\ng\nh"}},
      {"unclosed_runs_to_end", "<script>tail", {"tail"}},
      {"markup_inside_is_text", "<script>'<div>'</script>", {"'<div>'"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(script_element_texts(c.html), c.texts) << c.name;
  }
}

TEST(AssetBuild, RefusesWhatCouldNeverBeServedRight) {
  // Serving replaces each placeholder with a nonce, which would change the script's text after its
  // hash was taken, and the browser would then block it.
  const std::string placeholder_in_script =
      "<script>const n = \"" + std::string(kScriptNoncePlaceholder) + "\";</script>";
  auto bad_page = build_assets({{"/p.html", placeholder_in_script}}, 1);
  ASSERT_FALSE(bad_page.ok());
  EXPECT_EQ(bad_page.error(), "nonce placeholder inside a script's text in /p.html");

  auto duplicate = build_assets({{"/a", "1"}, {"/a", "2"}}, 1);
  ASSERT_FALSE(duplicate.ok());
  EXPECT_EQ(duplicate.error(), "duplicate asset path: /a");

  auto relative = build_assets({{"a", "1"}}, 1);
  ASSERT_FALSE(relative.ok());
  EXPECT_EQ(relative.error(), "asset path must begin with /: a");

  // A missing folder comes back as a failed result, not as an exception.
  EXPECT_FALSE(read_page_folder(kPages / "no-such-folder").ok());
}

TEST(AssetBuild, EmptyFilesAndOddPathsSurvive) {
  auto built = build_assets({{"/empty.txt", ""}, {"/a \"q\"\\?.txt", "x"}}, 11);
  ASSERT_TRUE(built.ok()) << built.error();
  const AssetTable table = (*built)->table();
  const auto* empty = find_asset(table, "/empty.txt");
  ASSERT_NE(empty, nullptr);
  EXPECT_EQ(asset_bytes(table, *empty).value(), "");
  // The generated source spells the path as an escaped literal.
  EXPECT_NE(generated_table_cpp(**built, "odd").find(R"("/a \"q\"\\\077.txt"sv)"),
            std::string::npos);
}

TEST(AssetBuild, AssemblerSourcePullsTheBlobIn) {
  // The folder name has a space in it, so the path must stay inside quotes in the assembler
  // source. The first argument becomes part of the symbol name.
  const std::string s = generated_blob_asm("pages", "/tmp/out dir/pages.blob");
  EXPECT_NE(s.find(".incbin \"/tmp/out dir/pages.blob\""), std::string::npos);
  EXPECT_NE(s.find(".global vexamora_assets_pages_blob"), std::string::npos);
  // Without this note the GNU linker may give the whole program an executable stack.
  EXPECT_NE(s.find(".note.GNU-stack"), std::string::npos);
}

}  // namespace
}  // namespace vx::shell
