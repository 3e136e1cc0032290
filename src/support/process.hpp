#pragma once
// Running a helper program and collecting what it printed. It is started directly (no shell, so
// no argument is ever interpreted), with its input empty, and in a process group of its own so a
// time limit or a stop ends everything it started. Both output streams are read together: a
// program filling one pipe while we wait on the other would otherwise stall for good.
#include <chrono>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "support/result.hpp"

namespace vx::process {

// How the process ended, as waitpid reports it.
struct ExitStatus {
  int raw = 0;

  bool exited() const;
  int code() const;  // when exited()
  bool signaled() const;
  int signal() const;  // when signaled()
};

// "exit code: 1", or "signal: 9" for a process ended by a signal.
std::string describe(ExitStatus status);

struct Output {
  ExitStatus status;
  std::string out;
  std::string err;
};

struct Request {
  // Started as given: an absolute path, never searched for.
  std::filesystem::path program;
  // The arguments after the program's own name.
  std::vector<std::string> args;
  // "NAME=value" entries; nothing: this process's environment.
  std::optional<std::vector<std::string>> environment;
  std::chrono::milliseconds timeout{std::chrono::seconds(30)};
  // When signalled, the process group is ended at once and the run fails with "stopped".
  std::stop_token stop;
};

// Blocks until the process has ended and both streams are read to their end. Fails with the
// system's text when the process cannot be started or read, with "timed out after 30 s" (the
// limit as set) once the limit has passed; in both of those cases and on a stop the whole
// process group is killed and the process reaped before the call returns.
Result<Output> run(const Request& request);

// "30 s", or "250 ms" for a limit that is not whole seconds.
std::string describe_limit(std::chrono::milliseconds limit);

// This process's environment without the variables named, and with the allocator settings the
// user started it with: what the programs it starts get.
std::vector<std::string> environment_without(const std::vector<std::string_view>& names);

// `text` as the null-ended list of pointers that exec and spawn take; valid while `text` lives.
std::vector<char*> pointers(std::vector<std::string>& text);

}  // namespace vx::process
