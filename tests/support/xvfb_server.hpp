#pragma once
// An X server of a test's or benchmark's own on a free display.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "support/process.hpp"

namespace vxtest {

// An Xvfb on a free display (it picks one and reports it through -displayfd), writing its screens to
// xwd files in a temporary folder. It does not reset when its last client leaves, so what a test
// paints stays on the screen.
class Xvfb {
 public:
  // `framebuffer_files`: also write the screens to xwd files (framebuffer()); `environment`: NAME=value
  // entries the server gets beyond the caller's own.
  explicit Xvfb(const std::vector<std::string>& extra, bool framebuffer_files = true,
                const std::vector<std::string>& environment = {}) {
    namespace fs = std::filesystem;
    dir_ = fs::temp_directory_path() / ("vexamora-xvfb-" + std::to_string(getpid()) + "-" + std::to_string(++count_));
    fs::create_directories(dir_);
    int fds[2];
    if (pipe(fds) != 0) return;
    std::vector<std::string> argv = {"/usr/bin/Xvfb", "-displayfd", "3", "-nolisten", "tcp", "-noreset"};
    if (framebuffer_files) argv.insert(argv.end(), {"-fbdir", dir_.string()});
    argv.insert(argv.end(), extra.begin(), extra.end());
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 3);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::vector<std::string_view> replaced;
    for (const std::string& entry : environment) replaced.push_back(std::string_view(entry).substr(0, entry.find('=')));
    std::vector<std::string> env = vx::process::environment_without(replaced);
    env.insert(env.end(), environment.begin(), environment.end());
    if (posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), vx::process::pointers(env).data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    std::string number;
    char c = 0;
    while (read(fds[0], &c, 1) == 1 && c != '\n') number.push_back(c);
    close(fds[0]);
    if (!number.empty()) display_ = ":" + number;
  }
  ~Xvfb() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
  Xvfb(const Xvfb&) = delete;
  Xvfb& operator=(const Xvfb&) = delete;

  const std::string& display() const { return display_; }
  std::filesystem::path framebuffer(int screen) const { return dir_ / ("Xvfb_screen" + std::to_string(screen)); }

 private:
  static inline int count_ = 0;
  pid_t pid_ = -1;
  std::filesystem::path dir_;
  std::string display_;
};

}  // namespace vxtest
