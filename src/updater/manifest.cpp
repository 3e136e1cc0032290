/*
 * Turns the service's JSON answer into a checked Manifest and decides which of two versions is
 * newer. parse_manifest keeps a version string only if parse_version accepts it, so later code can
 * parse Manifest::version again without expecting a failure. compare_versions relies on what
 * parse_version enforces, above all the ban on leading zeros in numeric pre-release identifiers.
 * The functions share no state, and bad input comes back as an Err.
 */
#include "updater/manifest.hpp"

#include <charconv>
#include <vector>

namespace vx::updater {

namespace {

bool is_digits(std::string_view s) {
  return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
}

// Refuses signs, blanks, an empty string and leading zeros, so 0 passes but 01 does not. A value
// too large for int makes from_chars report an error and gives nullopt instead of a wrapped
// number.
std::optional<int> number(std::string_view s) {
  if (!is_digits(s) || (s.size() > 1 && s[0] == '0')) return std::nullopt;
  int value = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return value;
}

// Keeps empty pieces: "1..2" gives "1", "" and "2", and an empty input gives one empty piece. The
// pieces are views into the caller's text and must not outlive it.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  while (true) {
    const auto at = s.find(sep);
    parts.push_back(s.substr(0, at));
    if (at == std::string_view::npos) return parts;
    s.remove_prefix(at + 1);
  }
}

// Since split keeps empty pieces, "1.0.0-" and "1.0.0-a..b" both fail here. The flag is set for
// pre-release parts only: "-01" is refused, while "+01" is a valid build.
bool valid_identifiers(std::string_view dotted, bool numeric_no_leading_zero) {
  for (std::string_view id : split(dotted, '.')) {
    if (id.empty()) return false;
    for (char c : id) {
      const bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
      if (!ok) return false;
    }
    if (numeric_no_leading_zero && is_digits(id) && id.size() > 1 && id[0] == '0') return false;
  }
  return true;
}

// Answers null both for an absent key and when as_string yields nothing, so callers treat the two
// alike.
const std::string* string_member(const json::Value& object, std::string_view key) {
  const json::Value* v = object.find(key);
  return v ? v->as_string() : nullptr;
}

}  // namespace

Result<shell::SemVer> parse_version(std::string_view text) {
  const std::string original(text);
  if (!text.empty() && (text[0] == 'v' || text[0] == 'V')) text.remove_prefix(1);
  shell::SemVer v;
  // The build part comes off first because it may itself contain a dash: in "1.5.0+a-b" the search
  // for '-' below would otherwise take "b" for a pre-release.
  if (const auto plus = text.find('+'); plus != std::string_view::npos) {
    v.build = std::string(text.substr(plus + 1));
    text = text.substr(0, plus);
    if (!valid_identifiers(v.build, false)) return Err{"Invalid version: " + original};
  }
  if (const auto dash = text.find('-'); dash != std::string_view::npos) {
    v.pre = std::string(text.substr(dash + 1));
    text = text.substr(0, dash);
    if (!valid_identifiers(v.pre, true)) return Err{"Invalid version: " + original};
  }
  const auto core = split(text, '.');
  if (core.size() != 3) return Err{"Invalid version: " + original};
  const auto major = number(core[0]), minor = number(core[1]), patch = number(core[2]);
  if (!major || !minor || !patch) return Err{"Invalid version: " + original};
  v.major = *major;
  v.minor = *minor;
  v.patch = *patch;
  return v;
}

int compare_versions(const shell::SemVer& a, const shell::SemVer& b) {
  if (a.major != b.major) return a.major < b.major ? -1 : 1;
  if (a.minor != b.minor) return a.minor < b.minor ? -1 : 1;
  if (a.patch != b.patch) return a.patch < b.patch ? -1 : 1;
  // A pre-release ranks below the release itself.
  if (a.pre.empty() || b.pre.empty()) return a.pre.empty() == b.pre.empty() ? 0 : (a.pre.empty() ? 1 : -1);
  const auto xs = split(a.pre, '.'), ys = split(b.pre, '.');
  for (std::size_t i = 0; i < xs.size() && i < ys.size(); ++i) {
    const bool xn = is_digits(xs[i]), yn = is_digits(ys[i]);
    if (xn && yn) {
      // Compare digit strings without overflow: longer (no leading zeros) is larger.
      if (xs[i].size() != ys[i].size()) return xs[i].size() < ys[i].size() ? -1 : 1;
      // At equal length, text order is numeric order; beta.2 against beta.10 was already settled
      // above by length 1 against 2.
      if (const int c = xs[i].compare(ys[i]); c != 0) return c < 0 ? -1 : 1;
    } else if (xn != yn) {
      return xn ? -1 : 1;  // numeric identifiers rank below alphanumeric ones
    } else if (const int c = xs[i].compare(ys[i]); c != 0) {
      return c < 0 ? -1 : 1;
    }
  }
  // The shared identifiers are all equal, so the longer list ranks higher: beta is below beta.1.
  if (xs.size() == ys.size()) return 0;
  return xs.size() < ys.size() ? -1 : 1;
}

Result<Manifest> parse_manifest(std::string_view text) {
  auto parsed = json::parse(text);
  if (!parsed) return Err{"Invalid update manifest: " + parsed.error()};
  const json::Value& root = *parsed;
  if (!root.is_object()) return Err{std::string("Invalid update manifest: not a JSON object")};
  Manifest m;
  const std::string* version = string_member(root, "version");
  if (!version) return Err{std::string("Invalid update manifest: missing field `version`")};
  if (auto v = parse_version(*version); !v) return Err{"Invalid update manifest: " + v.error()};
  // Stored as written, a leading "v" included, so anyone comparing it must parse it again.
  m.version = *version;
  if (const std::string* notes = string_member(root, "notes")) m.notes = *notes;
  if (const std::string* date = string_member(root, "pub_date")) m.pub_date = *date;
  const json::Value* platforms = root.find("platforms");
  if (!platforms || !platforms->is_object()) {
    return Err{std::string("Invalid update manifest: missing field `platforms`")};
  }
  for (const json::Member& member : *platforms->as_object()) {
    const std::string* url = string_member(member.value, "url");
    const std::string* signature = string_member(member.value, "signature");
    // One incomplete entry refuses the whole manifest, even if it belongs to a platform other than
    // ours.
    if (!url || !signature) {
      return Err{"Invalid update manifest: platform `" + member.key + "` needs `url` and `signature`"};
    }
    m.platforms[member.key] = PlatformPackage{*url, *signature};
  }
  return m;
}

Result<PlatformPackage> package_for(const Manifest& manifest, std::string_view platform) {
  const auto it = manifest.platforms.find(platform);
  if (it == manifest.platforms.end()) {
    return Err{"The update " + manifest.version + " has no package for platform " + std::string(platform)};
  }
  return it->second;
}

json::Value update_record(const Manifest& manifest, std::string_view current_version) {
  json::Value notes = manifest.notes.empty() ? json::Value() : json::Value(manifest.notes);
  return json::Value::object({
      {"version", manifest.version},
      {"currentVersion", std::string(current_version)},
      {"notes", notes},
      {"body", notes},
      {"date", manifest.pub_date.empty() ? json::Value() : json::Value(manifest.pub_date)},
  });
}

}  // namespace vx::updater
