/*
 * Checks how version texts are parsed and ordered, and how an update manifest travels from JSON
 * text through parse_manifest to the package for one platform and the record given to the caller.
 * The inputs are literals in the code, so nothing here touches the disk or the network. Results
 * carry either a value or an error text, and the tests assert which one they hold before reading
 * it.
 */
#include "updater/manifest.hpp"

#include <gtest/gtest.h>

namespace {

using vx::updater::compare_versions;
using vx::updater::parse_manifest;
using vx::updater::parse_version;

struct VersionCase {
  const char* a;
  const char* b;
  int expected;  // sign of compare(a, b)
};

// Has no state of its own; it only gives the table below a name and a parameter type.
class VersionOrder : public ::testing::TestWithParam<VersionCase> {};

TEST_P(VersionOrder, ComparesBySemverPrecedence) {
  const auto& c = GetParam();
  auto a = parse_version(c.a);
  auto b = parse_version(c.b);
  ASSERT_TRUE(a) << a.error();
  ASSERT_TRUE(b) << b.error();
  // Compares with the number itself, so the result must be exactly -1, 0 or 1 and not just have
  // the right sign.
  EXPECT_EQ(compare_versions(*a, *b), c.expected) << c.a << " vs " << c.b;
  // Swapping the arguments must flip the sign, so each row tests both directions.
  EXPECT_EQ(compare_versions(*b, *a), -c.expected) << c.b << " vs " << c.a;
}

// Numeric pre-release parts compare as numbers, so beta.2 is below beta.11, although text order
// would reverse them. A numeric part ranks below a word (1 before alpha), and when all shared
// parts are equal the shorter list is lower (alpha before alpha.1).
INSTANTIATE_TEST_SUITE_P(
    Table, VersionOrder,
    ::testing::Values(VersionCase{"1.4.2", "1.4.2", 0}, VersionCase{"1.4.3", "1.4.2", 1},
                      VersionCase{"1.5.0", "1.4.9", 1}, VersionCase{"2.0.0", "1.99.99", 1},
                      VersionCase{"1.10.0", "1.9.0", 1},  // numeric, not textual
                      VersionCase{"v1.4.2", "1.4.2", 0},
                      VersionCase{"1.4.2+build.9", "1.4.2", 0},  // build part has no rank
                      VersionCase{"1.5.0-beta.1", "1.5.0", -1},  // pre-release below release
                      VersionCase{"1.5.0-beta.1", "1.4.2", 1},
                      VersionCase{"1.5.0-alpha", "1.5.0-alpha.1", -1},
                      VersionCase{"1.5.0-beta.2", "1.5.0-beta.11", -1},
                      VersionCase{"1.5.0-1", "1.5.0-alpha", -1},
                      VersionCase{"1.5.0-rc.1", "1.5.0-beta.9", 1}));

TEST(Version, RefusesMalformedText) {
  // Leading zeros are refused in the core (1.04.2) and in a numeric pre-release part (01), and so
  // are empty parts after "-", "+" or between dots. The last row has a major number that does not
  // fit in 32 bits.
  for (const char* bad : {"", "1.4", "1.4.2.0", "1.04.2", "1.x.2", "1.4.2-", "1.4.2-a..b",
                          "1.4.2+", "-1.4.2", "1.4.2-01", "99999999999.0.0"}) {
    EXPECT_FALSE(parse_version(bad)) << bad;
  }
  auto v = parse_version("3.2.1-rc.1+abc");
  ASSERT_TRUE(v);
  // The extra parentheses keep the macro from splitting the braced list at its commas.
  EXPECT_EQ(*v, (vx::shell::SemVer{3, 2, 1, "rc.1", "abc"}));
}

TEST(Manifest, ReadsEveryField) {
  auto m = parse_manifest(R"({"version":"1.5.0","notes":"- Fix: it works","pub_date":"2026-12-01T10:00:00Z",
    "platforms":{"linux-x86_64":{"url":"https://x/p.tar.gz","signature":"c2ln"},
                 "darwin-aarch64":{"url":"https://x/m","signature":"s"}}})");
  ASSERT_TRUE(m) << m.error();
  EXPECT_EQ(m->version, "1.5.0");
  EXPECT_EQ(m->notes, "- Fix: it works");
  EXPECT_EQ(m->pub_date, "2026-12-01T10:00:00Z");
  auto p = vx::updater::package_for(*m, vx::updater::kPlatform);
  ASSERT_TRUE(p) << p.error();
  EXPECT_EQ(p->url, "https://x/p.tar.gz");
  EXPECT_EQ(p->signature, "c2ln");

  const auto record = vx::updater::update_record(*m, "1.4.2");
  // Comparing the written text fixes the key order as well. The notes appear twice, as notes and
  // as body, and the current version comes from the argument, not from the manifest.
  EXPECT_EQ(vx::json::write_compact(record),
            R"({"version":"1.5.0","currentVersion":"1.4.2","notes":"- Fix: it works",)"
            R"("body":"- Fix: it works","date":"2026-12-01T10:00:00Z"})");
}

TEST(Manifest, AbsentNotesAreNullInTheRecord) {
  // An empty platforms object is valid here; a lack of packages matters only when package_for is
  // asked for one.
  auto m = parse_manifest(R"({"version":"1.5.0","platforms":{}})");
  ASSERT_TRUE(m) << m.error();
  const auto record = vx::updater::update_record(*m, "1.4.2");
  EXPECT_TRUE(record["notes"].is_null());
  EXPECT_TRUE(record["body"].is_null());
  EXPECT_TRUE(record["date"].is_null());
}

TEST(Manifest, MissingPlatformIsNamed) {
  auto m = parse_manifest(R"({"version":"1.5.0","platforms":{"windows-x86_64":{"url":"u","signature":"s"}}})");
  ASSERT_TRUE(m) << m.error();
  auto p = vx::updater::package_for(*m, vx::updater::kPlatform);
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error(), "The update 1.5.0 has no package for platform linux-x86_64");
}

TEST(Manifest, RefusesMalformedDocuments) {
  struct Case {
    const char* text;
    const char* error_part;
  };
  // The error part may stand anywhere in the message. A url of the wrong type gets the same
  // "needs" complaint as a missing field, and a bad platform entry fails the whole manifest at
  // parsing.
  const Case cases[] = {
      {"{", "Invalid update manifest: "},
      {"[]", "not a JSON object"},
      {R"({"platforms":{}})", "missing field `version`"},
      {R"({"version":"soon","platforms":{}})", "Invalid version: soon"},
      {R"({"version":"1.5.0"})", "missing field `platforms`"},
      {R"({"version":"1.5.0","platforms":{"linux-x86_64":{"url":"u"}}})", "needs `url` and `signature`"},
      {R"({"version":"1.5.0","platforms":{"linux-x86_64":{"url":1,"signature":"s"}}})", "needs `url`"},
  };
  for (const auto& c : cases) {
    auto m = parse_manifest(c.text);
    ASSERT_FALSE(m) << c.text;
    EXPECT_NE(m.error().find(c.error_part), std::string::npos) << c.text << " -> " << m.error();
  }
}

}  // namespace
