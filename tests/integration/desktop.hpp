#pragma once
// Small helpers for tests that run the real program on the test display.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace vxtest {

// Output of a shell command (stdout only), trailing newline removed.
inline std::string run_capture(const std::string& command) {
  std::string out;
  if (FILE* p = popen(command.c_str(), "r")) {
    std::array<char, 4096> buf{};
    size_t n = 0;
    while ((n = fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
    pclose(p);
  }
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// Polls until `done` holds or the bound passes; the bound only keeps a broken build from hanging.
template <class F>
bool wait_until(F done, std::chrono::milliseconds bound = std::chrono::seconds(20)) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

class Process {
 public:
  explicit Process(std::vector<std::string> argv) {
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    if (posix_spawn(&pid_, args[0], nullptr, nullptr, args.data(), environ) != 0) pid_ = -1;
  }
  ~Process() {
    if (pid_ > 0 && !exit_code_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return pid_; }
  void signal(int sig) const { kill(pid_, sig); }

  // Exit code, or 128 + signal number; nullopt when it is still running after the bound.
  std::optional<int> wait(std::chrono::milliseconds bound = std::chrono::seconds(20)) {
    if (exit_code_) return exit_code_;
    wait_until([&] {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) != pid_) return false;
      exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      return true;
    }, bound);
    return exit_code_;
  }

 private:
  pid_t pid_ = -1;
  std::optional<int> exit_code_;
};

// Whole content of a file; "" when it cannot be read.
inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

inline bool has_display() { return getenv("DISPLAY") != nullptr; }

// The program as a test runs it: its own home, data, config and runtime folders (so it neither
// touches the user's files nor hands over to another test's instance), log records echoed to
// `log`, and the extra arguments.
inline std::vector<std::string> program_in(const std::filesystem::path& home, const std::filesystem::path& log,
                                           const std::string& args = "") {
  for (const char* sub : {"data", "config", "runtime"}) std::filesystem::create_directories(home / sub);
  std::filesystem::permissions(home / "runtime", std::filesystem::perms::owner_all);
  const std::string h = home.string();
  return {"/bin/sh", "-c",
          "HOME='" + h + "' XDG_DATA_HOME='" + h + "/data' XDG_CONFIG_HOME='" + h + "/config' XDG_RUNTIME_DIR='" +
              h + "/runtime' VEXAMORA_LOG_TO_STDERR=1 exec '" VEXAMORA_BINARY "' " + args + " 2>'" + log.string() + "'"};
}

// The program with extra environment settings (or "-u NAME" to remove one) in front.
inline std::vector<std::string> with_env(std::vector<std::string> settings, std::vector<std::string> program) {
  settings.insert(settings.begin(), "/usr/bin/env");
  settings.insert(settings.end(), program.begin(), program.end());
  return settings;
}

// X window ids of visible windows whose title is exactly `title`.
inline std::string visible_windows_named(const std::string& title) {
  return run_capture("xdotool search --onlyvisible --name '^" + title + "$' 2>/dev/null");
}

}  // namespace vxtest
