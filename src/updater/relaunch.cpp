/*
 * Remembers what to start again and, when asked later, replaces the running process with it. The
 * request sits in g_requested behind g_mutex, so it can be recorded on one thread and read on
 * another. current_launch does not touch that state; it only builds a command that can be handed
 * to request_relaunch.
 */
#include "updater/relaunch.hpp"

#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "support/files.hpp"
#include "support/process.hpp"
#include "updater/install.hpp"

namespace vx::updater {

namespace {

std::mutex g_mutex;
std::optional<LaunchCommand> g_requested;

}  // namespace

Result<LaunchCommand> current_launch() {
  auto exe = current_executable();
  if (!exe) return Err{exe.take_error()};
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  if (!in) return Err{std::string("Cannot read the program's arguments")};
  const std::string raw{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  LaunchCommand command{*exe, {}};
  std::size_t start = 0;
  // Each argument ends in a NUL byte, and two in a row mean an empty argument, which is kept so
  // that later ones do not shift.
  while (start < raw.size()) {
    std::size_t end = raw.find('\0', start);
    if (end == std::string::npos) end = raw.size();
    command.argv.push_back(raw.substr(start, end - start));
    start = end + 1;
  }
  if (command.argv.empty()) command.argv.push_back(exe->string());
  return command;
}

void request_relaunch(LaunchCommand command) {
  std::lock_guard lock(g_mutex);
  g_requested = std::move(command);
}

bool relaunch_requested() {
  std::lock_guard lock(g_mutex);
  return g_requested.has_value();
}

Status relaunch_if_requested() {
  std::optional<LaunchCommand> command;
  {
    std::lock_guard lock(g_mutex);
    // Copied so that the lock is not held across execve; args points into this copy's strings.
    command = g_requested;
  }
  if (!command) return {};
  std::vector<char*> args = process::pointers(command->argv);
  // As the user started us: the new program sets its engine's allocator settings itself.
  std::vector<std::string> env_text = process::environment_without({});
  ::execve(command->executable.c_str(), args.data(), process::pointers(env_text).data());
  return Err{"Failed to relaunch " + command->executable.string() + ": " + files::os_error_text(errno)};
}

}  // namespace vx::updater
