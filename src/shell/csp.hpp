#pragma once
// The content-security policy every HTML page is served with: the configured directives, completed
// per response with fresh nonces and the script hashes recorded by the asset build.
//
// Nonce placeholders, for the page build:
//   kScriptNoncePlaceholder  "__VEXAMORA_SCRIPT_NONCE__"
//       written as the value of the `nonce` attribute of every <script> whose source is an address,
//       e.g. <script type="module" src="/assets/index-x.js" nonce="__VEXAMORA_SCRIPT_NONCE__">
//   kStyleNoncePlaceholder   "__VEXAMORA_STYLE_NONCE__"
//       written as the value of the `nonce` attribute of every inline <style> element.
// Every occurrence anywhere in the page text is replaced by its own fresh number when the page is
// served, so a served page never contains either text. Inline scripts carry no nonce: they are
// admitted by the SHA-256 of their exact text, which the asset build records; never put a
// placeholder inside a script's text (the build refuses such a page).
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vx::shell {

inline constexpr std::string_view kScriptNoncePlaceholder = "__VEXAMORA_SCRIPT_NONCE__";
inline constexpr std::string_view kStyleNoncePlaceholder = "__VEXAMORA_STYLE_NONCE__";

struct CspDirective {
  std::string name;
  std::vector<std::string> sources;
  bool operator==(const CspDirective&) const = default;
};

// Directives in configuration order; names are unique.
using CspPolicy = std::vector<CspDirective>;

// The configured policy (before completion).
const CspPolicy& configured_csp();

// "name src src; name src" — the value of the Content-Security-Policy header.
std::string csp_header_value(const CspPolicy& policy);

// Fresh random unsigned 64-bit numbers; replaceable so tests can see exact output.
using NonceSource = std::function<std::uint64_t()>;
std::uint64_t random_nonce();  // from the kernel's random source

struct CompletedPage {
  std::string html;    // the page with every placeholder replaced
  CspPolicy policy;    // the configured policy plus this response's nonces and hashes
  std::string header;  // csp_header_value(policy)
  std::vector<std::uint64_t> script_nonces;
  std::vector<std::uint64_t> style_nonces;
};

// Completes the policy for one response of an HTML page. `script_hashes` are the global hashes
// followed by the page's own, each already in the form 'sha256-...'.
CompletedPage complete_page(std::string_view html, const CspPolicy& configured,
                            std::span<const std::string_view> script_hashes,
                            std::span<const std::string_view> style_hashes,
                            const NonceSource& nonce = random_nonce);

}  // namespace vx::shell
