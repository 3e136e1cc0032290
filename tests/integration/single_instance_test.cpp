// Two real processes meet through the instance lock and socket. This program plays both: run with
// VX_SI_ROLE set, it is a small stand-in for the program's start (take the instance or hand this
// start over), without the windows.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "lib/single_instance.hpp"
#include "support/files.hpp"

// Checks, with separate processes, that a later start passes its arguments and working directory
// to the running instance, or fails with a message when it cannot. The tests respawn this same
// executable through Child, and main sends such a copy into helper instead of the test runner.
// Parent and children share only a temporary directory, the environment and exit codes: the first
// instance writes "ready" once it holds the instance, then "received" with what reached it. A
// second may start only after "ready" exists.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

vx::lib::SingleInstanceOptions options_in(const fs::path& dir) {
  vx::lib::SingleInstanceOptions o;
  o.lock_path = dir / "instance.lock";
  o.socket_path = dir / "instance.sock";
  if (const char* ms = std::getenv("VX_SI_RETRY_MS")) o.retry_for = std::chrono::milliseconds(std::atoi(ms));
  return o;
}

// The first instance: records the one second start it receives and exits 0. The second: hands
// over and exits 0, or reports on standard error and exits 1, as the program does.
int helper(const std::string& role, int argc, char** argv) {
  // VX_SI_DIR must be set whenever VX_SI_ROLE is, since a path cannot be built from null; Child
  // sets both.
  const fs::path dir = std::getenv("VX_SI_DIR");
  std::mutex mutex;
  std::condition_variable cv;
  std::optional<vx::lib::SecondStart> got;
  // The callback captures the mutex, condition and optional by reference, so they are declared
  // first and outlive the result.
  auto result = vx::lib::acquire_single_instance(options_in(dir), vx::lib::this_start(argc, argv),
                                                 [&](vx::lib::SecondStart s) {
                                                   std::lock_guard lock(mutex);
                                                   got = std::move(s);
                                                   cv.notify_all();
                                                 });
  if (!result) {
    std::cerr << result.error() << "\n";
    return 1;
  }
  // Exit codes tell the failures apart: 2 is a first that found another instance, 3 a second that
  // became the instance itself, 4 and 6 failed writes, 5 no start received within 20 seconds.
  if (std::holds_alternative<vx::lib::HandedOver>(*result)) return role == "second" ? 0 : 2;
  if (role != "first") return 3;
  if (!vx::files::write_atomic(dir / "ready", "")) return 4;
  std::unique_lock lock(mutex);
  // The predicate also covers a start that arrived before this wait began, whose notification
  // would otherwise be missed.
  if (!cv.wait_for(lock, 20s, [&] { return got.has_value(); })) return 5;
  return vx::files::write_atomic(dir / "received", vx::lib::encode_hand_over(*got)) ? 0 : 6;
}

struct TempDir {
  fs::path path;
  TempDir() {
    // mkdtemp overwrites the X characters in place, so it needs a writable string.
    std::string tmpl = (fs::temp_directory_path() / "vx-si-it-XXXXXX").string();
    path = mkdtemp(tmpl.data());
  }
  ~TempDir() { fs::remove_all(path); }
};

class Child {
 public:
  Child(const std::string& role, const fs::path& dir, std::vector<std::string> args,
        std::vector<std::string> extra_env = {}, std::optional<fs::path> stderr_file = {}) {
    std::vector<std::string> env = {"VX_SI_ROLE=" + role, "VX_SI_DIR=" + dir.string()};
    env.insert(env.end(), extra_env.begin(), extra_env.end());
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    for (char** e = environ; *e; ++e) {
      // Inherited VX_SI_ variables are dropped, so the child sees only those this constructor was
      // given.
      if (std::string_view(*e).rfind("VX_SI_", 0) != 0) envp.push_back(*e);
    }
    envp.push_back(nullptr);
    std::string self = fs::read_symlink("/proc/self/exe");
    std::vector<char*> argv{self.data()};
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (stderr_file) {
      posix_spawn_file_actions_addopen(&actions, 2, stderr_file->c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    }
    if (posix_spawn(&pid_, self.c_str(), &actions, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~Child() {
    // A stored code means the child was already reaped and its pid may belong to another process,
    // so it must not be signalled.
    if (pid_ > 0 && !code_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  // The exit code; the bound only keeps a broken build from hanging.
  std::optional<int> wait() {
    // 400 polls of 50 ms give about 20 seconds; after that the result is empty, which matches no
    // expected code.
    for (int i = 0; i < 400 && !code_; ++i) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        // Death by signal is reported as 128 plus its number, so SIGKILL (9) gives 137.
        code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      } else {
        std::this_thread::sleep_for(50ms);
      }
    }
    return code_;
  }

 private:
  pid_t pid_ = -1;
  std::optional<int> code_;
};

bool wait_for_file(const fs::path& path) {
  for (int i = 0; i < 400; ++i) {
    if (fs::exists(path)) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

TEST(SingleInstance, ASecondProcessHandsItsArgumentsToTheFirstAndExitsZero) {
  TempDir dir;
  Child first("first", dir.path, {});
  ASSERT_TRUE(wait_for_file(dir.path / "ready"));

  // A separator-like character, an empty string and a space show that argument boundaries survive
  // the transfer.
  Child second("second", dir.path, {"--minimized", "a|b", "", "x y"});
  EXPECT_EQ(second.wait(), 0);
  EXPECT_EQ(first.wait(), 0);

  auto bytes = vx::files::read_bytes(dir.path / "received");
  ASSERT_TRUE(bytes);
  // The decoder is given the encoded message without its first four bytes.
  auto got = vx::lib::decode_hand_over(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()).substr(4));
  ASSERT_TRUE(got);
  // Five is the program's own path plus the four arguments.
  ASSERT_EQ(got->args.size(), 5u);
  EXPECT_EQ(std::vector<std::string>(got->args.begin() + 1, got->args.end()),
            (std::vector<std::string>{"--minimized", "a|b", "", "x y"}));
  EXPECT_EQ(got->cwd, fs::current_path().string());
}

TEST(SingleInstance, ASecondProcessThatCannotHandOverExitsOneWithAMessage) {
  TempDir dir;
  // Holds the lock like a running instance that never answers.
  const int lock = open((dir.path / "instance.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_EQ(flock(lock, LOCK_EX | LOCK_NB), 0);
  // The short retry time makes the second give up after 300 ms instead of the default.
  Child second("second", dir.path, {}, {"VX_SI_RETRY_MS=300"}, dir.path / "stderr");
  EXPECT_EQ(second.wait(), 1);
  // Closing the descriptor releases the lock, so it must come after the second has exited.
  close(lock);
  auto text = vx::files::read_to_string(dir.path / "stderr");
  ASSERT_TRUE(text);
  EXPECT_EQ(text->rfind("Vexamora is already running, but this start could not be handed over to it: ", 0), 0u)
      << *text;
}

}  // namespace

int main(int argc, char** argv) {
  // Checked before the test framework starts: a child would otherwise run the tests and spawn
  // children of its own.
  if (const char* role = std::getenv("VX_SI_ROLE")) return helper(role, argc, argv);
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
