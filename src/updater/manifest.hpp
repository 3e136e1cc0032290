#pragma once
// What the service says about the latest release, and how versions compare.
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "shell/app_config.hpp"
#include "support/json.hpp"
#include "support/result.hpp"

namespace vx::updater {

// The platform key this build installs from.
inline constexpr std::string_view kPlatform = "linux-x86_64";

// "1.4.2", "v1.5.0-beta.1+build.7"; a leading "v" is allowed.
Result<shell::SemVer> parse_version(std::string_view text);
// Semantic-version precedence: negative, zero or positive; build parts are ignored.
int compare_versions(const shell::SemVer& a, const shell::SemVer& b);

struct PlatformPackage {
  std::string url;
  std::string signature;  // minisign signature file, plain or base64
};

struct Manifest {
  std::string version;
  std::string notes;     // empty when absent
  std::string pub_date;  // empty when absent
  std::map<std::string, PlatformPackage, std::less<>> platforms;
};

// {version, notes, pub_date, platforms: {"<platform>": {url, signature}}}.
Result<Manifest> parse_manifest(std::string_view text);
// The package for `platform`, or a failure that names the platform.
Result<PlatformPackage> package_for(const Manifest& manifest, std::string_view platform);

// The record the page's update check reads: {version, currentVersion, notes, body, date}
// (notes and body both carry the release notes; null when there are none).
json::Value update_record(const Manifest& manifest, std::string_view current_version);

}  // namespace vx::updater
