/*
 * Decides which platform commands a page may call, and on what. A Grant expands the command table
 * into sorted keys, and authorize() tests key, origin and window label before it hands out a
 * Permit. Permits for "opener" and "fs" also point to a scope, which the check functions apply to
 * the actual address or path. Whether this build can carry out a command is a separate question,
 * answered by platform_operation_supported(): a granted command may still be unsupported.
 */
#include "shell/grant.hpp"

#include "shell/app_config.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <string>

namespace vx::shell {

namespace {

// The views refer to string literals, which live as long as the program.
struct ServiceCommands {
  std::string_view service;
  std::vector<std::string_view> commands;
};

// The resolved grant: the core default set, `app_hide` and `start_dragging`, and the default sets
// of the platform services the pages may use.
const std::vector<ServiceCommands>& granted_commands() {
  // The order here is free, because Grant sorts the finished keys. A new command that should also
  // work needs an entry in platform_operation_supported() too.
  static const std::vector<ServiceCommands> table = {
      {"app", {"version", "name", "framework_version", "identifier", "app_hide"}},
      {"event", {"listen", "unlisten", "emit", "emit_to"}},
      {"window",
       {"get_all_windows", "scale_factor", "inner_position", "outer_position", "inner_size",
        "outer_size", "is_fullscreen", "is_minimized", "is_maximized", "is_focused",
        "is_decorated", "is_resizable", "is_maximizable", "is_minimizable", "is_closable",
        "is_visible", "is_enabled", "title", "current_monitor", "primary_monitor",
        "monitor_from_point", "available_monitors", "cursor_position", "theme",
        "is_always_on_top", "internal_toggle_maximize", "start_dragging"}},
      {"webview",
       {"get_all_webviews", "webview_position", "webview_size", "internal_toggle_devtools"}},
      {"image", {"new", "from_bytes", "from_path", "rgba", "size"}},
      {"resources", {"close"}},
      {"menu",
       {"new", "append", "prepend", "insert", "remove", "remove_at", "items", "get", "popup",
        "create_default", "set_as_app_menu", "set_as_window_menu", "text", "set_text",
        "is_enabled", "set_enabled", "set_accelerator", "set_as_windows_menu_for_nsapp",
        "set_as_help_menu_for_nsapp", "is_checked", "set_checked", "set_icon"}},
      {"tray",
       {"new", "get_by_id", "remove_by_id", "set_icon", "set_menu", "set_tooltip", "set_title",
        "set_visible", "set_temp_dir_path", "set_icon_as_template",
        "set_show_menu_on_left_click"}},
      {"path",
       {"resolve_directory", "resolve", "normalize", "join", "dirname", "extname", "basename",
        "is_absolute"}},
      {"autostart", {"enable", "disable", "is_enabled"}},
      {"dialog", {"ask", "confirm", "message", "save", "open"}},
      {"fs",
       {"mkdir", "read_dir", "read_file", "read_text_file", "read_text_file_lines",
        "read_text_file_lines_next", "exists"}},
      {"notification",
       {"is_permission_granted", "request_permission", "notify", "register_action_types",
        "register_listener", "cancel", "get_pending", "remove_active", "get_active",
        "check_permissions", "show", "batch", "list_channels", "delete_channel",
        "create_channel", "permission_state"}},
      {"opener", {"open_url", "reveal_item_in_dir"}},
      {"process", {"exit", "restart"}},
      {"shell", {"open"}},
      {"updater", {"check", "download", "install", "download_and_install"}},
  };
  return table;
}

// "app" and "version" give the prefix followed by "app|version". authorize() splits keys at the
// same bar, so the two must agree on the format.
std::string key_of(std::string_view service, std::string_view command) {
  std::string key(kPlatformCommandPrefix);
  key += service;
  key += '|';
  key += command;
  return key;
}

// An empty text is no number, which makes an origin ending in a bare ":" fail. The unsigned char
// parameter matters because isdigit is undefined for negative values.
bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isdigit(c); });
}

}  // namespace

// A "*" stands for any run of characters, even an empty one, and everything else must match
// exactly, including case. "overlay-*" matches "overlay-" and "overlay-2" but not "overlay".
bool glob_match(std::string_view pattern, std::string_view text) {
  // Iterative matching with one backtrack point: linear enough for labels and addresses.
  std::size_t p = 0, t = 0, star = std::string_view::npos, mark = 0;
  while (t < text.size()) {
    // The star is tested before the literal comparison, since the text may contain a "*" of its
    // own.
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = t;
    } else if (p < pattern.size() && pattern[p] == text[t]) {
      ++p;
      ++t;
    } else if (star != std::string_view::npos) {
      // On a mismatch the latest star takes in one more character and matching resumes behind it.
      // For "*ab" and "aab", the "b" fails at the second "a"; the star then takes the first "a"
      // and "ab" fits the rest.
      p = star + 1;
      t = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

bool is_loopback_http_origin(std::string_view origin) {
  constexpr std::string_view scheme = "http://";
  if (!origin.starts_with(scheme)) return false;
  std::string_view rest = origin.substr(scheme.size());
  for (std::string_view host : {"localhost", "127.0.0.1", "[::1]"}) {
    if (!rest.starts_with(host)) continue;
    const std::string_view tail = rest.substr(host.size());
    if (tail.empty()) return true;
    const std::string_view port = tail.substr(1);
    // The length is tested before the conversion, so stoul never sees a number too long for it.
    // "65535" passes; "65536" and the six-digit "000080" do not.
    return tail.front() == ':' && all_digits(port) && port.size() <= 5 &&
           std::stoul(std::string(port)) <= 65535;
  }
  return false;
}

// The file scope starts with both lists empty and so permits no path, while the opener scope
// admits four address schemes and denies nothing further.
Grant::Grant(bool loopback_origins)
    : windows_{"area-overlay-*", "editor", "main", "overlay", "overlay-*", "screenshot-editor",
               "text-assistant-icon", "text-assistant-menu"},
      loopback_origins_(loopback_origins),
      opener_scope_{{"mailto:*", "tel:*", "http://*", "https://*"}, {}},
      fs_scope_{} {
  for (const auto& s : granted_commands()) {
    for (auto c : s.commands) keys_.push_back(key_of(s.service, c));
  }
  // grants() uses a binary search, which gives correct answers only on sorted keys.
  std::sort(keys_.begin(), keys_.end());
}

bool Grant::grants(std::string_view key) const {
  return std::binary_search(keys_.begin(), keys_.end(), key);
}

bool Grant::origin_admitted(std::string_view origin) const {
  // The app's own origin must match exactly. Loopback origins count only if the Grant was
  // constructed to accept them.
  return origin == kAppOrigin || (loopback_origins_ && is_loopback_http_origin(origin));
}

Result<Permit> Grant::authorize(std::string_view key, const Caller& caller) const {
  // Keys without the platform prefix are not governed by this table: they get a default Permit
  // before origin and window are looked at.
  if (!key.starts_with(kPlatformCommandPrefix)) return Permit{};
  // Key, origin and window failures share one text, so the reply does not reveal which test
  // refused the call.
  if (!grants(key) || !origin_admitted(caller.origin)) return Err{not_allowed_text(key)};
  const bool window_ok = std::any_of(windows_.begin(), windows_.end(), [&](const std::string& p) {
    return glob_match(p, caller.window_label);
  });
  if (!window_ok) return Err{not_allowed_text(key)};

  // The key was found in the list, and key_of() puts a bar into each one, so `bar` is valid.
  // "app|version" splits into service "app" and command "version".
  const std::string_view rest = key.substr(kPlatformCommandPrefix.size());
  const std::size_t bar = rest.find('|');
  Permit permit{.platform = true,
                .service = std::string(rest.substr(0, bar)),
                .command = std::string(rest.substr(bar + 1))};
  // The Permit points into this Grant and must not be used after it is gone; the one from
  // app_grant() lasts until the program ends.
  if (permit.service == "opener") permit.scope = &opener_scope_;
  if (permit.service == "fs") permit.scope = &fs_scope_;
  return permit;
}

// The single shared instance accepts loopback origins only in a development build.
const Grant& app_grant() {
  static const Grant grant(kDevelopmentBuild);
  return grant;
}

std::string not_allowed_text(std::string_view key) {
  return "Command " + std::string(key) + " not allowed by ACL";
}

bool scope_permits(const Scope& scope, std::string_view value) {
  auto matches = [&](const std::string& p) { return glob_match(p, value); };
  return std::any_of(scope.allow.begin(), scope.allow.end(), matches) &&
         std::none_of(scope.deny.begin(), scope.deny.end(), matches);
}

Status check_opener_url(const Scope& scope, std::string_view url) {
  if (scope_permits(scope, url)) return {};
  return Err{"Not allowed to open url " + std::string(url)};
}

Status check_fs_path(const Scope& scope, std::string_view path) {
  if (scope_permits(scope, path)) return {};
  return Err{"forbidden path: " + std::string(path)};
}

// This looks at the key alone and says nothing about permission, which remains the task of
// authorize(). Outside "fs" the whole key must match an entry.
bool platform_operation_supported(std::string_view key) {
  static constexpr std::array<std::string_view, 13> supported = {
      "plugin:app|version",          "plugin:app|name",
      "plugin:app|identifier",       "plugin:event|listen",
      "plugin:event|unlisten",       "plugin:event|emit",
      "plugin:event|emit_to",        "plugin:window|start_dragging",
      "plugin:updater|check",        "plugin:updater|download_and_install",
      "plugin:process|restart",      "plugin:process|exit",
      "plugin:opener|open_url",
  };
  if (key.starts_with("plugin:fs|")) return true;  // answered by the empty scope: every path refused
  return std::find(supported.begin(), supported.end(), key) != supported.end();
}

std::string unsupported_text(std::string_view key) {
  return "Command " + std::string(key) + " is not available in this build";
}

}  // namespace vx::shell
