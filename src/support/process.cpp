#include "support/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <tuple>
#include <utility>

#include "support/files.hpp"
#include "support/memory.hpp"
#include "support/text.hpp"

extern char** environ;

namespace vx::process {

bool ExitStatus::exited() const { return WIFEXITED(raw); }
int ExitStatus::code() const { return WEXITSTATUS(raw); }
bool ExitStatus::signaled() const { return WIFSIGNALED(raw); }
int ExitStatus::signal() const { return WTERMSIG(raw); }

std::string describe(ExitStatus status) {
  if (status.signaled()) return vx::fmt("signal: {}", status.signal());
  return vx::fmt("exit code: {}", status.code());
}

std::string describe_limit(std::chrono::milliseconds limit) {
  if (limit.count() % 1000 == 0) return vx::fmt("{} s", limit.count() / 1000);
  return vx::fmt("{} ms", limit.count());
}

std::vector<std::string> environment_without(const std::vector<std::string_view>& names) {
  std::vector<std::string> out;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    const std::string_view name = text.substr(0, text.find('='));
    bool dropped = false;
    for (std::string_view n : names) dropped = dropped || n == name;
    if (dropped) continue;
    if (name == "GLIBC_TUNABLES") {
      if (auto users = memory::users_tunables()) out.push_back("GLIBC_TUNABLES=" + *users);
      continue;
    }
    out.emplace_back(text);
  }
  return out;
}

std::vector<char*> pointers(std::vector<std::string>& text) {
  std::vector<char*> out;
  out.reserve(text.size() + 1);
  for (std::string& t : text) out.push_back(t.data());
  out.push_back(nullptr);
  return out;
}

namespace {

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  bool open() const { return fd_ >= 0; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

struct Pipe {
  Fd read;
  Fd write;
};

Result<Pipe> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return Err{files::os_error_text(errno)};
  return Pipe{Fd(fds[0]), Fd(fds[1])};
}

// Tells us when the child has ended without a SIGCHLD handler; older kernels have none.
Fd open_pidfd(pid_t pid) {
#ifdef SYS_pidfd_open
  return Fd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
#else
  (void)pid;
  return Fd();
#endif
}

class Spawned {
 public:
  explicit Spawned(pid_t pid) : pid_(pid) {}
  ~Spawned() {
    if (!reaped_) kill_and_reap();
  }
  Spawned(const Spawned&) = delete;
  Spawned& operator=(const Spawned&) = delete;

  pid_t pid() const { return pid_; }
  bool reaped() const { return reaped_; }
  ExitStatus status() const { return status_; }

  // True once the child has been reaped (now or before).
  bool try_reap() {
    if (reaped_) return true;
    int raw = 0;
    pid_t got;
    do {
      got = ::waitpid(pid_, &raw, WNOHANG);
    } while (got < 0 && errno == EINTR);
    if (got == pid_) {
      reaped_ = true;
      status_.raw = raw;
    } else if (got < 0) {
      reaped_ = true;  // someone else reaped it; nothing left to wait for
    }
    return reaped_;
  }

  // Ends everything the child started (its group outlives it while a member holds our pipes, so
  // the id names no one else) and waits for the child itself.
  void kill_and_reap() {
    ::kill(-pid_, SIGKILL);
    if (reaped_) return;
    int raw = 0;
    pid_t got;
    do {
      got = ::waitpid(pid_, &raw, 0);
    } while (got < 0 && errno == EINTR);
    if (got == pid_) status_.raw = raw;
    reaped_ = true;
  }

 private:
  pid_t pid_;
  bool reaped_ = false;
  ExitStatus status_;
};

Result<pid_t> spawn(const Request& request, int out, int err) {
  std::vector<std::string> argv_text;
  argv_text.push_back(request.program.string());
  argv_text.insert(argv_text.end(), request.args.begin(), request.args.end());
  std::vector<char*> argv = pointers(argv_text);
  std::vector<std::string> env_text = request.environment ? *request.environment : environment_without({});
  std::vector<char*> env = pointers(env_text);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out, 1);
  posix_spawn_file_actions_adddup2(&actions, err, 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Its own group, so a kill reaches what it starts; our blocked or ignored signals (a runtime
  // thread's mask, an ignored SIGPIPE) are not its business.
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, argv[0], &actions, &attr, argv.data(), env.data());
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return Err{files::os_error_text(rc)};
  return pid;
}

// Reads what is there; false at the end of the stream.
Result<bool> drain(Fd& fd, std::string& into) {
  char buf[65536];
  const ssize_t n = ::read(fd.get(), buf, sizeof buf);
  if (n < 0) {
    if (errno == EINTR || errno == EAGAIN) return true;
    return Err{files::os_error_text(errno)};
  }
  if (n == 0) {
    fd.reset();
    return false;
  }
  into.append(buf, static_cast<std::size_t>(n));
  return true;
}

// After a kill: members of the group that held the pipes are gone once both ends read EOF. Bounded,
// in case one escaped the group.
void await_pipe_ends(Fd& out, Fd& err) {
  std::string ignored;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while ((out.open() || err.open()) && std::chrono::steady_clock::now() < until) {
    pollfd fds[2];
    nfds_t n = 0;
    for (Fd* fd : {&out, &err}) {
      if (fd->open()) fds[n++] = {fd->get(), POLLIN, 0};
    }
    if (::poll(fds, n, 100) < 0 && errno != EINTR) return;
    for (Fd* fd : {&out, &err}) {
      if (fd->open() && !drain(*fd, ignored)) fd->reset();
      ignored.clear();
    }
  }
}

}  // namespace

Result<Output> run(const Request& request) {
  auto out_pipe = make_pipe();
  if (!out_pipe) return Err{out_pipe.take_error()};
  auto err_pipe = make_pipe();
  if (!err_pipe) return Err{err_pipe.take_error()};
  // Woken by a stop from another thread.
  Fd stop_fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!stop_fd.open()) return Err{files::os_error_text(errno)};

  auto pid = spawn(request, out_pipe->write.get(), err_pipe->write.get());
  if (!pid) return Err{pid.take_error()};
  // Only the child holds the write ends now, so its exit ends the streams.
  out_pipe->write.reset();
  err_pipe->write.reset();
  Spawned child(*pid);
  Fd pidfd = open_pidfd(*pid);
  // Reads never wait: poll does.
  for (const Fd* fd : {&out_pipe->read, &err_pipe->read}) ::fcntl(fd->get(), F_SETFL, O_NONBLOCK);

  const int wake = stop_fd.get();
  std::stop_callback on_stop(request.stop, [wake] {
    const uint64_t one = 1;
    (void)!::write(wake, &one, sizeof one);
  });

  Output output;
  Fd& out = out_pipe->read;
  Fd& err = err_pipe->read;
  auto end_group = [&] {
    child.kill_and_reap();
    await_pipe_ends(out, err);
  };
  const auto deadline = std::chrono::steady_clock::now() + request.timeout;
  while (out.open() || err.open() || !child.try_reap()) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      end_group();
      return Err{vx::fmt("timed out after {}", describe_limit(request.timeout))};
    }
    if (request.stop.stop_requested()) {
      end_group();
      return Err{std::string("stopped")};
    }

    pollfd fds[4];
    nfds_t n = 0;
    const int out_at = out.open() ? static_cast<int>(n++) : -1;
    if (out_at >= 0) fds[out_at] = {out.get(), POLLIN, 0};
    const int err_at = err.open() ? static_cast<int>(n++) : -1;
    if (err_at >= 0) fds[err_at] = {err.get(), POLLIN, 0};
    const bool watch_exit = pidfd.open() && !child.reaped();
    if (watch_exit) fds[n++] = {pidfd.get(), POLLIN, 0};
    fds[n++] = {wake, POLLIN, 0};
    // Without a pidfd the child's end is only seen by asking again.
    int wait_ms = static_cast<int>(std::min<std::chrono::milliseconds::rep>(left.count(), 60'000));
    if (!pidfd.open() && !out.open() && !err.open()) wait_ms = std::min(wait_ms, 10);

    if (::poll(fds, n, wait_ms) < 0) {
      if (errno == EINTR) continue;
      const int error = errno;
      end_group();
      return Err{files::os_error_text(error)};
    }
    // Stream ends show as POLLHUP without POLLIN.
    for (auto [at, fd, into] : {std::tuple{out_at, &out, &output.out}, std::tuple{err_at, &err, &output.err}}) {
      if (at < 0 || (fds[at].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
      if (auto more = drain(*fd, *into); !more) {
        end_group();
        return Err{more.take_error()};
      }
    }
  }
  output.status = child.status();
  return output;
}

}  // namespace vx::process
