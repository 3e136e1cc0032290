/*
 * Holds the program's built-in settings and works out which service address it talks to. The
 * settings are built once, on first use, and shared read-only; the address is worked out again on
 * each request, because the environment may replace it when both addresses are loopback ones. The
 * main window's options and the API base follow from these two.
 */
#include "shell/app_config.hpp"

#include <cstdlib>

#include "support/http.hpp"

#ifndef VEXAMORA_SERVICE_URL
// Must be defined with its quotes, as it is used as a string literal.
#define VEXAMORA_SERVICE_URL "http://127.0.0.1:8000"
#endif
#ifndef VEXAMORA_UPDATER_PUBKEY
#define VEXAMORA_UPDATER_PUBKEY ""
#endif

namespace vx::shell {

namespace {

// The result is a view into the argument, so the text behind it must live on.
std::string_view without_trailing_slash(std::string_view url) {
  while (!url.empty() && url.back() == '/') url.remove_suffix(1);
  return url;
}

// "http://127.0.0.1", "http://localhost" or "http://[::1]", with an optional port.
bool is_loopback_origin(std::string_view url) {
  constexpr std::string_view kScheme = "http://";
  if (url.substr(0, kScheme.size()) != kScheme) return false;
  std::string_view rest = url.substr(kScheme.size());
  for (std::string_view host : {"127.0.0.1", "localhost", "[::1]"}) {
    // The host is matched as a prefix, so the rest must be empty or start with a colon:
    // "localhost2" leaves "2" and is refused.
    if (rest.substr(0, host.size()) != host) continue;
    std::string_view port = rest.substr(host.size());
    if (port.empty()) return true;
    // The length includes the colon, so one to five digits fit: ":8000" passes, a bare ":" does
    // not.
    if (port.front() != ':' || port.size() < 2 || port.size() > 6) return false;
    port.remove_prefix(1);
    for (char c : port) {
      if (c < '0' || c > '9') return false;
    }
    return true;
  }
  return false;
}

WindowConfig main_window() {
  WindowConfig w;
  w.label = "main";
  w.url = "index.html";
  w.title = "Vexamora";
  w.width = 1280;
  w.height = 720;
  return w;  // every other setting is the shell's default, which the struct carries
}

AppConfig build() {
  AppConfig c;
  c.product_name = "Vexamora";
  c.version = "1.4.2";
  c.identifier = "com.vexamora.app";
  c.description = "Screenshots, daily activity logs, and AI text tools";
  c.package = PackageInfo{
      .name = "Vexamora",
      .version = SemVer{1, 4, 2, "", ""},
      .authors = "Vexamora <team@vexamora.com>",
      .description = c.description,
      .crate_name = "Vexamora",
  };
  c.windows.push_back(main_window());
  // Paths starting with a slash are appended to this address, so a slash kept here would be
  // doubled.
  c.service_url = std::string(without_trailing_slash(VEXAMORA_SERVICE_URL));
  // A build pointed at a plain-http service may speak plain http to that one host.
  if (c.service_url.starts_with("http://")) {
    if (auto host = http::host_of(c.service_url)) http::allow_plain_http_host(*host);
  }
  c.updater = UpdaterSettings{
      .endpoints = {c.service_url + "/api/v1/updates/latest"},
      .pubkey = VEXAMORA_UPDATER_PUBKEY,
      .install_mode = "passive",
  };
  if constexpr (kDevelopmentBuild) {
    c.dev = DevLocations{.dev_url = "http://localhost:1420/", .frontend_dist = "../dist"};
  }
  c.bundle_icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png",
                    "icons/icon.icns", "icons/icon.ico"};
  return c;
}

}  // namespace

WindowOptions window_options(const WindowConfig& config) {
  WindowOptions o;
  o.label = config.label;
  o.url = "/" + config.url;
  o.title = config.title;
  o.size = {double(config.width), double(config.height)};
  o.visible = config.visible;
  o.focused = config.focus;
  o.decorations = config.decorations;
  o.transparent = config.transparent;
  o.always_on_top = config.always_on_top;
  o.skip_taskbar = config.skip_taskbar;
  o.resizable = config.resizable;
  o.shadow = config.shadow;
  // Other windows cover and uncover it all day.
  o.composite_without_gpu = false;
  // A test build may talk to a stand-in on a port of the test's choosing: the page takes the
  // service address from the program instead of from its own build.
  if (is_test_build()) o.page_globals.emplace_back("__API_URL__", json::Value(api_base()));
  return o;
}

// The first call also runs the plain-http allowance in build(), which therefore holds only from
// then on. build() must not call back into this function, directly or through api_base(), while
// the static is being initialized.
const AppConfig& app_config() {
  static const AppConfig config = build();
  return config;
}

std::string choose_service_url(std::string_view built_in, const char* from_environment) {
  built_in = without_trailing_slash(built_in);
  // With a loopback address built in, a loopback one from the environment wins, say port 9000 over
  // 8000. If either is another host, the built-in one stays. The null check comes first because a
  // string_view cannot be made from null.
  if (from_environment != nullptr && is_loopback_origin(built_in)) {
    const std::string_view wanted = without_trailing_slash(from_environment);
    if (is_loopback_origin(wanted)) return std::string(wanted);
  }
  return std::string(built_in);
}

// Judged by the built-in address alone; the environment has no say.
bool is_test_build() { return is_loopback_origin(app_config().service_url); }

std::string service_url() {
  return choose_service_url(app_config().service_url, std::getenv("VEXAMORA_SERVICE_URL"));
}

std::string api_base() { return service_url() + "/api/v1"; }

// Plugins other than "updater" get a JSON null.
nlohmann::json plugin_settings(const AppConfig& config, std::string_view plugin) {
  if (plugin != "updater") return nullptr;
  return nlohmann::json{
      {"endpoints", config.updater.endpoints},
      {"pubkey", config.updater.pubkey},
      {"windows", {{"installMode", config.updater.install_mode}}},
  };
}

}  // namespace vx::shell
