#pragma once
// Which windows and origins may call the shell's platform commands ("plugin:" + service + "|" +
// command). The program's own commands need no grant. The table is fixed at build time.
#include "support/result.hpp"

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace vx::shell {

inline constexpr std::string_view kPlatformCommandPrefix = "plugin:";

// Who is calling: the label of the window the shell created for the page, and the page's origin,
// both as the shell knows them natively (never as the page claims them).
struct Caller {
  std::string_view window_label;
  std::string_view origin;
};

// A service-wide scope: values (addresses for `opener`, paths for `fs`) matched as globs.
struct Scope {
  std::vector<std::string> allow;
  std::vector<std::string> deny;
};

struct Permit {
  bool platform = false;       // false: one of the program's own commands
  std::string service;         // platform commands only
  std::string command;         // platform commands only
  const Scope* scope = nullptr;  // the service-wide scope, if the service has one
};

class Grant {
 public:
  // `loopback_origins`: also admit pages served from a loopback development server.
  explicit Grant(bool loopback_origins);

  // Decides a call before anything runs. A refusal is "Command {key} not allowed by ACL".
  Result<Permit> authorize(std::string_view key, const Caller& caller) const;

  bool grants(std::string_view key) const;  // the key is in the table at all
  std::size_t size() const { return keys_.size(); }
  const std::vector<std::string>& keys() const { return keys_; }
  const std::vector<std::string>& window_patterns() const { return windows_; }
  bool origin_admitted(std::string_view origin) const;

 private:
  std::vector<std::string> keys_;  // sorted
  std::vector<std::string> windows_;
  bool loopback_origins_;
  Scope opener_scope_;
  Scope fs_scope_;
};

// The program's grant: loopback origins only in development builds.
const Grant& app_grant();

std::string not_allowed_text(std::string_view key);

// "*" matches any run of characters (also none); every other character matches itself.
bool glob_match(std::string_view pattern, std::string_view text);

// http://localhost, http://127.0.0.1 or http://[::1], with or without a port.
bool is_loopback_http_origin(std::string_view origin);

// A value is within a scope when an allow pattern matches it and no deny pattern does.
bool scope_permits(const Scope& scope, std::string_view value);

// What the opener and the file-system services answer for a value outside their scope.
Status check_opener_url(const Scope& scope, std::string_view url);  // "Not allowed to open url {url}"
Status check_fs_path(const Scope& scope, std::string_view path);    // "forbidden path: {path}"

// The platform operations the pages use and the shell carries out; every other granted key is
// answered with unsupported_text().
bool platform_operation_supported(std::string_view key);
std::string unsupported_text(std::string_view key);

}  // namespace vx::shell
