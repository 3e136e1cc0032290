#pragma once
// One running instance per user. The first process holds an flock on a lock file and listens on
// a Unix socket beside it (in $XDG_RUNTIME_DIR, else the application data folder); a later start
// sends its working directory and arguments there, waits for the answer and exits 0. The running
// instance then shows and focuses `main` on its event-loop thread.
//
// A start that can neither take the lock nor reach the running instance keeps trying for a while
// and then gives up with an error: it never runs as a second, independent instance.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include "shell/app.hpp"
#include "support/clock.hpp"
#include "support/result.hpp"

namespace vx::lib {

struct SecondStart {
  std::vector<std::string> args;  // the program path first
  std::string cwd;
  bool operator==(const SecondStart&) const = default;
};

struct SingleInstanceOptions {
  std::filesystem::path lock_path;
  std::filesystem::path socket_path;
  // How long a later start keeps trying to take the lock or reach the running instance.
  std::chrono::milliseconds retry_for{10'000};
  std::chrono::milliseconds retry_every{200};
  // Bound on each read or write of one hand-over, so a stuck peer cannot hold either side.
  std::chrono::milliseconds io_timeout{2'000};
  Clock* clock = nullptr;  // the system clock when none
};

// instance.lock and instance.sock in <runtime dir>/<identifier> when the runtime folder is an
// absolute path, else in the application data folder.
Result<SingleInstanceOptions> single_instance_options_from(std::optional<std::string_view> runtime_dir,
                                                           const Result<std::filesystem::path>& app_data_dir);
Result<SingleInstanceOptions> default_single_instance_options();

// The hand-over's bytes: a 4-byte big-endian payload length, then the payload: the magic "VXS1",
// the working directory and the argument count and each argument, every text preceded by its
// 4-byte big-endian length.
std::string encode_hand_over(const SecondStart& start);
// Reads a payload (without the leading length); none when it is not one.
std::optional<SecondStart> decode_hand_over(std::string_view payload);
inline constexpr size_t kMaxHandOverBytes = 1 << 20;

using SecondStartHandler = std::function<void(SecondStart)>;

// The running instance's side: listens until destroyed, then removes its socket and lets go
// of the lock. The handler runs on the listening thread, once per accepted hand-over.
class SingleInstance {
 public:
  ~SingleInstance();
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

 private:
  friend Result<std::unique_ptr<SingleInstance>> listen_as_first(int lock_fd, const SingleInstanceOptions&,
                                                                 SecondStartHandler);
  SingleInstance(int lock_fd, int listen_fd, int stop_fd, std::filesystem::path socket_path,
                 std::chrono::milliseconds io_timeout, SecondStartHandler handler);
  void serve();
  void serve_one(int fd);

  int lock_fd_;
  int listen_fd_;
  int stop_fd_;
  std::filesystem::path socket_path_;
  std::chrono::milliseconds io_timeout_;
  SecondStartHandler handler_;
  std::thread thread_;
};

struct HandedOver {};
using InstanceRole = std::variant<std::unique_ptr<SingleInstance>, HandedOver>;

// Becomes the running instance, or hands `self` over to the one that runs. An error means that
// neither could be done within `retry_for`: the caller reports it and exits 1.
Result<InstanceRole> acquire_single_instance(const SingleInstanceOptions& options, const SecondStart& self,
                                             SecondStartHandler on_second_start);

// This process's working directory and arguments.
SecondStart this_start(int argc, char** argv);

// Brings `main` to the front: shown and focused, failures ignored, not unminimized. The
// arguments and the working directory are not used.
void single_instance_callback(shell::App& app, const std::vector<std::string>& args, const std::string& cwd);

// A handler that runs single_instance_callback on the event-loop thread. `app` must outlive
// the SingleInstance it is given to.
SecondStartHandler second_start_on_main(shell::App& app);

// The hand-over is settled before the application exists (a second start needs no display), so
// second starts that arrive while the first is still starting wait here until it is up.
class SecondStartRelay {
 public:
  SecondStartRelay();
  // For acquire_single_instance; it may outlive the relay.
  SecondStartHandler handler() const;
  // From now on, and for those that waited, each second start runs single_instance_callback on
  // the event-loop thread of `app`.
  void attach(shell::App& app);
  // Before `app` goes: later second starts are still answered but change nothing.
  void detach();

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace vx::lib
