// The process runner on small shell programs: what a run collects, how an end is described, and that
// a time limit or a stop ends everything the program started.
#include "support/process.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using vx::process::Request;

Request shell(std::string script) {
  Request r;
  r.program = "/bin/sh";
  r.args = {"-c", std::move(script)};
  return r;
}

struct Collected {
  const char* name;
  Request request;
  std::string out;
  std::string err;
  std::string status;
};

TEST(Process, CollectsBothStreamsAndDescribesHowTheProgramEnded) {
  const std::string mib(1 << 20, 'x');
  const Collected cases[] = {
      // Far more than a pipe holds, on standard error first: reading standard output alone would stall.
      {"both streams full",
       shell("head -c 1048576 /dev/zero | tr '\\0' x >&2; head -c 1048576 /dev/zero | tr '\\0' x"), mib, mib,
       "exit code: 0"},
      {"input is empty", shell("if read line; then echo got; else echo eof; fi"), "eof\n", "", "exit code: 0"},
      {"exit code", shell("echo out; echo err >&2; exit 3"), "out\n", "err\n", "exit code: 3"},
      {"ended by a signal", shell("kill -9 $$"), "", "", "signal: 9"},
      // No shell between us and the program: the texts arrive as they are.
      {"arguments taken literally", Request{"/usr/bin/printf", {"%s|", "$(id)", "a b", "*"}}, "$(id)|a b|*|", "",
       "exit code: 0"},
      {"environment as given", Request{"/usr/bin/env", {}, std::vector<std::string>{"ONLY=1"}}, "ONLY=1\n", "",
       "exit code: 0"},
  };
  for (const Collected& c : cases) {
    auto got = vx::process::run(c.request);
    ASSERT_TRUE(got.ok()) << c.name << ": " << got.error();
    EXPECT_TRUE(got->out == c.out) << c.name << ": " << got->out.size() << " bytes on stdout";
    EXPECT_TRUE(got->err == c.err) << c.name << ": " << got->err.size() << " bytes on stderr";
    EXPECT_EQ(vx::process::describe(got->status), c.status) << c.name;
  }
}

TEST(Process, AProgramThatCannotStartGivesTheSystemsText) {
  auto got = vx::process::run(Request{"/nonexistent/python3", {"x"}});
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error(), "No such file or directory (os error 2)");
}

TEST(Process, EnvironmentWithoutDropsOnlyTheNamedVariables) {
  ::setenv("VX_PROCESS_KEEP", "1", 1);
  ::setenv("VX_PROCESS_DROP", "2", 1);
  const auto env = vx::process::environment_without({"VX_PROCESS_DROP"});
  EXPECT_NE(std::find(env.begin(), env.end(), "VX_PROCESS_KEEP=1"), env.end());
  for (const auto& e : env) EXPECT_FALSE(e.starts_with("VX_PROCESS_DROP=")) << e;
  ::unsetenv("VX_PROCESS_KEEP");
  ::unsetenv("VX_PROCESS_DROP");
}

TEST(Process, DescribesLimitsInSecondsOrMilliseconds) {
  EXPECT_EQ(vx::process::describe_limit(30s), "30 s");
  EXPECT_EQ(vx::process::describe_limit(250ms), "250 ms");
}

class ProcessGroup : public testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "vx-process-XXXXXX").string();
    dir_ = ::mkdtemp(tmpl.data());
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path pid_file() const { return dir_ / "pid"; }

  // The pid a program wrote; 0 until it has.
  pid_t written_pid() const {
    std::ifstream in(pid_file());
    pid_t pid = 0;
    in >> pid;
    return pid;
  }

  // Gone or a zombie waiting for its new parent: either way it runs no more. A killed process takes
  // a moment to get there after it let go of its files, so this waits for it, for at most 10 s.
  static bool ended(pid_t pid) {
    for (int i = 0; i < 1000; ++i) {
      std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
      std::string line;
      if (!std::getline(stat, line)) return true;
      const auto close = line.rfind(')');
      if (close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z') return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  fs::path dir_;
};

TEST_F(ProcessGroup, ATimeLimitKillsTheProgramAndWhatItStarted) {
  struct Case {
    const char* name;
    const char* tail;
  };
  // A program still waiting, and one that left a child holding its output open.
  for (const Case c : {Case{"waiting", "wait"}, Case{"gone, child holds the pipes", "exit 0"}}) {
    fs::remove(pid_file());
    Request r = shell("sleep 60 & echo $! > '" + pid_file().string() + "'; " + c.tail);
    r.timeout = 300ms;
    auto got = vx::process::run(r);
    ASSERT_FALSE(got.ok()) << c.name;
    EXPECT_EQ(got.error(), "timed out after 300 ms") << c.name;
    const pid_t sleeper = written_pid();
    ASSERT_GT(sleeper, 0) << c.name;
    EXPECT_TRUE(ended(sleeper)) << c.name << ": the background sleep still runs";
  }
}

TEST_F(ProcessGroup, AStopEndsAWaitingRunAtOnce) {
  std::stop_source stop;
  Request r = shell("sleep 60 & echo $! > '" + pid_file().string() + "'; wait");
  r.timeout = 600s;  // far beyond the test's own limit: only the stop can end this run
  r.stop = stop.get_token();
  std::thread stopper([&] {
    while (written_pid() == 0) std::this_thread::sleep_for(5ms);
    stop.request_stop();
  });
  auto got = vx::process::run(r);
  stopper.join();
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error(), "stopped");
  EXPECT_TRUE(ended(written_pid()));
}

}  // namespace
