/*
 * Tests the updater's install step on real files: each fixture test builds an installed tree and a
 * package tree in one temporary folder, packs the package with the system's tar, runs
 * install_package and then looks at what is on disk. A package is judged both by the answer and by
 * the state of the prefix, because a refused update must leave the old version in place. The
 * remaining tests call the member name check, the prefix lookup and the program runner directly,
 * with no archive. The bare program names mean that tar and printf must be found on the search
 * path.
 */
#include "updater/install.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <sstream>

namespace {

namespace fs = std::filesystem;
using vx::updater::run_program;

struct TempDir {
  fs::path path;
  TempDir() {
    // mkdtemp writes the chosen name over the X's, so it needs a mutable buffer that outlives the
    // call.
    std::string tmpl = (fs::temp_directory_path() / "vx-install-XXXXXX").string();
    path = ::mkdtemp(tmpl.data());
  }
  ~TempDir() { fs::remove_all(path); }
};

// Makes missing parent folders, so callers can name deep paths. The stream is a temporary that
// closes at the end of its statement, so the bytes are written out before the mode is set. The
// mode replaces whatever the umask gave; without an argument it is 0600.
void write_file(const fs::path& p, const std::string& bytes, fs::perms perms = fs::perms::owner_read |
                                                                                fs::perms::owner_write) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
  fs::permissions(p, perms);
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Mode 0750.
constexpr auto kExecutable = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec;

// Everything directly in `dir`, names only, sorted.
std::vector<std::string> entries(const fs::path& dir) {
  // The iterator gives entries in no fixed order, so only the sorted list can be compared with an
  // expected one.
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// A root holding an installed prefix "app" (bin/vexamora saying "old") and a package tree.
class Install : public ::testing::Test {
 protected:
  // Table tests call reset() again for each row, so setup lives there and not here.
  void SetUp() override { reset(); }
  // A fresh prefix and package tree.
  void reset() {
    // remove_all accepts a path that does not exist, which is the case on the first call.
    fs::remove_all(root());
    fs::remove_all(tmp_.path / "pkg");
    fs::remove_all(archive());
    write_file(prefix() / "bin" / "vexamora", "old", kExecutable);
    // This file has no counterpart in the package, so it tells replacing the tree from merging
    // into it.
    write_file(prefix() / "share" / "old-only", "x");
    write_file(tmp_.path / "pkg" / "bin" / "vexamora", "new", kExecutable);
    write_file(tmp_.path / "pkg" / "share" / "vexamora" / "icon.png", "png");
    // The target is resolved from the link's own folder: share/current leads to share/vexamora.
    fs::create_directory_symlink("vexamora", tmp_.path / "pkg" / "share" / "current");
  }
  fs::path root() const { return tmp_.path / "root"; }
  // The prefix is the only entry of root(), so a folder left beside it by an install shows up in
  // entries(root()).
  fs::path prefix() const { return root() / "app"; }
  fs::path archive() const { return tmp_.path / "pkg.tar.gz"; }

  // tar with the given arguments, run in `cwd`.
  void tar(const fs::path& cwd, std::vector<std::string> args) {
    std::vector<std::string> argv = {"tar", "-C", cwd.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    auto made = run_program(argv);
    // ASSERT_TRUE needs a function that returns void. On failure it leaves this helper, not the
    // test that called it.
    ASSERT_TRUE(made) << made.error();
  }
  // Packing "." gives member names that start with "./", a form the name check has to accept.
  void pack_package() { tar(tmp_.path / "pkg", {"-czf", archive().string(), "."}); }

  void expect_prefix_untouched() {
    EXPECT_EQ(read_file(prefix() / "bin" / "vexamora"), "old");
    EXPECT_TRUE(fs::exists(prefix() / "share" / "old-only"));
    EXPECT_EQ(entries(root()), std::vector<std::string>{"app"}) << "no staging folder is left behind";
  }

  TempDir tmp_;
};

TEST_F(Install, SwitchesThePrefixToThePackage) {
  pack_package();
  auto done = vx::updater::install_package(archive(), prefix(), "vexamora");
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(read_file(prefix() / "bin" / "vexamora"), "new");
  // Reading through share/current shows that the link was installed and still resolves.
  EXPECT_EQ(read_file(prefix() / "share" / "current" / "icon.png"), "png");
  EXPECT_FALSE(fs::exists(prefix() / "share" / "old-only")) << "the old tree is replaced, not merged";
  EXPECT_EQ(entries(root()), std::vector<std::string>{"app"}) << "the old version is cleaned up";
  // The execute bit has to survive both packing and unpacking.
  EXPECT_EQ(::access((prefix() / "bin" / "vexamora").c_str(), X_OK), 0);
}

TEST_F(Install, RefusesBadPackagesAndLeavesThePrefixAlone) {
  struct Case {
    const char* name;
    std::function<void()> make;
    // Only the start of the message is compared, so a row can leave out tar's own words or a path
    // that changes with each run.
    const char* error;
  };
  const fs::path outside = tmp_.path / "outside";
  const std::vector<Case> cases = {
      {"parent member",
       [&] {
         // Packing from pkg/bin makes this file the member "../evil", while "../bin" brings the
         // real program along.
         write_file(tmp_.path / "pkg" / "evil", "x");
         // -P keeps the "../" that tar would otherwise strip.
         tar(tmp_.path / "pkg" / "bin", {"-P", "-czf", archive().string(), "../evil", "../bin"});
       },
       "The update package holds a path that leaves its folder: ../evil"},
      {"absolute member",
       [&] {
         write_file(outside / "abs", "x");
         tar(tmp_.path / "pkg", {"-P", "-czf", archive().string(), "bin", (outside / "abs").string()});
       },
       "The update package holds an absolute path: /"},
      {"link out of the package",
       [&] {
         // From share, the first ".." reaches the package root and the other two go above it.
         fs::create_directory_symlink("../../..", tmp_.path / "pkg" / "share" / "up");
         pack_package();
       },
       "The update package holds a link that points outside it: share/up"},
      {"no program",
       [&] {
         fs::remove(tmp_.path / "pkg" / "bin" / "vexamora");
         pack_package();
       },
       "The update package does not hold bin/vexamora"},
      {"not an archive", [&] { write_file(archive(), "not gzip"); },
       "The update package is not a readable archive: tar failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The rows change the package tree, for example by deleting the program, so each one starts
    // from a fresh tree.
    reset();
    c.make();
    auto done = vx::updater::install_package(archive(), prefix(), "vexamora");
    ASSERT_FALSE(done);
    // rfind with position 0 can match only at the start, so this is a "starts with" test.
    EXPECT_EQ(done.error().rfind(c.error, 0), 0u) << done.error();
    expect_prefix_untouched();
    EXPECT_FALSE(fs::exists(outside / "evil"));
  }
}

// The install as a user who may read the prefix but not write it (root drops to "nobody" in a
// child process, since root may write anywhere).
vx::Status install_as_reader(const fs::path& archive, const fs::path& prefix) {
  if (::geteuid() != 0) return vx::updater::install_package(archive, prefix, "vexamora");
  int fds[2];
  if (::pipe(fds) != 0) return vx::Err{std::string("pipe failed")};
  const pid_t pid = ::fork();
  // The child reports through the pipe and leaves with _exit. Returning would carry on the test in
  // a second process, whose fixture would delete the folder the parent still uses.
  if (pid == 0) {
    ::close(fds[0]);
    std::string message = "dropping privileges failed";
    // The group goes first, because a process that has given up root may no longer change it.
    if (::setgid(65534) == 0 && ::setuid(65534) == 0) {
      auto done = vx::updater::install_package(archive, prefix, "vexamora");
      // An empty message stands for success; the parent turns it back into an ok status.
      message = done ? "" : done.error();
    }
    (void)!::write(fds[1], message.data(), message.size());
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string message;
  char buf[512];
  // Reads to end of file, which comes only once every write end is closed, hence the parent's
  // close above. Waiting for the child before draining could block both if the pipe filled up.
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) message.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  ::waitpid(pid, nullptr, 0);
  if (message.empty()) return {};
  return vx::Err{message};
}

TEST_F(Install, RefusesAPrefixItCannotWrite) {
  pack_package();
  const auto readable = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                        fs::perms::others_read | fs::perms::others_exec;
  // mkdtemp makes a folder only its owner may enter. Another user needs read and search rights on
  // each level, or the install would fail for a different reason than the one tested.
  for (const fs::path& p : {tmp_.path, root(), prefix(), archive()}) fs::permissions(p, readable);
  // Covers the run without root, where the installing user owns the folder.
  fs::permissions(root(), fs::perms::owner_write, fs::perm_options::remove);
  auto done = install_as_reader(archive(), prefix());
  // Restored before the first assertion, since a fatal one would leave the test with a folder that
  // cleanup could not empty.
  fs::permissions(root(), fs::perms::owner_write, fs::perm_options::add);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error(), "Cannot install the update: " + prefix().string() +
                              " is not writable for this user. Install the new version the way "
                              "this copy was installed.");
  expect_prefix_untouched();
}

TEST(MemberNames, RefusesEscapes) {
  struct Case {
    const char* name;
    bool ok;
  };
  // Only a whole ".." component counts: "a..b/c" passes, while "bin/.." is refused although it
  // would end at the package root.
  for (const Case& c : {Case{"./bin/vexamora", true}, Case{"bin/", true}, Case{"a..b/c", true},
                        Case{"..", false}, Case{"../x", false}, Case{"bin/../../x", false},
                        Case{"bin/..", false}, Case{"/etc/passwd", false}}) {
    // The name under test comes second, so a check that stopped after the first member would fail
    // here.
    EXPECT_EQ(vx::updater::check_member_names({"bin/ok", c.name}).ok(), c.ok) << c.name;
  }
}

TEST(Prefix, IsTheFolderAboveBin) {
  auto p = vx::updater::prefix_of("/home/u/.local/opt/vexamora/bin/vexamora");
  ASSERT_TRUE(p) << p.error();
  EXPECT_EQ(*p, fs::path("/home/u/.local/opt/vexamora"));
  // In order: a parent folder that is not bin, a bare name, a relative path, and a bin folder
  // directly under "/".
  for (const char* not_installed : {"/work/build/src/app/vexamora", "vexamora", "bin/vexamora", "/bin/vexamora"}) {
    auto q = vx::updater::prefix_of(not_installed);
    ASSERT_FALSE(q) << not_installed;
    EXPECT_NE(q.error().find("is not running from an installed location"), std::string::npos);
  }
}

TEST(RunProgram, PassesArgumentsWithoutAShell) {
  // printf repeats its format for each argument, so the bars show where one ends. A shell would
  // have split "a b", run id and taken ";" as a separator.
  auto out = run_program({"printf", "%s|", "a b", "$(id)", ";x"});
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(*out, "a b|$(id)|;x|");
  auto failed = run_program({"tar", "--no-such-option"});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().rfind("tar failed: ", 0), 0u) << failed.error();
  // A program that cannot be started is an error too, not empty output.
  EXPECT_FALSE(run_program({"/nonexistent/program"}));
}

}  // namespace
