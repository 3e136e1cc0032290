/*
 * Checks the Content-Security-Policy that goes out with a page: the configured directives, their
 * header text, and complete_page, which puts nonces in place of the placeholders and adds the same
 * nonces and the script hashes to the policy. The nonces come from a function handed in, so
 * counting_nonces makes whole pages and policies comparable. The last test leaves that function
 * out and checks that the numbers are fresh instead. Each CspCompletion case gives a page, a
 * policy and hashes, and the page and policy expected from them.
 */
#include "shell/csp.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

namespace vx::shell {
namespace {

// The result refers into the policy passed in, so that policy must live as long as the result is
// used.
const std::vector<std::string>& sources_of(const CspPolicy& policy, const std::string& name) {
  auto it = std::find_if(policy.begin(), policy.end(),
                         [&](const CspDirective& d) { return d.name == name; });
  // An ASSERT cannot stand in a function that returns a value, so a missing directive is reported
  // here and the caller goes on with an empty list.
  EXPECT_NE(it, policy.end()) << name;
  // Static, so that the reference returned for a missing directive stays valid.
  static const std::vector<std::string> none;
  return it == policy.end() ? none : it->sources;
}

// Hands out 1, 2, 3, ... so the completed text can be compared exactly.
NonceSource counting_nonces() {
  // The counter is shared, so copies of the returned function go on counting together and do not
  // each start again at 1.
  auto next = std::make_shared<std::uint64_t>(0);
  return [next] { return ++*next; };
}

TEST(CspConfigured, DirectivesInConfigurationOrder) {
  std::vector<std::string> names;
  for (const auto& d : configured_csp()) names.push_back(d.name);
  EXPECT_EQ(names, (std::vector<std::string>{"connect-src", "worker-src", "default-src", "style-src",
                                             "font-src", "img-src", "script-src"}));
  const auto& policy = configured_csp();
  EXPECT_EQ(sources_of(policy, "script-src"), std::vector<std::string>{"'self'"});
  EXPECT_EQ(sources_of(policy, "worker-src"), (std::vector<std::string>{"'self'", "blob:"}));
  EXPECT_EQ(sources_of(policy, "default-src"),
            (std::vector<std::string>{"'self'", "customprotocol:", "asset:"}));
  const auto& style = sources_of(policy, "style-src");
  // The two entries read below must exist; further ones may follow and are not checked.
  ASSERT_GE(style.size(), 2u);
  EXPECT_EQ(style[0], "'unsafe-inline'");
  EXPECT_EQ(style[1], "'self'");
  const auto& connect = sources_of(policy, "connect-src");
  ASSERT_FALSE(connect.empty());
  EXPECT_EQ(connect.front(), "ipc:");
  // The local service stand-in must be reachable from the pages of the default build.
  EXPECT_NE(std::find(connect.begin(), connect.end(), "http://127.0.0.1:*"), connect.end());
  const auto& images = sources_of(policy, "img-src");
  EXPECT_NE(std::find(images.begin(), images.end(), "http://127.0.0.1:*"), images.end());
}

TEST(CspHeader, DirectivesJoinedBySemicolonAndSpace) {
  const CspPolicy policy = {{"default-src", {"'self'", "asset:"}}, {"img-src", {"data:"}}};
  EXPECT_EQ(csp_header_value(policy), "default-src 'self' asset:; img-src data:");
  // A policy without directives gives empty text, with no separator.
  EXPECT_EQ(csp_header_value({}), "");
}

// Input and expected result of one completion. The hashes are views, which is fine for the string
// literals used below because they last as long as the program.
struct CompletionCase {
  std::string name;
  std::string html;
  CspPolicy configured;
  std::vector<std::string_view> hashes;
  std::string want_html;
  CspPolicy want;
};

// Shows a failing case by its name and not as raw bytes.
void PrintTo(const CompletionCase& c, std::ostream* os) { *os << c.name; }

class CspCompletion : public testing::TestWithParam<CompletionCase> {};

TEST_P(CspCompletion, ReplacesPlaceholdersAndCompletesPolicy) {
  const auto& c = GetParam();
  const CompletedPage page = complete_page(c.html, c.configured, c.hashes, {}, counting_nonces());
  EXPECT_EQ(page.html, c.want_html);
  EXPECT_EQ(page.policy, c.want);
  // The header must be the text of the completed policy, so a nonce cannot be in one and missing
  // from the other.
  EXPECT_EQ(page.header, csp_header_value(c.want));
}

// Held as std::string so that the cases can join them to literals with "+".
const std::string kS(kScriptNoncePlaceholder);
const std::string kSt(kStyleNoncePlaceholder);

// Nonces go after a directive's configured sources, and hashes after the nonces. A directive is
// touched only if there is something to add: then it is created at the end if missing, and gets
// 'self' unless it has it. In "missing_directives_are_created_with_self" the style placeholder
// stands first in the page, but script placeholders are numbered first, so the script gets 1, the
// style gets 2 and the page reads "21".
INSTANTIATE_TEST_SUITE_P(
    Pages, CspCompletion,
    testing::Values(
        CompletionCase{
            "every_placeholder_gets_its_own_nonce",
            "<script nonce=\"" + kS + "\"></script><style nonce=\"" + kSt +
                "\"></style><script nonce=\"" + kS + "\"></script>",
            {{"style-src", {"'unsafe-inline'", "'self'"}}, {"script-src", {"'self'"}}},
            {"'sha256-AAA='", "'sha256-BBB='"},
            // Script placeholders are numbered first, from the start, then style ones.
            "<script nonce=\"1\"></script><style nonce=\"3\"></style><script nonce=\"2\"></script>",
            {{"style-src", {"'unsafe-inline'", "'self'", "'nonce-3'"}},
             {"script-src", {"'self'", "'nonce-1'", "'nonce-2'", "'sha256-AAA='", "'sha256-BBB='"}}}},
        CompletionCase{"no_placeholder_still_carries_hashes",
                       "<p>plain</p>",
                       {{"script-src", {"'self'"}}, {"style-src", {"'unsafe-inline'"}}},
                       {"'sha256-AAA='"},
                       "<p>plain</p>",
                       {{"script-src", {"'self'", "'sha256-AAA='"}},
                        {"style-src", {"'unsafe-inline'"}}}},
        CompletionCase{"nothing_collected_leaves_policy_as_configured",
                       "<p>plain</p>",
                       {{"img-src", {"data:"}}},
                       {},
                       "<p>plain</p>",
                       {{"img-src", {"data:"}}}},
        CompletionCase{"missing_directives_are_created_with_self",
                       kSt + kS,
                       {{"img-src", {"data:"}}},
                       {},
                       "21",
                       {{"img-src", {"data:"}},
                        {"script-src", {"'self'", "'nonce-1'"}},
                        {"style-src", {"'self'", "'nonce-2'"}}}},
        CompletionCase{"self_added_once_when_absent",
                       "x",
                       {{"script-src", {"https://cdn.example"}}},
                       {"'sha256-AAA='"},
                       "x",
                       {{"script-src", {"https://cdn.example", "'self'", "'sha256-AAA='"}}}}),
    [](const auto& info) { return info.param.name; });

TEST(CspCompletion, ConfiguredPolicyIsNotChanged) {
  // One configured policy serves many responses; if completion wrote into it, the nonces of
  // earlier pages would pile up in later headers.
  const CspPolicy configured = {{"script-src", {"'self'"}}};
  const std::vector<std::string_view> hashes = {"'sha256-AAA='"};
  complete_page(kS, configured, hashes, {}, counting_nonces());
  EXPECT_EQ(configured, (CspPolicy{{"script-src", {"'self'"}}}));
}

TEST(CspCompletion, RandomNoncesAreFreshPerResponseAndMatchTheHeader) {
  const std::string html = "<script nonce=\"" + kS + "\"></script><script nonce=\"" + kS +
                           "\"></script><style nonce=\"" + kSt + "\"></style>";
  std::set<std::uint64_t> seen;
  for (int response = 0; response < 2; ++response) {
    // No nonce source is passed, so this runs with the default one.
    const CompletedPage page = complete_page(html, configured_csp(), {}, {});
    EXPECT_EQ(page.html.find("__VEXAMORA_"), std::string::npos);
    // One nonce for each placeholder, with script and style kept apart. The counts also make the
    // index below valid.
    ASSERT_EQ(page.script_nonces.size(), 2u);
    ASSERT_EQ(page.style_nonces.size(), 1u);
    std::vector<std::uint64_t> all = page.script_nonces;
    all.push_back(page.style_nonces[0]);
    for (auto n : all) {
      // Nonces are written in decimal. The searches include the closing quote, so 12 cannot be
      // found inside 123.
      const std::string text = std::to_string(n);
      EXPECT_NE(page.html.find("nonce=\"" + text + "\""), std::string::npos);
      EXPECT_NE(page.header.find("'nonce-" + text + "'"), std::string::npos);
      seen.insert(n);
    }
  }
  // Two responses with two script nonces and one style nonce each make 6; a repeated number would
  // leave the set smaller.
  EXPECT_EQ(seen.size(), 6u) << "a nonce repeated across placeholders or responses";
}

}  // namespace
}  // namespace vx::shell
