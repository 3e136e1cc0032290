#pragma once
// Installing a verified package: a .tar.gz of a whole installed prefix (bin/, lib/, share/...).
//
// Where the program lives: the executable's real path is read once from /proc/self/exe at
// start-up; an installed program sits at <prefix>/bin/<name>, so its prefix is the folder
// above bin/. A program run from anywhere else (a build tree) has no prefix and refuses to
// install. The package is unpacked into a fresh folder beside the prefix (same file system),
// checked, then exchanged with the prefix in one rename; the old tree is removed afterwards.
// The running process keeps its already-open files; the relaunch starts the new one.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "support/result.hpp"

namespace vx::updater {

namespace fs = std::filesystem;

// The real path of the running executable.
Result<fs::path> current_executable();
// <prefix> for an executable at <prefix>/bin/<name>.
Result<fs::path> prefix_of(const fs::path& executable);

// Runs a program (looked up in PATH) with exactly these arguments, no shell; answers its
// standard output, or a failure carrying its standard error when it exits non-zero.
Result<std::string> run_program(const std::vector<std::string>& argv);

// Member names of a .tar.gz, as tar lists them.
Result<std::vector<std::string>> list_archive(const fs::path& archive);
// Refuses absolute names and any ".." component.
Status check_member_names(const std::vector<std::string>& names);
// Unpacks into an existing empty folder after checking the member names; symbolic links that
// point out of the folder are refused as well.
Status unpack_archive(const fs::path& archive, const fs::path& into);

// Refuses, with a message the user can act on, a prefix this user cannot replace.
Status check_writable(const fs::path& prefix);

// Unpacks `archive` beside `prefix` and swaps it in. The package must hold bin/<name> of
// `executable_name`. The prefix is untouched on every failure.
Status install_package(const fs::path& archive, const fs::path& prefix,
                       std::string_view executable_name);

}  // namespace vx::updater
