/*
 * Builds the Content-Security-Policy of served HTML pages in two stages. The configured directives
 * are assembled once per process and shared read-only. For one response, complete_page() copies
 * them, swaps the nonce placeholders in the HTML for fresh numbers, and adds those numbers and the
 * given hashes to the script and style directives. The header text is rendered last, from the
 * completed copy, so that markup and header carry the same nonces.
 */
#include "shell/csp.hpp"

#include "shell/app_config.hpp"

#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>

namespace vx::shell {

namespace {

// Deployment hosts of the services the pages talk to directly.
constexpr const char* kErrorReportingIngest = "https://*.ingest.us.sentry.io";
constexpr const char* kErrorReporting = "https://*.sentry.io";
constexpr const char* kStorageHost = "https://storage.vexamora.com";
constexpr const char* kObjectStorage = "https://*.amazonaws.com";
constexpr const char* kAnalyticsOwnIngest = "https://e.vexamora.com";
constexpr const char* kAnalyticsIngest = "https://*.i.posthog.com";
constexpr const char* kAnalytics = "https://*.posthog.com";
constexpr const char* kAnalyticsSockets = "wss://*.posthog.com";
constexpr const char* kStyleCdn = "https://cdn.jsdelivr.net";
constexpr const char* kFontStyles = "https://fonts.googleapis.com";
constexpr const char* kFontFiles = "https://fonts.gstatic.com";
constexpr const char* kWebSite = "https://vexamora.com";

// The service address is read while the policy is built, and configured_csp() builds it once, so a
// later change of the configuration would not reach the served pages.
CspPolicy build_policy() {
  const std::string service = app_config().service_url;
  return {
      {"connect-src",
       {"ipc:", "http://ipc.localhost", "data:", "asset:", "http://asset.localhost",
        "https://asset.localhost", kErrorReportingIngest, kErrorReporting, service, kStorageHost,
        // Development services and the local stand-in listen on loopback; both spellings of the
        // host are needed because a CSP host source matches names literally.
        "http://localhost:*", "http://127.0.0.1:*", kObjectStorage, kAnalyticsOwnIngest,
        kAnalyticsIngest, kAnalytics, kAnalyticsSockets}},
      {"worker-src", {"'self'", "blob:"}},
      {"default-src", {"'self'", "customprotocol:", "asset:"}},
      {"style-src", {"'unsafe-inline'", "'self'", kStyleCdn, kFontStyles}},
      {"font-src", {"'self'", kStyleCdn, kFontFiles}},
      // Saved-watermark thumbnails come from the service, the stand-in's from loopback.
      {"img-src",
       {"'self'", "asset:", "http://asset.localhost", "blob:", "data:", kWebSite, kStorageHost,
        kObjectStorage, service, "http://localhost:*", "http://127.0.0.1:*"}},
      {"script-src", {"'self'"}},
  };
}

// Replaces each occurrence of `placeholder` by its own fresh number, in order from the start.
std::string replace_placeholders(std::string_view text, std::string_view placeholder,
                                 const NonceSource& nonce, std::vector<std::uint64_t>& used) {
  // With placeholder X and nonces 5 and 9, "aXbX" becomes "a5b9" and `used` gains 5, then 9.
  std::string out;
  out.reserve(text.size());
  std::size_t from = 0;
  for (std::size_t at; (at = text.find(placeholder, from)) != std::string_view::npos;) {
    out.append(text, from, at - from);
    used.push_back(nonce());
    out += std::to_string(used.back());
    // The search goes on in the source text behind the placeholder, so inserted numbers are never
    // scanned again.
    from = at + placeholder.size();
  }
  out.append(text, from);
  return out;
}

void add_sources(CspPolicy& policy, std::string_view directive,
                 const std::vector<std::uint64_t>& nonces,
                 std::span<const std::string_view> hashes) {
  // Without additions the directive must stay untouched: browsers ignore 'unsafe-inline' once a
  // directive holds a nonce or hash, so a page without style nonces and hashes keeps its inline
  // styles working.
  if (nonces.empty() && hashes.empty()) return;
  auto it = std::find_if(policy.begin(), policy.end(),
                         [&](const CspDirective& d) { return d.name == directive; });
  if (it == policy.end()) {
    policy.push_back({std::string(directive), {}});
    // push_back may have moved the vector's storage, so the iterator is taken anew.
    it = std::prev(policy.end());
  }
  auto& sources = it->sources;
  // A directive of its own replaces the default-src fallback instead of extending it. Without
  // 'self', a newly created one would block the program's own files.
  if (std::find(sources.begin(), sources.end(), "'self'") == sources.end()) {
    sources.emplace_back("'self'");
  }
  for (auto n : nonces) sources.push_back("'nonce-" + std::to_string(n) + "'");
  for (auto h : hashes) sources.emplace_back(h);
}

}  // namespace

// The local static is initialized once even when several threads make the first call. Callers
// share the object and copy it before adding anything.
const CspPolicy& configured_csp() {
  static const CspPolicy policy = build_policy();
  return policy;
}

// A directive without sources is written as its bare name: script-src with 'self', then an empty
// font-src, gives "script-src 'self'; font-src".
std::string csp_header_value(const CspPolicy& policy) {
  std::string out;
  for (const auto& d : policy) {
    if (!out.empty()) out += "; ";
    out += d.name;
    for (const auto& s : d.sources) {
      out += ' ';
      out += s;
    }
  }
  return out;
}

std::uint64_t random_nonce() {
  std::uint64_t value = 0;
  auto* p = reinterpret_cast<unsigned char*>(&value);
  std::size_t got = 0;
  // getrandom may deliver fewer bytes than asked for, so the loop goes on until all eight are
  // filled. An interrupted call is repeated without losing the bytes already received.
  while (got < sizeof value) {
    const ssize_t n = getrandom(p + got, sizeof value - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      // A predictable nonce would defeat the policy: refuse to serve rather than guess.
      throw std::runtime_error("no random source for page nonces");
    }
    got += static_cast<std::size_t>(n);
  }
  return value;
}

CompletedPage complete_page(std::string_view html, const CspPolicy& configured,
                            std::span<const std::string_view> script_hashes,
                            std::span<const std::string_view> style_hashes,
                            const NonceSource& nonce) {
  CompletedPage page;
  page.policy = configured;  // a fresh copy per response
  // The style pass works on the output of the script pass, so both replacements end up in
  // page.html. Both must run before add_sources(), which reads the nonces they collect.
  const std::string scripts_done =
      replace_placeholders(html, kScriptNoncePlaceholder, nonce, page.script_nonces);
  page.html = replace_placeholders(scripts_done, kStyleNoncePlaceholder, nonce, page.style_nonces);
  add_sources(page.policy, "script-src", page.script_nonces, script_hashes);
  add_sources(page.policy, "style-src", page.style_nonces, style_hashes);
  page.header = csp_header_value(page.policy);
  return page;
}

}  // namespace vx::shell
