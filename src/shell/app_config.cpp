#include "shell/app_config.hpp"

#ifndef VEXAMORA_SERVICE_URL
#define VEXAMORA_SERVICE_URL "http://127.0.0.1:8000"
#endif
#ifndef VEXAMORA_UPDATER_PUBKEY
#define VEXAMORA_UPDATER_PUBKEY ""
#endif

namespace vx::shell {

namespace {

std::string without_trailing_slash(std::string url) {
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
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
  c.service_url = without_trailing_slash(VEXAMORA_SERVICE_URL);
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

const AppConfig& app_config() {
  static const AppConfig config = build();
  return config;
}

std::string api_base(const AppConfig& config) { return config.service_url + "/api/v1"; }

nlohmann::json plugin_settings(const AppConfig& config, std::string_view plugin) {
  if (plugin != "updater") return nullptr;
  return nlohmann::json{
      {"endpoints", config.updater.endpoints},
      {"pubkey", config.updater.pubkey},
      {"windows", {{"installMode", config.updater.install_mode}}},
  };
}

}  // namespace vx::shell
