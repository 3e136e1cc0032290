/*
 * Decides whether this process is the running instance or hands its start over to the one that is.
 * The lock settles the role: whoever gets it binds the socket and serves hand-overs on a thread,
 * while others connect, send one message and wait for a one-byte answer. acquire_single_instance
 * repeats this until a role is settled or time runs out. Received starts go to a handler, which
 * the relay holds back until an application is attached and then posts to the event loop.
 */
#include "lib/single_instance.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "support/files.hpp"
#include "support/log.hpp"

namespace vx::lib {
namespace fs = std::filesystem;
using std::chrono::milliseconds;

namespace {

constexpr std::string_view kTarget = "vexamora_lib::single_instance";
constexpr std::string_view kMagic = "VXS1";
constexpr char kAck = 'A';
constexpr uint32_t kMaxArgs = 4096;

void put_u32(std::string& out, uint32_t n) {
  // The highest byte goes first: 258 becomes 00 00 01 02.
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((n >> shift) & 0xff);
}

uint32_t get_u32(std::string_view bytes) {
  uint32_t n = 0;
  // The caller must supply at least four bytes. The cast to uint8_t matters where char is signed:
  // a byte of 0xff would otherwise widen to all ones and overwrite the higher bytes already read.
  for (int i = 0; i < 4; ++i) n = (n << 8) | static_cast<uint8_t>(bytes[i]);
  return n;
}

// Owns one descriptor and closes it on destruction, with -1 meaning none. release() gives the
// descriptor away without closing it, which is how ownership passes into a SingleInstance.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(Fd&& other) noexcept : fd_(other.release()) {}
  Fd& operator=(Fd&&) = delete;
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

std::string os_error() { return files::os_error_text(errno); }

// Waits for `events` on fd for at most `timeout`; false on timeout or error (errno says which).
bool wait_for(int fd, short events, milliseconds timeout) {
  pollfd p{fd, events, 0};
  while (true) {
    const int r = ::poll(&p, 1, static_cast<int>(timeout.count()));
    // A hang-up or socket error also counts as ready; the recv or send that follows then reports
    // what happened.
    if (r > 0) return true;
    if (r == 0) {
      // poll leaves errno alone on a timeout, so it is set here for callers that turn errno into
      // their error text.
      errno = ETIMEDOUT;
      return false;
    }
    if (errno != EINTR) return false;
  }
}

// Collects partial reads until n bytes are there. The timeout applies to each wait for more data,
// and a close before the last byte is an error, since the callers need the full count.
Status read_exact(int fd, char* out, size_t n, milliseconds timeout) {
  while (n > 0) {
    if (!wait_for(fd, POLLIN, timeout)) return Err{os_error()};
    const ssize_t r = ::recv(fd, out, n, 0);
    if (r == 0) return Err{std::string("the other side closed the connection")};
    if (r < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return Err{os_error()};
    }
    out += r;
    n -= static_cast<size_t>(r);
  }
  return {};
}

Status write_all(int fd, std::string_view bytes, milliseconds timeout) {
  while (!bytes.empty()) {
    if (!wait_for(fd, POLLOUT, timeout)) return Err{os_error()};
    // Without MSG_NOSIGNAL, writing to a peer that has closed would raise SIGPIPE and by default
    // end the process; this way it is an ordinary error.
    const ssize_t r = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (r < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return Err{os_error()};
    }
    bytes.remove_prefix(static_cast<size_t>(r));
  }
  return {};
}

// Only a process of our own user may hand over, or be handed to.
bool peer_is_same_user(int fd) {
  // The kernel supplies these credentials, so nothing the peer sends can influence them. If they
  // cannot be read, the peer counts as a stranger.
  ucred cred{};
  socklen_t len = sizeof cred;
  return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.uid == ::geteuid();
}

Result<sockaddr_un> socket_address(const fs::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string& text = path.native();
  // The terminating NUL must fit as well: with the 108 bytes Linux gives sun_path, the longest
  // path is 107 bytes. A longer one is refused, as a shortened path would name a different socket.
  if (text.size() >= sizeof addr.sun_path) return Err{vx::fmt("socket path too long: {}", log::quoted(path))};
  std::memcpy(addr.sun_path, text.c_str(), text.size() + 1);
  return addr;
}

enum class LockOutcome { Taken, Busy };

// The lock fd when taken.
Result<std::pair<LockOutcome, Fd>> try_lock(const fs::path& path) {
  if (auto made = files::create_dirs(path.parent_path()); !made) return Err{made.take_error()};
  // An flock belongs to the open file, which child processes would share by inheriting the
  // descriptor; close-on-exec keeps a started program from holding the lock after we have gone.
  Fd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  if (fd.get() < 0) return Err{os_error()};
  // Does not block, so a busy lock leads at once to a hand-over attempt.
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0) return std::pair{LockOutcome::Taken, std::move(fd)};
  if (errno == EWOULDBLOCK) return std::pair{LockOutcome::Busy, Fd()};
  return Err{os_error()};
}

// Succeeds only after the acknowledgement has arrived. A connection that is refused, cut off or
// silent is an error, which the caller answers with another try.
Status hand_over(const SingleInstanceOptions& options, const SecondStart& self) {
  auto addr = socket_address(options.socket_path);
  if (!addr) return Err{addr.take_error()};
  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return Err{os_error()};
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0) return Err{os_error()};
  // Checked before anything is sent, so the working directory and arguments never reach another
  // user's process.
  if (!peer_is_same_user(fd.get())) return Err{std::string("the instance socket belongs to another user")};
  if (auto sent = write_all(fd.get(), encode_hand_over(self), options.io_timeout); !sent) return sent;
  char ack = 0;
  if (auto got = read_exact(fd.get(), &ack, 1, options.io_timeout); !got) return got;
  if (ack != kAck) return Err{std::string("the running instance gave an unexpected answer")};
  return {};
}

}  // namespace

// Declared outside the unnamed namespace because the class names this function as its friend; one
// inside would be a different function without access to the constructor.
Result<std::unique_ptr<SingleInstance>> listen_as_first(int lock_fd, const SingleInstanceOptions& options,
                                                        SecondStartHandler handler);

// ---- paths and wire format -------------------------------------------------------------------

Result<SingleInstanceOptions> single_instance_options_from(std::optional<std::string_view> runtime_dir,
                                                           const Result<fs::path>& app_data_dir) {
  fs::path folder;
  // An unset, empty or relative runtime folder falls through to the data folder, whose error
  // counts only in that case.
  if (runtime_dir && fs::path(*runtime_dir).is_absolute()) {
    folder = fs::path(*runtime_dir) / std::string(files::kAppIdentifier);
  } else if (app_data_dir) {
    folder = *app_data_dir;
  } else {
    return Err{app_data_dir.error()};
  }
  SingleInstanceOptions options;
  options.lock_path = folder / "instance.lock";
  options.socket_path = folder / "instance.sock";
  return options;
}

Result<SingleInstanceOptions> default_single_instance_options() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  return single_instance_options_from(runtime ? std::optional<std::string_view>(runtime) : std::nullopt,
                                      files::app_data_dir());
}

// For the directory "/a" and the single argument "b" the payload is 4 (magic) + 4 + 2 + 4 (count)
// + 4 + 1 = 19 bytes, and the result is 23 with its leading length.
std::string encode_hand_over(const SecondStart& start) {
  std::string payload(kMagic);
  put_u32(payload, static_cast<uint32_t>(start.cwd.size()));
  payload += start.cwd;
  put_u32(payload, static_cast<uint32_t>(start.args.size()));
  for (const auto& a : start.args) {
    put_u32(payload, static_cast<uint32_t>(a.size()));
    payload += a;
  }
  std::string out;
  put_u32(out, static_cast<uint32_t>(payload.size()));
  return out + payload;
}

std::optional<SecondStart> decode_hand_over(std::string_view payload) {
  // Takes one length-prefixed text off the front of the payload. The length is compared with what
  // remains before any bytes are copied, so a short payload fails instead of yielding a cut text.
  auto take_text = [&payload](std::string& out) {
    if (payload.size() < 4) return false;
    const uint32_t n = get_u32(payload);
    payload.remove_prefix(4);
    if (payload.size() < n) return false;
    out.assign(payload.substr(0, n));
    payload.remove_prefix(n);
    return true;
  };
  if (payload.substr(0, kMagic.size()) != kMagic) return std::nullopt;
  payload.remove_prefix(kMagic.size());
  SecondStart start;
  if (!take_text(start.cwd) || payload.size() < 4) return std::nullopt;
  const uint32_t count = get_u32(payload);
  payload.remove_prefix(4);
  // Tested before the resize, so a wrong count cannot ask for billions of strings. Exactly 4096
  // arguments still pass.
  if (count > kMaxArgs) return std::nullopt;
  start.args.resize(count);
  for (auto& a : start.args) {
    if (!take_text(a)) return std::nullopt;
  }
  // Bytes left over mean the lengths do not describe this payload, so the whole of it is rejected.
  if (!payload.empty()) return std::nullopt;
  return start;
}

// ---- the running instance --------------------------------------------------------------------

SingleInstance::SingleInstance(int lock_fd, int listen_fd, int stop_fd, fs::path socket_path,
                               milliseconds io_timeout, SecondStartHandler handler)
    : lock_fd_(lock_fd),
      listen_fd_(listen_fd),
      stop_fd_(stop_fd),
      socket_path_(std::move(socket_path)),
      io_timeout_(io_timeout),
      handler_(std::move(handler)),
      thread_([this] { serve(); }) {}

// The order matters: wake the thread, join it, and only then close the descriptors it polls. A
// hand-over already being served is finished first, so destruction can take as long as that does.
SingleInstance::~SingleInstance() {
  // An eventfd accepts writes of eight bytes, hence the 64-bit type.
  const uint64_t one = 1;
  [[maybe_unused]] const ssize_t w = ::write(stop_fd_, &one, sizeof one);
  thread_.join();
  ::close(listen_fd_);
  ::close(stop_fd_);
  // Still holding the lock, so no later instance can have bound the path yet.
  ::unlink(socket_path_.c_str());
  ::close(lock_fd_);
}

// Runs on thread_, which is the last member, so the fields used here are initialized before it
// starts. Connections are served one at a time; others wait in the listen backlog.
void SingleInstance::serve() {
  while (true) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      log::error(kTarget, "Single-instance listener stopped: {}", os_error());
      return;
    }
    // Looked at before the listening socket, so waiting connections cannot delay the shutdown.
    if (fds[1].revents) return;
    if (!(fds[0].revents & POLLIN)) continue;
    Fd conn(::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC));
    if (conn.get() < 0) continue;
    // An exception that left the thread function would terminate the process; here it costs only
    // this one hand-over.
    try {
      serve_one(conn.get());
    } catch (const std::exception& e) {
      log::error(kTarget, "Second-start hand-over failed: {}", e.what());
    }
  }
}

// Each early return closes the connection without an answer. The sender sees that as a failed
// hand-over and tries again until its deadline.
void SingleInstance::serve_one(int fd) {
  if (!peer_is_same_user(fd)) {
    log::warn(kTarget, "Refused a second-start hand-over from another user");
    return;
  }
  std::string length(4, '\0');
  if (!read_exact(fd, length.data(), 4, io_timeout_)) return;
  const uint32_t n = get_u32(length);
  // Limits the allocation below: a length of 1,048,576 is accepted, one more is not.
  if (n > kMaxHandOverBytes) return;
  std::string payload(n, '\0');
  if (!read_exact(fd, payload.data(), n, io_timeout_)) return;
  auto start = decode_hand_over(payload);
  if (!start) return;
  // Runs before the answer is written, so an acknowledgement means the handler has returned. If it
  // throws, the sender gets none.
  handler_(std::move(*start));
  (void)write_all(fd, std::string_view(&kAck, 1), io_timeout_);
}

Result<std::unique_ptr<SingleInstance>> listen_as_first(int lock_fd, const SingleInstanceOptions& options,
                                                        SecondStartHandler handler) {
  // Takes ownership of the lock first, so every error return below closes it and lets another
  // process try.
  Fd lock(lock_fd);
  auto addr = socket_address(options.socket_path);
  if (!addr) return Err{addr.take_error()};
  Fd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (listener.get() < 0) return Err{os_error()};
  // A socket left by an instance that died: the lock is ours, so nobody else is using it.
  ::unlink(options.socket_path.c_str());
  // Clients cannot connect until listen() succeeds, so the file mode is already in place when the
  // first one does.
  if (::bind(listener.get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0 ||
      ::chmod(options.socket_path.c_str(), 0600) != 0 || ::listen(listener.get(), 8) != 0) {
    return Err{os_error()};
  }
  Fd stop(::eventfd(0, EFD_CLOEXEC));
  if (stop.get() < 0) return Err{os_error()};
  // From here the object's destructor closes the three descriptors. The constructor is private,
  // which rules out make_unique.
  return std::unique_ptr<SingleInstance>(new SingleInstance(lock.release(), listener.release(), stop.release(),
                                                            options.socket_path, options.io_timeout,
                                                            std::move(handler)));
}

Result<InstanceRole> acquire_single_instance(const SingleInstanceOptions& options, const SecondStart& self,
                                             SecondStartHandler on_second_start) {
  Clock& clock = options.clock ? *options.clock : system_clock();
  // The deadline is tested only after an attempt, so even a retry_for of zero gives one try.
  const auto deadline = deadline_after(clock.now(), options.retry_for);
  std::string last_error;
  while (true) {
    auto lock = try_lock(options.lock_path);
    if (!lock) {
      last_error = lock.take_error();
    } else if (lock->first == LockOutcome::Taken) {
      auto first = listen_as_first(lock->second.release(), options, std::move(on_second_start));
      // Failing with the lock in hand is final, not retried: the handler has already been moved
      // away.
      if (!first) return Err{first.take_error()};
      return InstanceRole{std::move(*first)};
    } else {
      // Another instance holds the lock; it may still be starting and not listen yet.
      auto sent = hand_over(options, self);
      if (sent) return InstanceRole{HandedOver{}};
      last_error = sent.take_error();
    }
    const auto now = clock.now();
    if (now >= deadline) {
      return Err{vx::fmt("Vexamora is already running, but this start could not be handed over to it: {}",
                         last_error)};
    }
    // The last pause is cut to end at the deadline. With the defaults, a failure at 9.9 s waits
    // 100 ms instead of 200 and is followed by one last try.
    clock.sleep_until(std::min(deadline_after(now, options.retry_every), deadline));
  }
}

SecondStart this_start(int argc, char** argv) {
  SecondStart start;
  std::error_code ec;
  // With an error code current_path does not throw; if the folder has been deleted, cwd is simply
  // empty.
  start.cwd = fs::current_path(ec).string();
  for (int i = 0; i < argc; ++i) start.args.emplace_back(argv[i]);
  return start;
}

void single_instance_callback(shell::App& app, const std::vector<std::string>&, const std::string&) {
  shell::WindowPtr main = app.get_window("main");
  if (!main) return;
  (void)main->show();
  (void)main->set_focus();
}

SecondStartHandler second_start_on_main(shell::App& app) {
  return [&app](SecondStart start) {
    app.run_on_main([&app, start = std::move(start)] { single_instance_callback(app, start.args, start.cwd); });
  };
}

// Shared with the handlers, which may outlive the relay. A start is queued while `app` is null,
// forwarded once it is set, and dropped after `detached`, which is never reset.
struct SecondStartRelay::State {
  std::mutex mutex;
  shell::App* app = nullptr;
  bool detached = false;
  std::vector<SecondStart> waiting;
};

SecondStartRelay::SecondStartRelay() : state_(std::make_shared<State>()) {}

SecondStartHandler SecondStartRelay::handler() const {
  return [state = state_](SecondStart start) {
    // Under the lock, so detach() waits for a hand-over that is reaching the application.
    std::lock_guard lock(state->mutex);
    if (state->detached) return;
    if (!state->app) {
      state->waiting.push_back(std::move(start));
      return;
    }
    second_start_on_main(*state->app)(std::move(start));
  };
}

void SecondStartRelay::attach(shell::App& app) {
  std::vector<SecondStart> waiting;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->detached) return;
    // Setting `app` and taking the queue under one lock means a start arriving meanwhile is either
    // in `waiting` or forwarded by the handler itself, neither lost nor run twice.
    state_->app = &app;
    waiting.swap(state_->waiting);
  }
  for (auto& start : waiting) second_start_on_main(app)(std::move(start));
}

// Once this returns, the handler no longer uses the application pointer. Queued starts are
// discarded, and a later attach() has no effect.
void SecondStartRelay::detach() {
  std::lock_guard lock(state_->mutex);
  state_->detached = true;
  state_->app = nullptr;
  state_->waiting.clear();
}

}  // namespace vx::lib
