#pragma once
// The signed-package updater behind the page's "plugin:updater|check",
// "plugin:updater|download_and_install" and "plugin:process|restart".
//
// check: the manifest from the configured endpoint; null when there is none (204) or its
// version is not newer than ours, else the update record, which is kept for the install. Once
// an update is installed and waits for the relaunch, "ours" is that version: the page checks
// again after installing and takes an offer of the same version as a failed install.
// download_and_install: the kept update (checking again when there is none) is downloaded with
// progress events, its minisign signature checked against the built-in key, and only then
// unpacked beside the installed prefix and switched in.
#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "shell/app.hpp"
#include "shell/bridge.hpp"
#include "support/http.hpp"
#include "support/runtime.hpp"
#include "updater/download.hpp"
#include "updater/manifest.hpp"
#include "updater/relaunch.hpp"

namespace vx::updater {

inline constexpr std::string_view kProgressEvent = "updater://download-progress";
inline constexpr std::string_view kCheckKey = "plugin:updater|check";
inline constexpr std::string_view kInstallKey = "plugin:updater|download_and_install";
inline constexpr std::string_view kRestartKey = "plugin:process|restart";

struct UpdaterOptions {
  std::string endpoint;
  std::string pubkey;  // minisign public key (key file in base64); empty: installing is refused
  std::string current_version;
  std::string platform = std::string(kPlatform);
  // The installed program; its prefix is what gets replaced. Empty: installing is refused.
  std::filesystem::path executable;
  http::ClientSettings http;
  DownloadLimits limits;
};

// The program's own settings: endpoint, key and version from the configuration, the
// executable from /proc/self/exe.
UpdaterOptions default_updater_options();

class Updater {
 public:
  explicit Updater(UpdaterOptions options);

  // Null, or {version, currentVersion, notes, body, date}.
  Result<json::Value> check();
  Status download_and_install(const DownloadObserver& observe);

 private:
  Result<std::optional<Manifest>> fetch_newer();
  Status install(const Manifest& manifest, const DownloadObserver& observe);

  UpdaterOptions options_;
  http::Client client_;
  std::mutex mutex_;
  std::optional<Manifest> pending_;
  std::string installed_version_;  // installed, running after the relaunch; empty: none
  std::atomic<bool> installing_{false};
};

using PlatformHandlerSetter =
    std::function<void(std::string key, std::function<void(shell::Call call)> handler)>;

// Installs the three handlers; their work runs on the runtime's blocking pool. `launch` is
// what a restart starts again (an error text is answered when it could not be read).
void register_updater(const PlatformHandlerSetter& set_handler, shell::App& app, Runtime& runtime,
                      std::shared_ptr<Updater> updater, Result<LaunchCommand> launch);

// For the shell that takes handlers through set_platform_handler (the GTK one), with the
// program's own settings.
template <class Shell>
void register_updater(Shell& shell, Runtime& runtime) {
  register_updater(
      [&shell](std::string key, std::function<void(shell::Call)> handler) {
        shell.set_platform_handler(std::move(key), std::move(handler));
      },
      shell, runtime, std::make_shared<Updater>(default_updater_options()), current_launch());
}

}  // namespace vx::updater
