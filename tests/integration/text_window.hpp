#pragma once
// The GTK 3 text window (text_window_fixture) driven from a test: its lines collected as they
// come, commands written to it, and waits for a line that says something happened.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace vxtest {

class TextWindow {
 public:
  TextWindow(const std::string& title, const std::string& entry, const std::string& view = "",
             const std::string& password = "") {
    int to_child[2];
    int from_child[2];
    if (pipe2(to_child, O_CLOEXEC) != 0 || pipe2(from_child, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, to_child[0], 0);
    posix_spawn_file_actions_adddup2(&actions, from_child[1], 1);
    std::vector<std::string> argv{VEXAMORA_TEXT_WINDOW, title, entry, view, password};
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    if (posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    close(to_child[0]);
    close(from_child[1]);
    in_ = to_child[1];
    reader_ = std::thread([this, fd = from_child[0]] {
      std::string pending;
      char buf[4096];
      ssize_t n = 0;
      while ((n = read(fd, buf, sizeof buf)) > 0) {
        pending.append(buf, static_cast<size_t>(n));
        for (size_t at; (at = pending.find('\n')) != std::string::npos;) {
          std::lock_guard lock(mu_);
          lines_.push_back(pending.substr(0, at));
          pending.erase(0, at + 1);
          changed_.notify_all();
        }
      }
      close(fd);
    });
  }
  ~TextWindow() {
    quit();
    if (reader_.joinable()) reader_.join();
  }
  TextWindow(const TextWindow&) = delete;
  TextWindow& operator=(const TextWindow&) = delete;

  // Closes the window and waits for its process to end.
  void quit() {
    if (in_ >= 0) {
      (void)!write(in_, "quit\n", 5);
      close(in_);
      in_ = -1;
    }
    if (pid_ > 0) {
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      int status = 0;
      while (waitpid(pid_, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
          kill(pid_, SIGKILL);
          waitpid(pid_, &status, 0);
          break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      pid_ = -1;
    }
  }

  // Its X window once mapped; 0 when it never came up.
  uint32_t window() {
    const std::string line = wait_prefix("ready ");
    return line.empty() ? 0 : static_cast<uint32_t>(std::strtoul(line.c_str() + 6, nullptr, 16));
  }

  // Sends a command and waits until the window has carried it out.
  bool command(const std::string& text) {
    const std::string line = text + "\n";
    if (in_ < 0 || write(in_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return false;
    return !wait_line("ok " + text).empty();
  }

  // The first line equal to `line` (or starting with `prefix`) seen so far or within the bound; ""
  // when none came. The bound only keeps a broken build from hanging.
  std::string wait_line(const std::string& line, std::chrono::milliseconds bound = std::chrono::seconds(10)) {
    return wait_for([&](const std::string& l) { return l == line; }, bound);
  }
  std::string wait_prefix(const std::string& prefix, std::chrono::milliseconds bound = std::chrono::seconds(10)) {
    return wait_for([&](const std::string& l) { return l.rfind(prefix, 0) == 0; }, bound);
  }

  pid_t pid() const { return pid_; }

  std::vector<std::string> lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }
  // The lines that report a key ("key entry ctrl+v").
  std::vector<std::string> keys() {
    std::vector<std::string> out;
    for (const auto& l : lines()) {
      if (l.rfind("key ", 0) == 0) out.push_back(l);
    }
    return out;
  }

 private:
  template <class Match>
  std::string wait_for(Match match, std::chrono::milliseconds bound) {
    std::unique_lock lock(mu_);
    std::string found;
    changed_.wait_for(lock, bound, [&] {
      auto it = std::find_if(lines_.begin(), lines_.end(), match);
      if (it == lines_.end()) return false;
      found = *it;
      return true;
    });
    return found;
  }

  pid_t pid_ = -1;
  int in_ = -1;
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable changed_;
  std::vector<std::string> lines_;
};

}  // namespace vxtest
