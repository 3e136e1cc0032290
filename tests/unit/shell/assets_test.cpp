/*
 * Follows a request path to the asset that answers it: the record is chosen, its block
 * decompressed, its content type named and, for HTML, its policy completed. The routing and
 * serving tests use the embedded fixture pages, while the not-found and damage tests build small
 * tables in memory. A table refers to its blob by pointer and size, so each built result stays in
 * a local variable while its table is in use. Failures come back as results with an exact error
 * text.
 */
#include "shell/asset_build.hpp"
#include "shell/assets.hpp"
#include "vexamora_assets/fixture_pages.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vx::shell {
namespace {

const AssetTable& fixture() { return embedded::fixture_pages(); }

// A request as the page sends it, and the path of the record that has to answer it.
struct ResolveCase {
  std::string request;
  std::string asset;
};

// GoogleTest finds this by argument-dependent lookup and shows the request for a case in place of
// raw bytes.
void PrintTo(const ResolveCase& c, std::ostream* os) { *os << '"' << c.request << '"'; }

class AssetResolution : public testing::TestWithParam<ResolveCase> {};

TEST_P(AssetResolution, RequestPathAnsweredByAsset) {
  auto hit = resolve_asset(fixture(), GetParam().request);
  ASSERT_TRUE(hit.ok()) << hit.error();
  EXPECT_EQ((*hit)->path, GetParam().asset);
}

// Query and fragment are cut off and escapes decoded before the lookup. "/text-assistant/menu" is
// answered by adding ".html" and "/area-overlay" by adding "/index.html"; a path that still names
// nothing gets the main page, even a missing script. "/text-assistant/menu.html//" loses one
// slash, and the rest, still ending in "/", names no asset.
INSTANTIATE_TEST_SUITE_P(
    Fixture, AssetResolution,
    testing::Values(
        ResolveCase{"/", "/index.html"}, ResolveCase{"", "/index.html"},
        ResolveCase{"/index.html", "/index.html"},
        ResolveCase{"index.html", "/index.html"},
        // Routes of the main page name no asset and fall back to it.
        ResolveCase{"/login", "/index.html"}, ResolveCase{"/login/", "/index.html"},
        ResolveCase{"/settings/profile?tab=1", "/index.html"},
        ResolveCase{"/assets/missing-Fx99.js", "/index.html"},
        ResolveCase{"/text-assistant/menu", "/text-assistant/menu.html"},
        ResolveCase{"/text-assistant/menu?x=1#top", "/text-assistant/menu.html"},
        ResolveCase{"/area-overlay/", "/area-overlay/index.html"},
        ResolveCase{"/area-overlay", "/area-overlay/index.html"},
        ResolveCase{"/area-overlay/index.html?monitor=2", "/area-overlay/index.html"},
        ResolveCase{"/text%2Dassistant/icon.html", "/text-assistant/icon.html"},
        ResolveCase{"/assets/index-Fx01main.js", "/assets/index-Fx01main.js"},
        // Only one trailing "/" is dropped.
        ResolveCase{"/text-assistant/menu.html//", "/index.html"}));

TEST(AssetResolution, NothingAtAllGivesNotFoundWithDecodedPath) {
  // This table has no "/index.html", so the fallback to the main page finds nothing either.
  auto built = build_assets({{"/app.js", "x"}}, 1);
  ASSERT_TRUE(built.ok()) << built.error();
  const AssetTable table = (*built)->table();
  // An empty request stays empty in the message and is not shown as "/".
  for (auto [request, message] : std::vector<std::pair<std::string, std::string>>{
           {"/", "asset not found: /"},
           {"/a%20b?q=1", "asset not found: /a b"},
           {"", "asset not found: "}}) {
    auto hit = resolve_asset(table, request);
    ASSERT_FALSE(hit.ok()) << request;
    EXPECT_EQ(hit.error(), message);
    // serve_asset passes the lookup's error on unchanged.
    auto served = serve_asset(table, request);
    ASSERT_FALSE(served.ok());
    EXPECT_EQ(served.error(), message);
  }
  EXPECT_TRUE(resolve_asset(table, "/app.js").ok());
}

TEST(PercentDecode, DecodesValidEscapesOnly) {
  // An escape needs two hex digits: "%41%62" gives the bytes 0x41 and 0x62, "Ab", while "%zz",
  // "%4" and a lone "%" stay as written. Decoding goes byte by byte, so a character of several
  // bytes, such as the euro sign, comes out whole.
  for (auto [in, out] : std::vector<std::pair<std::string, std::string>>{
           {"/a%20b", "/a b"}, {"%41%62", "Ab"}, {"%zz", "%zz"}, {"%4", "%4"},
           {"%", "%"}, {"100%", "100%"}, {"%2f", "/"}, {"%e2%82%ac", "\xe2\x82\xac"}}) {
    EXPECT_EQ(percent_decode(in), out) << in;
  }
}

struct TypeCase {
  std::string path;
  std::string bytes;
  std::string type;
};

TEST(ContentType, SignatureFirstThenEnding) {
  // The length is 8 bytes of PNG signature and 4 of filler.
  const std::string png("\x89PNG\r\n\x1a\n....", 12);
  // Only the last ending counts, so "/a.js.map" is judged by ".map". The RIFF samples state their
  // length of 16 because the zero bytes inside would otherwise end the string early. "RIFX"
  // differs in one letter, so no signature matches and the ending ".bin" decides.
  const std::vector<TypeCase> cases = {
      {"/a.html", "<p>", "text/html"},
      {"/a.js", "x", "text/javascript"},
      {"/a.mjs", "x", "text/javascript"},
      {"/a.css", "x", "text/css"},
      {"/a.less", "x", "text/css"},
      {"/a.json", "{}", "application/json"},
      {"/a.jsonld", "{}", "application/ld+json"},
      {"/a.ico", "", "image/vnd.microsoft.icon"},
      {"/a.csv", "a,b", "text/csv"},
      {"/a.txt", "hi", "text/plain"},
      {"/a.rtf", "{", "application/rtf"},
      {"/a.bin", "x", "application/octet-stream"},
      {"/a.js.map", "{}", "text/html"},  // any other ending
      {"/noending", "x", "text/html"},
      {"/a.txt", png, "image/png"},  // the content's signature outranks the name
      {"/a.svg", png, "image/svg+xml"},  // but never for .svg
      {"/f.woff2", "wOF2\0\1", "font/woff2"},
      {"/f", "\xff\xd8\xff\xe0", "image/jpeg"},
      {"/f.bin", std::string("RIFF\0\0\0\0WEBPVP8 ", 16), "image/webp"},
      {"/f.bin", std::string("RIFX\0\0\0\0WEBPVP8 ", 16), "application/octet-stream"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(content_type_for(c.path, c.bytes), c.type) << c.path;
  }
}

TEST(ServeAsset, ContentTypesOfTheFixturePages) {
  for (auto [request, type] : std::vector<std::pair<std::string, std::string>>{
           {"/", "text/html"},
           {"/assets/index-Fx01main.js", "text/javascript"},
           {"/assets/index-Fx02main.css", "text/css"},
           {"/assets/lexend-deca-latin-Fx03font.woff2", "font/woff2"},
           {"/vexamora.gif", "image/gif"},
           {"/favicon.svg", "image/svg+xml"},
           {"/manifest.json", "application/json"}}) {
    auto served = serve_asset(fixture(), request);
    ASSERT_TRUE(served.ok()) << served.error();
    EXPECT_EQ(served->content_type, type) << request;
  }
}

TEST(ServeAsset, HtmlGetsCompletedPolicyOtherAssetsNone) {
  // A source that gives the same number each time makes the nonce in the page and in the header
  // known beforehand.
  const std::uint64_t fixed = 77;
  auto page = serve_asset(fixture(), "/text-assistant/menu", configured_csp(), [&] { return fixed; });
  ASSERT_TRUE(page.ok()) << page.error();
  EXPECT_EQ(page->path, "/text-assistant/menu.html");
  EXPECT_NE(page->body.find("nonce=\"77\""), std::string::npos);
  EXPECT_EQ(page->body.find("__VEXAMORA_"), std::string::npos);
  EXPECT_NE(page->csp.find("'nonce-77'"), std::string::npos);
  // The header has to carry the hashes of the global script files as well as the page's own.
  for (auto hash : script_hashes(fixture(), "/text-assistant/menu.html")) {
    EXPECT_NE(page->csp.find(std::string(hash)), std::string::npos) << hash;
  }

  auto script = serve_asset(fixture(), "/assets/index-Fx01main.js");
  ASSERT_TRUE(script.ok());
  // An empty policy text is how a served asset that is not HTML says it has none.
  EXPECT_TRUE(script->csp.empty());
}

TEST(ScriptHashes, GlobalsFollowedByThePagesOwn) {
  const auto& t = fixture();
  const std::vector<std::string_view> globals(t.global_script_hashes.begin(),
                                              t.global_script_hashes.end());
  // A path without hashes of its own gets just the global ones.
  EXPECT_EQ(script_hashes(t, "/vexamora.gif"), globals);

  auto menu = script_hashes(t, "/text-assistant/menu.html");
  // The page adds two, in document order: its external script, which hashes as empty text, and its
  // inline one. The exact size also keeps the comparison and the index below within range.
  ASSERT_EQ(menu.size(), globals.size() + 2);
  EXPECT_TRUE(std::equal(globals.begin(), globals.end(), menu.begin()));
  EXPECT_EQ(menu[globals.size()], "'sha256-47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU='");
}

TEST(AssetBytes, DamagedTableFailsInsteadOfReadingOutside) {
  auto built = build_assets({{"/index.html", std::string(500, 'a')}}, 5);
  ASSERT_TRUE(built.ok());
  AssetTable table = (*built)->table();
  AssetRecord record = table.assets[0];
  // The unchanged record must work first, so that the failures below can only come from the one
  // field changed in each copy.
  ASSERT_TRUE(asset_bytes(table, record).ok());

  AssetRecord beyond = record;
  // The block starts at the very end of the blob and asks for one byte more, so it must be refused
  // before anything is read.
  beyond.offset = table.blob.size();
  beyond.compressed_size = 1;
  EXPECT_EQ(asset_bytes(table, beyond).error(), "asset block out of range: /index.html");

  AssetRecord wrong_size = record;
  // The record now claims 499 bytes where the block holds 500; the size has to match what
  // decompression gives.
  wrong_size.size = record.size - 1;
  EXPECT_EQ(asset_bytes(table, wrong_size).error(), "asset could not be decompressed: /index.html");

  // Flips every bit in a copy of the blob. The table then points into this local string, which has
  // to outlive the check.
  std::string corrupt = (*built)->blob();
  for (auto& c : corrupt) c = static_cast<char>(~c);
  table.blob = {reinterpret_cast<const unsigned char*>(corrupt.data()), corrupt.size()};
  // Only the failure is checked here, since the record itself is still in range.
  EXPECT_FALSE(asset_bytes(table, record).ok());
}

}  // namespace
}  // namespace vx::shell
