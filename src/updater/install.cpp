/*
 * Replaces the installed program's folder with the contents of a gzip-compressed tar archive,
 * using the system's tar. install_package unpacks into a staging folder next to the prefix, looks
 * for the executable there and then swaps the folders, so a failure before the swap leaves the
 * installed version untouched. unpack_archive checks member names before anything is written and
 * link targets afterwards. current_executable and prefix_of derive the prefix from the running
 * program's path.
 */
#include "updater/install.hpp"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <system_error>
#include <vector>

#include "support/files.hpp"
#include "support/process.hpp"

namespace vx::updater {

namespace {

std::string errno_text(int e) { return files::os_error_text(e); }

// Closes its descriptor on scope exit, which covers the early returns of run_program; -1 means
// there is nothing to close.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Reads both pipes to their end without letting either fill up.
void drain(int out_fd, int err_fd, std::string& out, std::string& err) {
  pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
  int open = 2;
  char buf[65536];
  while (open > 0) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    for (int i = 0; i < 2; ++i) {
      // A hang-up without data also sets revents, and the read then returns 0, which is how the
      // end is noticed.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        (i == 0 ? out : err).append(buf, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        // poll skips negative descriptors, so a finished pipe no longer wakes the loop. The
        // descriptor itself stays open and belongs to the caller.
        fds[i].fd = -1;
        --open;
      }
    }
  }
}

// Takes the link's folder relative to the root. From "bin", the target "../share/x" goes 1, 0, 1,
// 2 and stays inside, while "../../x" reaches -1 and escapes. An absolute target counts as
// escaping wherever it points.
bool escapes(const fs::path& link_target, const fs::path& link_dir_in_root) {
  if (link_target.is_absolute()) return true;
  // Walk the components from the link's folder; going above the root escapes.
  int depth = 0;
  for (const auto& part : link_dir_in_root) {
    if (part == "." || part.empty()) continue;
    ++depth;
  }
  for (const auto& part : link_target) {
    if (part == "..") {
      if (--depth < 0) return true;
    } else if (part != "." && !part.empty()) {
      ++depth;
    }
  }
  return false;
}

// The iterator does not descend through links to folders, so the walk itself stays inside `root`.
Status check_links(const fs::path& root) {
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (!it->is_symlink(ec)) continue;
    const fs::path target = fs::read_symlink(it->path(), ec);
    if (ec) break;
    // Lexically: resolving would follow the very link under suspicion.
    const fs::path rel_dir = it->path().parent_path().lexically_relative(root);
    if (escapes(target, rel_dir)) {
      return Err{"The update package holds a link that points outside it: " +
                 it->path().lexically_relative(root).string()};
    }
  }
  // A failed step ends the loop just as reaching the end does; this test turns it into a failure
  // instead of a pass.
  if (ec) return Err{"Cannot check the unpacked update: " + ec.message()};
  return {};
}

void remove_tree(const fs::path& path) {
  std::error_code ec;
  fs::remove_all(path, ec);  // best effort: a leftover folder only costs space
}

}  // namespace

Result<fs::path> current_executable() {
  std::error_code ec;
  // The kernel's own link names the running file, so the result does not depend on argv[0] or the
  // search path.
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return Err{"Cannot find the running program: " + ec.message()};
  return exe;
}

// "/opt/vexamora/bin/vexamora" gives "/opt/vexamora". "/bin/vexamora" is refused, because its
// prefix would be the root folder, which has no name to build a staging folder from.
Result<fs::path> prefix_of(const fs::path& executable) {
  const fs::path dir = executable.parent_path();
  if (!executable.is_absolute() || dir.filename() != "bin" || !dir.parent_path().has_filename()) {
    return Err{"Vexamora is not running from an installed location (" + executable.string() +
               "), so it cannot update itself"};
  }
  return dir.parent_path();
}

// Answers the program's standard output; what it wrote to standard error goes into the failure
// text. argv[0] is looked up on the PATH, and no shell is involved, so arguments need no quoting.
Result<std::string> run_program(const std::vector<std::string>& argv) {
  if (argv.empty()) return Err{std::string("nothing to run")};
  int out_pipe[2], err_pipe[2];
  // Close-on-exec keeps programs started by other threads from inheriting the write ends, which
  // would hold the pipes open and delay their end. The copies made for descriptors 1 and 2 do not
  // carry the flag.
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) return Err{"Cannot run " + argv[0] + ": " + errno_text(errno)};
  Fd out_r{out_pipe[0]}, out_w{out_pipe[1]};
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) return Err{"Cannot run " + argv[0] + ": " + errno_text(errno)};
  Fd err_r{err_pipe[0]}, err_w{err_pipe[1]};

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // With empty input the program cannot sit waiting for a terminal.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out_w.fd, 1);
  posix_spawn_file_actions_adddup2(&actions, err_w.fd, 2);
  // The pointer vectors own no text, so the strings are kept in named variables until the spawn is
  // done.
  std::vector<std::string> argv_text = argv;
  std::vector<char*> args = process::pointers(argv_text);
  std::vector<std::string> env_text = process::environment_without({});
  std::vector<char*> env = process::pointers(env_text);
  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, argv[0].c_str(), &actions, nullptr, args.data(), env.data());
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawnp returns the error number instead of setting errno.
  if (rc != 0) return Err{"Cannot run " + argv[0] + ": " + errno_text(rc)};
  ::close(out_w.fd);
  // Marked as closed so the destructor does not close a number that may have been given out again.
  out_w.fd = -1;
  ::close(err_w.fd);
  err_w.fd = -1;

  std::string out, err;
  // Reading comes before waiting: a child with more output than a pipe holds would block on its
  // write and not exit. The reads can end because the parent's write ends were closed above.
  drain(out_r.fd, err_r.fd, out, err);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // Death by a signal counts as failure, like a non-zero exit code.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    while (!err.empty() && (err.back() == '\n' || err.back() == '\r')) err.pop_back();
    return Err{argv[0] + " failed" + (err.empty() ? std::string() : ": " + err)};
  }
  return out;
}

Result<std::vector<std::string>> list_archive(const fs::path& archive) {
  auto out = run_program({"tar", "--list", "--gzip", "--file", archive.string()});
  if (!out) return Err{"The update package is not a readable archive: " + out.error()};
  std::vector<std::string> names;
  std::string_view rest = *out;
  while (!rest.empty()) {
    const auto nl = rest.find('\n');
    // Blank lines are skipped. Without a final newline, `nl` is npos and substr takes the rest, so
    // the last name is not lost.
    if (nl != 0) names.emplace_back(rest.substr(0, nl));
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  return names;
}

Status check_member_names(const std::vector<std::string>& names) {
  for (const std::string& name : names) {
    if (name.empty()) continue;
    if (name.front() == '/') return Err{"The update package holds an absolute path: " + name};
    // Whole components are compared: "a..b/c" passes, and "a/../b" is refused although it would
    // end up inside.
    for (const auto& part : fs::path(name)) {
      if (part == "..") return Err{"The update package holds a path that leaves its folder: " + name};
    }
  }
  return {};
}

Status unpack_archive(const fs::path& archive, const fs::path& into) {
  auto names = list_archive(archive);
  if (!names) return Err{names.take_error()};
  if (names->empty()) return Err{std::string("The update package is empty")};
  if (auto checked = check_member_names(*names); !checked) return checked;
  // --no-same-owner gives the files to the user running the update, and --no-overwrite-dir keeps
  // an archive entry for the top folder from changing the staging folder's mode.
  auto out = run_program({"tar", "--extract", "--gzip", "--file", archive.string(), "--directory",
                          into.string(), "--no-same-owner", "--no-overwrite-dir"});
  if (!out) return Err{"Cannot unpack the update package: " + out.error()};
  // The listing holds names without link targets, so links can be judged only once they are on
  // disk.
  return check_links(into);
}

namespace {

std::string cannot_write(const fs::path& prefix) {
  return "Cannot install the update: " + prefix.string() +
         " is not writable for this user. Install the new version the way this copy was installed.";
}

}  // namespace

Status check_writable(const fs::path& prefix) {
  // Replacing the prefix takes write access to it and to the folder that holds it.
  if (::access(prefix.parent_path().c_str(), W_OK) != 0 || ::access(prefix.c_str(), W_OK) != 0) {
    return Err{cannot_write(prefix)};
  }
  return {};
}

Status install_package(const fs::path& archive, const fs::path& prefix,
                       std::string_view executable_name) {
  const fs::path parent = prefix.parent_path();
  if (auto writable = check_writable(prefix); !writable) return writable;
  // Staging sits beside the prefix because a rename cannot cross file systems. For "/opt/vexamora"
  // the pattern is "/opt/.vexamora.update-XXXXXX", and mkdtemp writes the real name into it.
  std::string pattern = (parent / ("." + prefix.filename().string() + ".update-XXXXXX")).string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    const int e = errno;
    if (e == EACCES || e == EPERM || e == EROFS) return Err{cannot_write(prefix)};
    return Err{"Cannot install the update: " + errno_text(e)};
  }
  // mkdtemp creates the folder for its owner alone. It is about to become the prefix, so it is
  // opened for other users to read and enter.
  const fs::path staging = pattern;
  ::chmod(staging.c_str(), 0755);

  if (auto unpacked = unpack_archive(archive, staging); !unpacked) {
    remove_tree(staging);
    return unpacked;
  }
  const fs::path new_exe = staging / "bin" / std::string(executable_name);
  // A missing or non-executable program stops the update while the old version is still in place.
  if (::access(new_exe.c_str(), X_OK) != 0) {
    remove_tree(staging);
    return Err{"The update package does not hold bin/" + std::string(executable_name)};
  }

  // One rename swaps the trees, so the prefix is always a whole version.
  if (::renameat2(AT_FDCWD, staging.c_str(), AT_FDCWD, prefix.c_str(), RENAME_EXCHANGE) != 0) {
    const int e = errno;
    // These two codes say the exchange is not supported here, which leads to the fallback; other
    // errors are final.
    if (e != EINVAL && e != ENOSYS) {
      remove_tree(staging);
      return Err{"Cannot switch to the new version: " + errno_text(e)};
    }
    // File systems without exchange: two renames, undoing the first if the second fails.
    const fs::path old = parent / ("." + prefix.filename().string() + ".old-" + std::to_string(::getpid()));
    if (::rename(prefix.c_str(), old.c_str()) != 0) {
      const int e2 = errno;
      remove_tree(staging);
      return Err{"Cannot switch to the new version: " + errno_text(e2)};
    }
    if (::rename(staging.c_str(), prefix.c_str()) != 0) {
      // Saved before the undoing rename and the clean-up, which can overwrite errno.
      const int e3 = errno;
      ::rename(old.c_str(), prefix.c_str());
      remove_tree(staging);
      return Err{"Cannot switch to the new version: " + errno_text(e3)};
    }
    remove_tree(old);
    return {};
  }
  // The running program's own file may be among those removed; Linux keeps its contents until the
  // process ends.
  remove_tree(staging);  // now the previous version
  return {};
}

}  // namespace vx::updater
