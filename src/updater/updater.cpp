/*
 * Asks the service for a newer release, installs it, and offers check, install and restart to the
 * page as handlers. check stores what fetch_newer finds in pending_; download_and_install uses
 * that offer, or fetches one itself, and passes it to install. mutex_ guards pending_ and
 * installed_version_ and is not held during the download or install, while installing_ admits one
 * install at a time. Restart records the launch command and then asks the app to exit.
 */
#include "updater/updater.hpp"

#include <stdlib.h>
#include <unistd.h>

#include "support/files.hpp"
#include "updater/install.hpp"
#include "updater/minisign.hpp"

namespace vx::updater {

namespace {

// Resets the flag when the install ends, whichever way.
struct Busy {
  std::atomic<bool>& flag;
  ~Busy() { flag = false; }
};

// A temporary file beside the prefix, removed when this goes away.
class TempFile {
 public:
  static Result<TempFile> create(const std::filesystem::path& dir, std::string_view stem,
                                 std::string_view bytes) {
    std::string pattern = (dir / ("." + std::string(stem) + ".package-XXXXXX")).string();
    const int fd = ::mkstemp(pattern.data());
    if (fd < 0) return Err{"Cannot store the update package: " + files::os_error_text(errno)};
    // Takes charge of the file before the first write, so the failure return below also removes
    // it.
    TempFile file(pattern);
    std::size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        // Saved first because close may overwrite errno.
        const int e = errno;
        ::close(fd);
        return Err{"Cannot store the update package: " + files::os_error_text(e)};
      }
      done += static_cast<std::size_t>(n);
    }
    ::close(fd);
    return file;
  }
  // Emptying the source leaves one owner; otherwise the moved-from object's destructor would
  // delete a file still in use.
  TempFile(TempFile&& other) noexcept : path_(std::move(other.path_)) { other.path_.clear(); }
  TempFile& operator=(TempFile&&) = delete;
  ~TempFile() {
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  explicit TempFile(std::filesystem::path path) : path_(std::move(path)) {}
  std::filesystem::path path_;
};

}  // namespace

UpdaterOptions default_updater_options() {
  const shell::AppConfig& config = shell::app_config();
  UpdaterOptions options;
  // Only the first configured endpoint is used; with none, fetch_newer fails with its own message.
  options.endpoint = config.updater.endpoints.empty() ? "" : config.updater.endpoints.front();
  options.pubkey = config.updater.pubkey;
  options.current_version = config.version;
  if (auto exe = current_executable()) options.executable = *exe;
  return options;
}

// Members are initialised in declaration order, so options_ must be declared before client_, which
// reads options_.http.
Updater::Updater(UpdaterOptions options) : options_(std::move(options)), client_(options_.http) {}

Result<std::optional<Manifest>> Updater::fetch_newer() {
  if (options_.endpoint.empty()) return Err{std::string("No update endpoint is configured")};
  auto reply = http::expect_success(http::get(client_, options_.endpoint, {{"Accept", "application/json"}}));
  if (!reply) return Err{reply.take_error()};
  // 204 means there is nothing to offer and no body to parse.
  if (reply->status == 204) return std::optional<Manifest>();
  auto manifest = parse_manifest(reply->body);
  if (!manifest) return Err{manifest.take_error()};
  std::string ours = options_.current_version;
  {
    std::lock_guard lock(mutex_);
    // After an install the old version keeps running. With 1.4.0 running and 1.5.0 installed, a
    // manifest for 1.5.0 now compares equal and is not offered again.
    if (!installed_version_.empty()) ours = installed_version_;
  }
  auto current = parse_version(ours);
  if (!current) return Err{current.take_error()};
  // Dereferenced without a test because parse_manifest has already refused versions that do not
  // parse.
  if (compare_versions(*parse_version(manifest->version), *current) <= 0) {
    return std::optional<Manifest>();
  }
  // Offered but not installable here counts as a failure, not as "up to date".
  if (auto package = package_for(*manifest, options_.platform); !package) return Err{package.take_error()};
  return std::optional<Manifest>(std::move(*manifest));
}

Result<json::Value> Updater::check() {
  auto newer = fetch_newer();
  if (!newer) return Err{newer.take_error()};
  // Locked only now because fetch_newer takes mutex_ itself. Finding nothing newer clears an
  // earlier offer, while a failed fetch leaves it in place.
  std::lock_guard lock(mutex_);
  pending_ = *newer;
  if (!pending_) return json::Value();
  return update_record(*pending_, options_.current_version);
}

Status Updater::download_and_install(const DownloadObserver& observe) {
  if (installing_.exchange(true)) return Err{std::string("An update is already being installed")};
  // Must come after the exchange has succeeded: a refused second call would otherwise reset the
  // flag of the install still running.
  Busy busy{installing_};
  std::optional<Manifest> manifest;
  {
    std::lock_guard lock(mutex_);
    manifest = pending_;
  }
  if (!manifest) {
    auto newer = fetch_newer();
    if (!newer) return Err{newer.take_error()};
    if (!*newer) return Err{std::string("No update is available")};
    manifest = std::move(*newer);
  }
  auto installed = install(*manifest, observe);
  // A failed install leaves pending_ alone, so the next attempt can use the same offer.
  if (installed) {
    std::lock_guard lock(mutex_);
    pending_.reset();
    installed_version_ = manifest->version;
  }
  return installed;
}

Status Updater::install(const Manifest& manifest, const DownloadObserver& observe) {
  // Everything that can be refused without the package is refused before downloading it.
  if (options_.pubkey.empty()) {
    return Err{std::string("Updates cannot be installed: this build carries no update signing key")};
  }
  auto key = parse_public_key(options_.pubkey);
  if (!key) return Err{"Updates cannot be installed: " + key.error()};
  auto package = package_for(manifest, options_.platform);
  if (!package) return Err{package.take_error()};
  auto signature = parse_signature(package->signature);
  if (!signature) return Err{"The update " + manifest.version + " is refused: " + signature.error()};
  auto prefix = prefix_of(options_.executable);
  if (!prefix) return Err{prefix.take_error()};
  if (auto writable = check_writable(*prefix); !writable) return writable;

  auto bytes = download_package(client_, package->url, options_.limits, observe);
  if (!bytes) return Err{bytes.take_error()};
  // Must pass before the package is stored and handed to install_package below.
  if (auto verified = verify(*key, *signature, *bytes); !verified) {
    return Err{"The update " + manifest.version +
               " is refused: its signature does not match the package (" + verified.error() + ")"};
  }
  // For the prefix /opt/app the name is /opt/.app.package- plus six characters. The object has to
  // live until install_package returns; its destructor then deletes the package.
  auto file = TempFile::create(prefix->parent_path(), prefix->filename().string(), *bytes);
  if (!file) return Err{file.take_error()};
  return install_package(file->path(), *prefix, options_.executable.filename().string());
}

void register_updater(const PlatformHandlerSetter& set_handler, shell::App& app, Runtime& runtime,
                      std::shared_ptr<Updater> updater, Result<LaunchCommand> launch) {
  // The handlers share ownership of updater but hold runtime and app by reference, so both must
  // outlive them. Checks and installs wait on the network and therefore run through
  // spawn_blocking.
  set_handler(std::string(kCheckKey), [&runtime, updater](shell::Call call) {
    runtime.spawn_blocking([updater, call = std::move(call)] {
      auto record = updater->check();
      if (record) {
        call.respond(shell::JsonReply{*record});
      } else {
        call.respond(shell::FailureReply{record.error()});
      }
    });
  });
  set_handler(std::string(kInstallKey), [&runtime, &app, updater](shell::Call call) {
    runtime.spawn_blocking([&app, updater, call = std::move(call)] {
      Status done = updater->download_and_install([&app](const DownloadEvent& event) {
        app.emit(kProgressEvent, progress_payload(event));
      });
      if (done) {
        call.respond(shell::JsonReply{json::Value()});
      } else {
        call.respond(shell::FailureReply{done.error()});
      }
    });
  });
  // A launch command that could not be read does not stop registration; its error is reported when
  // a restart is asked for.
  set_handler(std::string(kRestartKey), [&app, launch = std::move(launch)](shell::Call call) {
    if (!launch) {
      call.respond(shell::FailureReply{launch.error()});
      return;
    }
    // The request is stored before the exit is scheduled, or the process could finish with nothing
    // to relaunch; the reply is also given before that.
    request_relaunch(*launch);
    call.respond(shell::JsonReply{json::Value()});
    app.run_on_main([&app] { app.exit(0); });
  });
}

}  // namespace vx::updater
