/*
 * Exercises the single-instance role end to end: the byte format of a handed-over start, the
 * choice of lock and socket paths, taking or handing over the role, and what the running
 * application does with a later start. Fixture gives a test its own temporary folder, where
 * first() takes the role and hands_over() plays a later start against the same paths. Received
 * collects what the running instance is told on its listening thread, behind a mutex.
 * StuckInstance holds the lock without serving, so the retry path can be stepped with a manual
 * clock instead of real waiting.
 */
#include "lib/single_instance.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <future>
#include <mutex>
#include <thread>

#include "shell/fake_app.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using vx::lib::HandedOver;
using vx::lib::SecondStart;
using vx::lib::SingleInstance;

struct TempDir {
  fs::path path;
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "vx-si-XXXXXX").string();
    // mkdtemp replaces the X's in place, so it needs the writable buffer of a std::string rather
    // than a literal; the result is the name of a folder that now exists.
    path = mkdtemp(tmpl.data());
  }
  ~TempDir() { fs::remove_all(path); }
};

// Second starts as the running instance receives them (on its listening thread).
struct Received {
  std::mutex mutex;
  std::vector<SecondStart> starts;
  // The handler keeps a pointer to this object and runs on another thread, so the object must
  // outlive the instance that calls it. In the fixture tests the instance is a local of the test
  // body, which ends before the fixture's members do.
  vx::lib::SecondStartHandler handler() {
    return [this](SecondStart s) {
      std::lock_guard lock(mutex);
      starts.push_back(std::move(s));
    };
  }
  // Returns a copy made under the lock, so a test can compare it while the listening thread may
  // still append.
  std::vector<SecondStart> all() {
    std::lock_guard lock(mutex);
    return starts;
  }
};

struct Fixture : testing::Test {
  TempDir dir;
  // The initialiser reads dir, so dir has to stay declared above it. The run subfolder is not
  // created here: taking the role has to make it.
  vx::lib::SingleInstanceOptions options = [this] {
    vx::lib::SingleInstanceOptions o;
    o.lock_path = dir.path / "run" / "instance.lock";
    o.socket_path = dir.path / "run" / "instance.sock";
    return o;
  }();
  Received received;

  // Gives null both when taking the role fails and when the start was handed over instead, so a
  // test asserts the pointer before going on. The failure text is reported here, where it is still
  // known.
  std::unique_ptr<SingleInstance> first() {
    auto role = vx::lib::acquire_single_instance(options, {{"vexamora"}, "/"}, received.handler());
    EXPECT_TRUE(role) << (role ? "" : role.error());
    if (!role || !std::holds_alternative<std::unique_ptr<SingleInstance>>(*role)) return nullptr;
    return std::move(std::get<std::unique_ptr<SingleInstance>>(*role));
  }
  // This start must not become the running one, so its handler fails the test if it is called. Had
  // it taken the role instead, the variant would hold an instance and the answer would be false.
  bool hands_over(const SecondStart& start) {
    auto role = vx::lib::acquire_single_instance(options, start, [](SecondStart) { ADD_FAILURE(); });
    return role && std::holds_alternative<HandedOver>(*role);
  }
};

TEST(HandOverFormat, ArgumentsSurviveWhateverTheyHold) {
  const std::vector<SecondStart> cases = {
      {{"/usr/bin/vexamora"}, "/home/u"},
      {{"/usr/bin/vexamora", "--minimized"}, "/"},
      {{"vexamora", "a|b", "|", "", "line\nbreak", std::string("nul\0inside", 10), "é🙂"}, "/tmp/a|b"},
      {{}, ""},
  };
  for (const auto& start : cases) {
    const std::string bytes = vx::lib::encode_hand_over(start);
    ASSERT_GE(bytes.size(), 4u);
    // The first four bytes are the length, highest byte first: 0, 0, 1, 44 reads as 256 + 44 =
    // 300. The casts to uint8_t matter because char may be signed, and a byte of 0x80 or more
    // would otherwise be extended with one bits.
    const uint32_t length = (uint8_t(bytes[0]) << 24) | (uint8_t(bytes[1]) << 16) | (uint8_t(bytes[2]) << 8) |
                            uint8_t(bytes[3]);
    // The length counts the payload alone, not its own four bytes; decoding below likewise takes
    // the payload without them.
    EXPECT_EQ(length, bytes.size() - 4);
    EXPECT_EQ(vx::lib::decode_hand_over(std::string_view(bytes).substr(4)), start);
  }
}

TEST(HandOverFormat, AnythingButOneWholePayloadIsRefused) {
  const std::string good = vx::lib::encode_hand_over({{"vexamora", "--x"}, "/home"}).substr(4);
  // The last two are built with explicit sizes because they hold NUL bytes, at which a plain
  // literal would stop. The final one announces a working directory of 5 bytes but carries 3,
  // "/ab", so trusting the length would read past the end.
  const std::vector<std::string> bad = {
      "",
      "VXS2" + good.substr(4),
      good.substr(0, good.size() - 1),
      good + "x",
      std::string("VXS1\0\0\0\0\0\0\x10\x01", 12),  // 4097 arguments announced
      std::string("VXS1\0\0\0\x05/ab", 11),          // cwd longer than the bytes
  };
  for (const auto& payload : bad) EXPECT_FALSE(vx::lib::decode_hand_over(payload)) << payload.size();
}

TEST(SingleInstanceOptions, RuntimeFolderFirstThenTheAppDataFolder) {
  const vx::Result<fs::path> data = fs::path("/home/u/.local/share/com.vexamora.app");
  auto in_runtime = vx::lib::single_instance_options_from("/run/user/1000", data);
  EXPECT_EQ(in_runtime->socket_path, "/run/user/1000/com.vexamora.app/instance.sock");
  EXPECT_EQ(in_runtime->lock_path, "/run/user/1000/com.vexamora.app/instance.lock");
  // An absent runtime folder and a relative one are treated alike: both fall back to the data
  // folder.
  for (std::optional<std::string_view> runtime : {std::optional<std::string_view>{}, {"relative/run"}}) {
    auto fallback = vx::lib::single_instance_options_from(runtime, data);
    EXPECT_EQ(fallback->socket_path, "/home/u/.local/share/com.vexamora.app/instance.sock");
  }
  // With no runtime folder the data folder is needed, so its error is passed on unchanged.
  const vx::Result<fs::path> no_data = vx::Err{std::string("Failed to get app data dir")};
  EXPECT_EQ(vx::lib::single_instance_options_from(std::nullopt, no_data).error(), "Failed to get app data dir");
}

TEST_F(Fixture, ALaterStartHandsItsArgumentsToTheFirstAndEnds) {
  auto running = first();
  ASSERT_TRUE(running);
  struct stat st {};
  ASSERT_EQ(stat(options.socket_path.c_str(), &st), 0);
  // The mask drops the file type bits; what remains lets the owner alone read and write the
  // socket.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  const SecondStart second{{"/usr/bin/vexamora", "--minimized", "a|b"}, "/home/u|x"};
  const SecondStart third{{"/usr/bin/vexamora"}, "/"};
  EXPECT_TRUE(hands_over(second));
  EXPECT_TRUE(hands_over(third));
  // The running instance took each before it answered.
  EXPECT_EQ(received.all(), (std::vector<SecondStart>{second, third}));
}

TEST_F(Fixture, TheNextStartAfterTheFirstEndsOrDiedRunsAsTheFirst) {
  // Destroying the instance at once must also remove its socket file.
  first().reset();
  EXPECT_FALSE(fs::exists(options.socket_path));

  // A socket file left by an instance that died without cleaning up.
  int s = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, options.socket_path.c_str());
  ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // Closing a bound Unix socket leaves its path in the file system. The next start finds the lock
  // free but the path taken, and has to clear it before it can bind there.
  close(s);

  auto running = first();
  ASSERT_TRUE(running);
  EXPECT_TRUE(hands_over({{"again"}, "/"}));
  EXPECT_EQ(received.all().size(), 1u);
}

// Holds the lock as a running instance would, while answering (or not) on the socket.
struct StuckInstance {
  // Silent creates no socket, so there is nothing to connect to; HangsUp accepts a connection and
  // closes it without an answer.
  enum Kind { Silent, HangsUp };
  int lock_fd = -1;
  int listen_fd = -1;
  std::atomic<bool> stop{false};
  std::thread thread;

  StuckInstance(const vx::lib::SingleInstanceOptions& o, Kind kind) {
    fs::create_directories(o.lock_path.parent_path());
    lock_fd = open(o.lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    // A flock belongs to the open file description, so it conflicts with a second open of the same
    // file even inside this one process.
    EXPECT_EQ(flock(lock_fd, LOCK_EX | LOCK_NB), 0);
    if (kind == Silent) return;
    listen_fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, o.socket_path.c_str());
    EXPECT_EQ(bind(listen_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    listen(listen_fd, 8);
    thread = std::thread([this] {
      while (!stop) {
        // The 20 ms timeout bounds how long the thread takes to notice stop when nobody connects.
        pollfd p{listen_fd, POLLIN, 0};
        if (poll(&p, 1, 20) > 0) close(accept(listen_fd, nullptr, nullptr));
      }
    });
  }
  void release_lock() {
    close(lock_fd);
    // Marks the descriptor as closed, so the destructor does not close a number that may have been
    // reused since.
    lock_fd = -1;
  }
  ~StuckInstance() {
    stop = true;
    // The thread must be gone before listen_fd is closed, since it polls and accepts on it.
    if (thread.joinable()) thread.join();
    if (listen_fd >= 0) close(listen_fd);
    if (lock_fd >= 0) close(lock_fd);
  }
};

TEST_F(Fixture, AStartThatCannotHandOverRetriesForTenSecondsThenFails) {
  for (auto kind : {StuckInstance::Silent, StuckInstance::HangsUp}) {
    SCOPED_TRACE(kind);
    StuckInstance stuck(options, kind);
    vx::ManualClock clock;
    options.clock = &clock;
    const auto start = clock.now();
    // The attempt blocks on the manual clock, so it needs a thread of its own while this one moves
    // the time on.
    auto attempt = std::async(std::launch::async, [this] {
      return vx::lib::acquire_single_instance(options, {{"vexamora"}, "/"}, [](SecondStart) {});
    });
    for (int i = 0; i < 50; ++i) {  // every 200 ms
      // Advancing before the attempt has begun its wait would lose that step and leave it waiting
      // for a time that is not reached.
      clock.wait_for_waiters(1);
      ASSERT_NE(attempt.wait_for(0s), std::future_status::ready) << "gave up after " << i << " retries";
      clock.advance(200ms);
    }
    auto role = attempt.get();
    ASSERT_FALSE(role);
    // 50 steps of 200 ms make exactly 10 s, so one retry more or fewer shows up here.
    EXPECT_EQ(clock.now() - start, 10s);
    EXPECT_EQ(role.error().rfind("Vexamora is already running, but this start could not be handed over to it: ", 0),
              0u)
        << role.error();
  }
}

TEST_F(Fixture, AStartThatIsRetryingTakesOverWhenTheLockIsFreed) {
  StuckInstance stuck(options, StuckInstance::Silent);
  vx::ManualClock clock;
  options.clock = &clock;
  auto attempt = std::async(std::launch::async, [this] {
    return vx::lib::acquire_single_instance(options, {{"vexamora"}, "/"}, received.handler());
  });
  clock.wait_for_waiters(1);
  // The lock is freed while the attempt sleeps, so the retry after the next 200 ms is the first to
  // find it free.
  stuck.release_lock();
  clock.advance(200ms);
  auto role = attempt.get();
  ASSERT_TRUE(role);
  ASSERT_TRUE(std::holds_alternative<std::unique_ptr<SingleInstance>>(*role));
  // Nobody advances the manual clock from here on, so the later start must not wait on it.
  options.clock = nullptr;
  EXPECT_TRUE(hands_over({{"later"}, "/"}));
  // Just the later start is there: the one that took over does not deliver its own arguments to
  // its handler.
  EXPECT_EQ(received.all().size(), 1u);
}

TEST_F(Fixture, HandOversFromAnotherUserAreRefused) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to start a process as another user";
  auto running = first();
  ASSERT_TRUE(running);
  // Open the door wide so only the peer check stands in the way.
  chmod(dir.path.c_str(), 0777);
  chmod(options.socket_path.parent_path().c_str(), 0777);
  chmod(options.socket_path.c_str(), 0666);
  // Encoded before the fork, because the child of a process with several threads should not
  // allocate memory: another thread may have held the allocator's lock.
  const std::string message = vx::lib::encode_hand_over({{"intruder"}, "/"});
  const pid_t child = fork();
  if (child == 0) {
    // The group goes first, since after setuid the process no longer has the right to change it.
    // _exit skips destructors, which would otherwise delete the parent's folder from the child.
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(3);
    int s = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, options.socket_path.c_str());
    if (connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) _exit(4);
    (void)!send(s, message.data(), message.size(), MSG_NOSIGNAL);
    char ack = 0;
    _exit(read(s, &ack, 1) == 1 ? 1 : 0);  // 0: the connection was closed unanswered
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_TRUE(received.all().empty());
}

TEST(SingleInstanceCallback, ShowsAndFocusesMainWithoutUnminimizing) {
  const struct {
    const char* name;
    bool visible, minimized;
    const char* failing;  // an operation that fails, or ""
    bool focused;         // afterwards
  } cases[] = {
      {"visible", true, false, "", true},
      {"hidden in the tray", false, false, "", true},
      // Only the focus request reaches it: it asks for attention and stays minimized.
      {"minimized", true, true, "", false},
      {"hidden and minimized", false, true, "", false},
      {"show fails", false, false, "show", true},
      {"focus fails", false, false, "set_focus", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    vx::shell::FakeApp app;
    ASSERT_TRUE(app.create_window({.label = "main", .visible = c.visible, .focused = false}));
    auto main = app.fake_window("main");
    if (c.minimized) {
      ASSERT_TRUE(main->minimize());
    }
    if (*c.failing) main->fail_next(c.failing, "failed");
    // Setting up the window may already have recorded operations, such as the minimize, so the
    // comparison below starts after them.
    const auto before = main->operations().size();

    vx::lib::single_instance_callback(app, {"vexamora", "--minimized"}, "/");
    // A failed operation is not recorded; the other one still happens.
    std::vector<std::string> expected;
    for (const char* op : {"show", "set_focus"}) {
      if (std::string(op) != c.failing) expected.push_back(op);
    }
    const auto ops = main->operations();
    EXPECT_EQ(std::vector<std::string>(ops.begin() + before, ops.end()), expected);
    EXPECT_EQ(main->is_minimized().value(), c.minimized);
    // Visible afterwards in each case but a failed show, which leaves the window as it was.
    EXPECT_EQ(main->is_visible().value(), std::string(c.failing) != "show" || c.visible);
    EXPECT_EQ(main->focused(), c.focused);
    EXPECT_EQ(main->attention_requested(), c.minimized);
  }
}

TEST(SingleInstanceCallback, WithoutMainNothingHappens) {
  vx::shell::FakeApp app;
  ASSERT_TRUE(app.create_window({.label = "area-overlay-0", .visible = false}));
  vx::lib::single_instance_callback(app, {"vexamora"}, "/");
  EXPECT_TRUE(app.fake_window("area-overlay-0")->operations().empty());
}

TEST_F(Fixture, TheRunningInstanceShowsMainOnItsEventLoopThread) {
  vx::shell::FakeApp app;
  ASSERT_TRUE(app.create_window({.label = "main", .visible = false}));
  auto role = vx::lib::acquire_single_instance(options, {{"vexamora"}, "/"}, vx::lib::second_start_on_main(app));
  ASSERT_TRUE(role);
  EXPECT_TRUE(hands_over({{"vexamora"}, "/"}));
  // The hand-over has been answered, yet the window is unchanged: the handler posted its work, and
  // pump() below runs that one task.
  EXPECT_FALSE(app.fake_window("main")->is_visible().value());  // not on the listening thread
  EXPECT_EQ(app.pump(), 1u);
  EXPECT_TRUE(app.fake_window("main")->is_visible().value());
  EXPECT_TRUE(app.fake_window("main")->focused());
}

TEST_F(Fixture, SecondStartsBeforeTheApplicationIsUpWaitAndReachItOnceItIs) {
  vx::lib::SecondStartRelay relay;
  auto role = vx::lib::acquire_single_instance(options, {{"vexamora"}, "/"}, relay.handler());
  ASSERT_TRUE(role);
  // Handed over while the first is still starting: answered at once, nothing to show yet.
  EXPECT_TRUE(hands_over({{"vexamora", "--minimized"}, "/"}));

  vx::shell::FakeApp app;
  ASSERT_TRUE(app.create_window({.label = "main", .visible = false}));
  // Makes some other thread the main one, so attach() cannot run the waiting start directly and
  // has to post it.
  std::thread([&] { app.become_main_thread(); }).join();  // the event loop runs on another thread
  relay.attach(app);
  EXPECT_FALSE(app.fake_window("main")->is_visible().value()) << "not on the attaching thread";
  EXPECT_EQ(app.pump(), 1u);
  EXPECT_TRUE(app.fake_window("main")->is_visible().value());

  EXPECT_TRUE(hands_over({{"vexamora"}, "/"}));
  EXPECT_EQ(app.pump(), 1u) << "a start after attach goes straight to the event loop";

  // After this the relay no longer has an application to post to, so a start is accepted and
  // dropped, and the pump finds nothing.
  relay.detach();
  EXPECT_TRUE(hands_over({{"vexamora"}, "/"})) << "still answered after the application went";
  EXPECT_EQ(app.pump(), 0u);
}

}  // namespace
