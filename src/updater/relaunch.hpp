#pragma once
// Relaunching the program (after an update). The page's request only records what to start
// and asks the shell to exit; the process entry, once the event loop has returned, calls
// relaunch_if_requested(), which replaces the process with a fresh start of the same program
// and arguments. Doing it by exec after the exit, rather than spawning a child first, means
// the single-instance lock (a close-on-exec descriptor) is gone before the new start looks for
// it, so the new start never hands itself over to the instance that is going away.
#include <filesystem>
#include <string>
#include <vector>

#include "support/result.hpp"

namespace vx::updater {

struct LaunchCommand {
  std::filesystem::path executable;  // as installed: after an update this is the new program
  std::vector<std::string> argv;     // argv[0] included
};

// The running program and its arguments, from /proc/self/exe and /proc/self/cmdline. Read it at
// start-up: once an update has replaced the files, /proc/self/exe names the old program.
Result<LaunchCommand> current_launch();

// Process-wide; the last request wins.
void request_relaunch(LaunchCommand command);
bool relaunch_requested();
// Execs the requested command; answers only when there was none or exec failed.
Status relaunch_if_requested();

}  // namespace vx::updater
