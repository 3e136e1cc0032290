#pragma once
// The compiled-in application configuration: identity, package information, the one window the
// shell creates from configuration, the updater's settings and, in development builds only, where
// the dev server lives, and the one service address. Nothing here is read from disk; build-time
// settings come in as macros, and only a test build's service address may come from the
// environment.
#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/app.hpp"

namespace vx::shell {

// Development builds load pages from a dev server and accept calls from loopback origins;
// release builds never do either.
#ifdef VEXAMORA_DEV_BUILD
inline constexpr bool kDevelopmentBuild = true;
#else
inline constexpr bool kDevelopmentBuild = false;
#endif

// Every page is served from this origin (a custom URI scheme registered secure by the shell).
inline constexpr std::string_view kAppScheme = "vexamora";
inline constexpr std::string_view kAppOrigin = "vexamora://localhost";

struct SemVer {
  int major = 0;
  int minor = 0;
  int patch = 0;
  std::string pre;    // empty: no pre-release part
  std::string build;  // empty: no build part
  bool operator==(const SemVer&) const = default;
};

struct PackageInfo {
  std::string name;
  SemVer version;
  std::string authors;
  std::string description;
  std::string crate_name;  // the executable's package name
};

struct WindowConfig {
  std::string label;
  std::string url;  // page path under the app origin
  std::string title;
  int width = 800;
  int height = 600;
  bool create = true;
  bool visible = true;
  bool focus = true;
  bool center = false;
  bool resizable = true;
  bool maximizable = true;
  bool minimizable = true;
  bool closable = true;
  bool decorations = true;
  bool shadow = true;
  bool fullscreen = false;
  bool maximized = false;
  bool transparent = false;
  bool always_on_top = false;
  bool always_on_bottom = false;
  bool visible_on_all_workspaces = false;
  bool skip_taskbar = false;
  bool content_protected = false;
  bool drag_drop = true;
  bool zoom_hotkeys = false;
  bool browser_extensions = false;
  bool incognito = false;
  bool javascript = true;
};

struct UpdaterSettings {
  std::vector<std::string> endpoints;
  std::string pubkey;  // minisign public key text, base64; empty in builds without a signing key
  std::string install_mode;
};

struct DevLocations {
  std::string dev_url;       // pages come from here instead of the embedded assets
  std::string frontend_dist;  // relative to the configuration folder
};

struct AppConfig {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::string description;
  PackageInfo package;
  std::vector<WindowConfig> windows;  // exactly one: `main`
  std::string service_url;            // origin of the web service, no trailing slash
  UpdaterSettings updater;
  std::optional<DevLocations> dev;    // set only in development builds
  std::vector<std::string> bundle_icons;
};

// Built once on first use; never changes afterwards.
const AppConfig& app_config();

// The one answer to "where is the service": its origin (no trailing slash), formed anew at each
// call. It is the build-time setting (AppConfig::service_url), except in a test build, one whose
// setting is a loopback address: there a loopback origin in VEXAMORA_SERVICE_URL takes its place,
// so each test can run its own stand-in on a free port.
std::string service_url();
// service_url() followed by "/api/v1": the base of every service request, the native ones and
// the pages' (the shell injects it into pages as __API_URL__).
std::string api_base();
// Whether the service address may come from the environment.
bool is_test_build();
// The rule on its own: the origin to use, given the build-time one and the variable (null when
// unset).
std::string choose_service_url(std::string_view built_in, const char* from_environment);

// What the shell makes of a configured window.
WindowOptions window_options(const WindowConfig& config);

// Settings of one platform service by name, as the shell hands them to it; null for a service that
// has none (only "updater" has settings).
nlohmann::json plugin_settings(const AppConfig& config, std::string_view plugin);

}  // namespace vx::shell
