/*
 * Runs the file helpers against a real file system and compares exact permission bits, directory
 * listings and error texts, so a change in wording or mode fails here. Tests that touch the disk
 * get a fresh temporary folder from the fixture, fill it with raw std::filesystem or POSIX calls,
 * call one helper and then inspect what is left. The folder lookup tests work on passed values or
 * on the environment instead. Two tests fork a child that gives up root, because root passes
 * permission and ownership checks that an ordinary user meets. The error numbers are those of
 * Linux.
 */
#include "support/files.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace vx::files;

struct DirCase {
  // An unset variable (nullopt) and one set to the empty string are separate inputs, although the
  // rows below expect the same result for both.
  std::optional<std::string> xdg;
  std::optional<std::string> home;
  std::string want;  // empty: the folder cannot be resolved
};

TEST(AppDataDir, PrefersAnAbsoluteXdgDataHome) {
  // An absolute XDG value wins, and one that is empty or relative counts as unset: "relative/data"
  // with home "/home/u" gives "/home/u/.local/share/com.vexamora.app". The home value must be
  // absolute too, so "home/u" alone resolves to nothing.
  const std::vector<DirCase> cases = {
      {"/x/data", "/home/u", "/x/data/com.vexamora.app"},
      {"/x/data", std::nullopt, "/x/data/com.vexamora.app"},
      {std::nullopt, "/home/u", "/home/u/.local/share/com.vexamora.app"},
      {"", "/home/u", "/home/u/.local/share/com.vexamora.app"},
      {"relative/data", "/home/u", "/home/u/.local/share/com.vexamora.app"},
      {std::nullopt, std::nullopt, ""},
      {"relative", "", ""},
      {std::nullopt, "home/u", ""},
  };
  for (const auto& c : cases) {
    const auto got = app_data_dir_from(c.xdg, c.home);
    const std::string label = c.xdg.value_or("<unset>") + " | " + c.home.value_or("<unset>");
    if (c.want.empty()) {
      // ASSERT ends the test here, because error() below is meant for a failed result and the
      // dereference in the other branch for a good one.
      ASSERT_FALSE(got.ok()) << label;
      EXPECT_EQ(got.error(), "Failed to get app data dir");
    } else {
      ASSERT_TRUE(got.ok()) << label;
      EXPECT_EQ(got->string(), c.want) << label;
    }
  }
}

TEST(AppDataDir, ReadsTheEnvironment) {
  const char* old = std::getenv("XDG_DATA_HOME");
  // The value is copied before setenv runs, since the pointer from getenv may become invalid once
  // the environment changes.
  const std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
  ::setenv("XDG_DATA_HOME", "/srv/share", 1);
  const auto got = app_data_dir();
  // The variable is put back before the first ASSERT, so a failure cannot leak the changed value
  // into later tests of the same process.
  if (saved) {
    ::setenv("XDG_DATA_HOME", saved->c_str(), 1);
  } else {
    ::unsetenv("XDG_DATA_HOME");
  }
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, fs::path("/srv/share/com.vexamora.app"));
}

TEST(OsErrorText, IsTheSystemMessageWithTheCode) {
  EXPECT_EQ(os_error_text(ENOENT), "No such file or directory (os error 2)");
  EXPECT_EQ(os_error_text(EACCES), "Permission denied (os error 13)");
  EXPECT_EQ(os_error_text(ENOTDIR), "Not a directory (os error 20)");
}

// Gives a test its own empty folder, root_, so a listing of it shows exactly what the test and the
// helper created.
class Files : public testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the six X characters in place, so it needs this writable string and not a
    // temporary. The folder it makes has mode 0700.
    std::string tmpl = (fs::temp_directory_path() / "vx-files-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    // Set after mkdtemp succeeded. If the ASSERT above fails, root_ stays empty and TearDown finds
    // nothing to delete.
    root_ = tmpl;
  }
  void TearDown() override {
    std::error_code ec;
    // One test takes write permission away from root_. Without it an ordinary user could not
    // delete the entries inside, so the owner bits come back before remove_all.
    fs::permissions(root_, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(root_, ec);
  }

  static fs::perms mode_of(const fs::path& p) {
    // status() follows links, so for a link this is the mode of its target. The mask keeps the
    // permission bits, including set-id and sticky.
    return fs::status(p).permissions() & fs::perms::mask;
  }
  // Hidden files are listed as well, so a leftover temporary file shows up under whatever name it
  // had. The set makes the comparison independent of directory order.
  static std::set<std::string> names_in(const fs::path& dir) {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
    return out;
  }
  void put(const fs::path& p, const std::string& bytes) {
    // The stream is a temporary that is flushed and closed at the end of this statement, so the
    // bytes can be read back as soon as put returns.
    std::ofstream(p, std::ios::binary) << bytes;
  }

  fs::path root_;
};

TEST_F(Files, AtomicWriteCreatesPrivateFolderAndFile) {
  const fs::path dir = root_ / "share" / "com.vexamora.app";
  const fs::path file = dir / "tokens.json";
  // Neither "share" nor the folder below it exists yet; the write has to create both, and with
  // private modes.
  ASSERT_TRUE(write_atomic(file, "{\n  \"a\": 1\n}").ok());

  EXPECT_EQ(mode_of(root_ / "share"), fs::perms::owner_all);
  EXPECT_EQ(mode_of(dir), fs::perms::owner_all);
  EXPECT_EQ(mode_of(file), fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(names_in(dir), std::set<std::string>{"tokens.json"});
  auto text = read_to_string(file);
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(*text, "{\n  \"a\": 1\n}");
}

TEST_F(Files, AtomicWriteReplacesContentAndMode) {
  const fs::path file = root_ / "session.id";
  put(file, "a much longer previous content");
  // Mode 0604 differs from both modes expected below, so a write that carried over the old file's
  // mode would be noticed.
  fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_read);

  // Empty content is a valid write: the file must end up with length 0, with none of the 30 old
  // bytes left behind.
  ASSERT_TRUE(write_atomic(file, "").ok());
  EXPECT_EQ(fs::file_size(file), 0u);
  EXPECT_EQ(mode_of(file), fs::perms::owner_read | fs::perms::owner_write);

  // The optional third argument sets the mode of the result; the call above without it gave 0600.
  ASSERT_TRUE(write_atomic(file, "user-7", 0644).ok());
  EXPECT_EQ(read_to_string(file).value_or("?"), "user-7");
  EXPECT_EQ(mode_of(file), fs::perms::owner_read | fs::perms::owner_write |
                               fs::perms::group_read | fs::perms::others_read);
  EXPECT_EQ(names_in(root_), std::set<std::string>{"session.id"});
}

TEST_F(Files, FailuresAnswerTheSystemTextAndLeaveNoTemporaryFile) {
  put(root_ / "plain", "x");
  fs::create_directory(root_ / "taken");

  struct Case {
    fs::path path;
    std::string error;
  };
  // The three rows fail at different places: a folder would have to be made below a plain file,
  // the parent itself is a plain file, and the target name is already a folder.
  const std::vector<Case> cases = {
      {root_ / "plain" / "sub" / "f.json", "Not a directory (os error 20)"},
      {root_ / "plain" / "f.json", "File exists (os error 17)"},
      {root_ / "taken", "Is a directory (os error 21)"},
  };
  for (const auto& c : cases) {
    const auto st = write_atomic(c.path, "data");
    ASSERT_FALSE(st.ok()) << c.path;
    EXPECT_EQ(st.error(), c.error) << c.path;
  }
  // Both folders are listed because a temporary file could have been left beside the target
  // "taken" or inside it.
  EXPECT_EQ(names_in(root_), (std::set<std::string>{"plain", "taken"}));
  EXPECT_TRUE(names_in(root_ / "taken").empty());
}

TEST_F(Files, WriteIntoReadOnlyFolderIsRefused) {
  // Mode 0500 lets the owner list and enter the folder but not create entries. A child that
  // dropped root is not even the owner and has no access, so both ways lead to error 13. The child
  // exits with 0 for the expected refusal, 1 for another result and 2 if it could not drop root.
  fs::permissions(root_, fs::perms::owner_read | fs::perms::owner_exec);
  // Root writes through folder permissions, so the write runs in a child that gave root up.
  EXPECT_EXIT(
      {
        if (::geteuid() == 0 && ::setresuid(65534, 65534, 65534) != 0) ::_exit(2);
        const auto st = write_atomic(root_ / "f", "x");
        ::_exit(!st.ok() && st.error() == "Permission denied (os error 13)" ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
}

TEST_F(Files, ReadsBytesAndRefusesTextThatIsNotUtf8) {
  // The length is passed because the text starts with a NUL byte, where the plain constructor
  // would stop and give an empty string.
  const std::string binary("\x00\xff\xfe\x01 bytes", 9);
  put(root_ / "bin", binary);
  put(root_ / "text", "caf\xc3\xa9\n");
  put(root_ / "empty", "");

  const auto bytes = read_bytes(root_ / "bin");
  ASSERT_TRUE(bytes.ok());
  EXPECT_EQ(std::string(bytes->begin(), bytes->end()), binary);
  // The fallback "?" matches none of the expected texts, so a failed read cannot pass for an empty
  // file on the next line.
  EXPECT_EQ(read_to_string(root_ / "text").value_or("?"), "caf\xc3\xa9\n");
  EXPECT_EQ(read_to_string(root_ / "empty").value_or("?"), "");

  struct Case {
    fs::path path;
    std::string error;
  };
  const std::vector<Case> cases = {
      {root_ / "bin", "stream did not contain valid UTF-8"},
      {root_ / "missing", "No such file or directory (os error 2)"},
      {root_, "Is a directory (os error 21)"},
      {root_ / "text" / "below", "Not a directory (os error 20)"},
  };
  for (const auto& c : cases) {
    const auto got = read_to_string(c.path);
    ASSERT_FALSE(got.ok()) << c.path;
    EXPECT_EQ(got.error(), c.error) << c.path;
  }
}

TEST_F(Files, RemoveTellsAMissingFileApart) {
  put(root_ / "session.id", "id");
  fs::create_directory(root_ / "dir");

  // Success has two values: a file that is already gone is reported as WasMissing and not as an
  // error, which lets callers repeat a removal.
  const auto removed = remove_file(root_ / "session.id");
  ASSERT_TRUE(removed.ok());
  EXPECT_EQ(*removed, Removed::Yes);
  // Written with its full name because an fs::path argument also brings in std::filesystem::exists
  // as a candidate through argument-dependent lookup.
  EXPECT_FALSE(vx::files::exists(root_ / "session.id"));

  const auto again = remove_file(root_ / "session.id");
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, Removed::WasMissing);

  // Even an empty folder is refused and stays in place, unlike with std::filesystem::remove.
  const auto folder = remove_file(root_ / "dir");
  ASSERT_FALSE(folder.ok());
  EXPECT_EQ(folder.error(), "Is a directory (os error 21)");
  EXPECT_TRUE(vx::files::exists(root_ / "dir"));
}

TEST_F(Files, ExistsFollowsLinks) {
  put(root_ / "f", "");
  fs::create_symlink(root_ / "f", root_ / "good");
  // The link itself is there but its target was never created, and the answer follows the target:
  // false.
  fs::create_symlink(root_ / "nowhere", root_ / "dangling");
  EXPECT_TRUE(vx::files::exists(root_ / "f"));
  EXPECT_TRUE(vx::files::exists(root_));
  EXPECT_TRUE(vx::files::exists(root_ / "good"));
  EXPECT_FALSE(vx::files::exists(root_ / "dangling"));
  EXPECT_FALSE(vx::files::exists(root_ / "missing"));
}

// ---- stored files: what someone could leave in their place ----------------------------------

TEST_F(Files, StoredFileReadsOnlyARegularFileOfTheUserUpToItsCap) {
  // The first member is the cap in bytes. Eight bytes are still accepted and nine are refused, as
  // "fits" and "over" show.
  const StoredFile rules{8};
  put(root_ / "fits", "12345678");
  put(root_ / "over", "123456789");
  put(root_ / "huge", std::string(1 << 20, 'x'));
  ASSERT_EQ(::mkfifo((root_ / "fifo").c_str(), 0600), 0);
  // The target is a file that passes on its own, so the refusal of "link" can come from nothing
  // but the link.
  fs::create_symlink(root_ / "fits", root_ / "link");
  fs::create_symlink("/dev/zero", root_ / "zero");
  fs::create_symlink(root_ / "nowhere", root_ / "dangling");
  fs::create_directory(root_ / "dir");

  const auto fits = read_stored(root_ / "fits", rules);
  ASSERT_TRUE(fits.ok());
  EXPECT_EQ(fits->value_or("?"), "12345678");
  // A missing file is a success holding an empty optional, so callers can tell "nothing stored
  // yet" from a file they must not use. A dangling link does not count as missing and is refused
  // below.
  const auto missing = read_stored(root_ / "missing", rules);
  ASSERT_TRUE(missing.ok());
  EXPECT_FALSE(missing->has_value());

  struct Case {
    fs::path path;
    std::string error;
  };
  // A FIFO would block a plain open for good and /dev/zero never ends: both must be refused
  // at once, before anything is read.
  const std::vector<Case> refused = {
      {root_ / "over", "File too large (os error 27)"},
      {root_ / "huge", "File too large (os error 27)"},
      {root_ / "fifo", "not a regular file"},
      {"/dev/zero", "not a regular file"},
      {root_ / "link", "Too many levels of symbolic links (os error 40)"},
      {root_ / "zero", "Too many levels of symbolic links (os error 40)"},
      {root_ / "dangling", "Too many levels of symbolic links (os error 40)"},
      {root_ / "dir", "Is a directory (os error 21)"},
  };
  for (const auto& c : refused) {
    // The refusals go through the text variant, while the accepted and the missing file above went
    // through read_stored, so both entry points have to apply the rules.
    const auto got = read_stored_text(c.path, rules);
    ASSERT_FALSE(got.ok()) << c.path;
    EXPECT_EQ(got.error(), c.error) << c.path;
  }
}

TEST_F(Files, StoredTextMustBeUtf8) {
  // The literal is split because "e" is a hex digit and would otherwise become part of the \xFF
  // escape.
  put(root_ / "bad", "us\xFF" "er");
  put(root_ / "good", "caf\xC3\xA9");
  const auto bad = read_stored_text(root_ / "bad", {64});
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error(), "stream did not contain valid UTF-8");
  // Two layers are unwrapped: the first value_or turns an error into an empty optional, the second
  // turns that into "?". An error and a missing file would both show as "?".
  EXPECT_EQ(read_stored_text(root_ / "good", {64}).value_or(std::nullopt).value_or("?"), "caf\xC3\xA9");
  // The same bytes pass here, since read_stored does not check the encoding.
  EXPECT_EQ(read_stored(root_ / "bad", {64}).value_or(std::nullopt).value_or("?"), "us\xFF" "er");
}

TEST_F(Files, StoredFileOpenToOthersIsNarrowedUnlessShared) {
  put(root_ / "private", "p");
  put(root_ / "shared", "s");
  // The mode is set explicitly so that the starting point does not depend on the umask.
  for (const char* name : {"private", "shared"}) fs::permissions(root_ / name, fs::perms(0664));

  EXPECT_EQ(read_stored(root_ / "private", {16}).value_or(std::nullopt).value_or("?"), "p");
  // With the second member false the mode is left alone. By default the read itself narrows the
  // file, here from 0664 to 0600.
  EXPECT_EQ(read_stored(root_ / "shared", {16, false}).value_or(std::nullopt).value_or("?"), "s");
  EXPECT_EQ(mode_of(root_ / "private"), fs::perms(0600));
  EXPECT_EQ(mode_of(root_ / "shared"), fs::perms(0664));
}

// Reads two files first as root and then in a child as uid 65534. Root is refused the other user's
// file; the child is refused root's file unless the third member allows it, and may read its own.
// The child changes its group before its user, since setresuid gives away the privilege that
// setresgid needs.
TEST_F(Files, StoredFileOfAnotherUserIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a file to another user";
  constexpr uid_t kNobody = 65534;
  // mkdtemp made the folder 0700; the child could not enter it otherwise.
  fs::permissions(root_, fs::perms(0755));
  put(root_ / "theirs", "x");
  put(root_ / "roots", "r");
  // Readable by everyone, so a refusal comes from the ownership rule and not from the permission
  // bits.
  fs::permissions(root_ / "theirs", fs::perms(0644));
  fs::permissions(root_ / "roots", fs::perms(0644));
  ASSERT_EQ(::chown((root_ / "theirs").c_str(), kNobody, kNobody), 0);

  const auto theirs = read_stored(root_ / "theirs", {16});
  ASSERT_FALSE(theirs.ok());
  EXPECT_EQ(theirs.error(), "not owned by the current user");
  // A refused file must not have been narrowed on the way.
  EXPECT_EQ(mode_of(root_ / "theirs"), fs::perms(0644));

  // Seen from an ordinary user: root's machine-wide files pass only where they are expected.
  EXPECT_EXIT(
      {
        if (::setresgid(kNobody, kNobody, kNobody) != 0 || ::setresuid(kNobody, kNobody, kNobody) != 0) ::_exit(2);
        const auto refused = read_stored(root_ / "roots", {16});
        const auto machine = read_stored(root_ / "roots", {16, false, true});
        const auto own = read_stored(root_ / "theirs", {16});
        const bool good = !refused.ok() && refused.error() == "not owned by the current user" && machine.ok() &&
                          machine->value_or("") == "r" && own.ok() && own->value_or("") == "x";
        ::_exit(good ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
}

TEST_F(Files, PrivateFolderChainIsCreated0700AndALooseLastFolderNarrowed) {
  fs::create_directory(root_ / "home");
  fs::permissions(root_ / "home", fs::perms(0755));
  const fs::path data = root_ / "home" / ".local" / "share" / "com.vexamora.app";
  // "home" exists and the four folders below it do not, so one call has to create the whole chain.
  ASSERT_TRUE(create_private_dirs(data / "webview").ok());
  for (const auto& dir : {root_ / "home" / ".local", root_ / "home" / ".local" / "share", data, data / "webview"}) {
    EXPECT_EQ(mode_of(dir), fs::perms(0700)) << dir;
  }
  // Folders above that already existed are the user's business.
  EXPECT_EQ(mode_of(root_ / "home"), fs::perms(0755));

  // Now the folder is the last one in the path and already exists. It is narrowed from 0755 to
  // 0700, while "home" above it keeps 0755.
  fs::permissions(data, fs::perms(0755));
  ASSERT_TRUE(create_private_dirs(data).ok());
  EXPECT_EQ(mode_of(data), fs::perms(0700));
  EXPECT_EQ(mode_of(root_ / "home"), fs::perms(0755));

  put(root_ / "file", "x");
  const auto on_file = create_private_dirs(root_ / "file");
  ASSERT_FALSE(on_file.ok());
  EXPECT_EQ(on_file.error(), "File exists (os error 17)");
}

TEST_F(Files, ConcurrentReadersNeverSeeAPartialFile) {
  const fs::path file = root_ / "tokens.json";
  // The lengths and letters differ, so a cut-off text or a mixture of two writes equals none of
  // the three entries.
  const std::vector<std::string> contents = {std::string(100000, 'a'), std::string(3, 'b'),
                                             std::string(50000, 'c')};
  // Written before the reader starts, so a failed read in the loop cannot be excused by a file
  // that did not exist yet.
  ASSERT_TRUE(write_atomic(file, contents[0]).ok());

  std::atomic<bool> done{false};
  std::atomic<int> bad_reads{0};
  std::thread reader([&] {
    while (!done.load()) {
      const auto got = read_to_string(file);
      // A failed read counts as well: the name must not vanish for a moment while a write replaces
      // the file.
      if (!got.ok() || std::find(contents.begin(), contents.end(), *got) == contents.end()) {
        ++bad_reads;
      }
    }
  });
  std::vector<std::thread> writers;
  for (std::size_t w = 0; w < contents.size(); ++w) {
    // w is captured by value because the loop changes it while the threads run. Three writers with
    // 40 writes each make 120 replacements.
    writers.emplace_back([&, w] {
      for (int i = 0; i < 40; ++i) EXPECT_TRUE(write_atomic(file, contents[w]).ok());
    });
  }
  for (auto& t : writers) t.join();
  // Set after the writers have finished, so the reader overlaps all of them, and before its join,
  // which would otherwise wait for good.
  done = true;
  reader.join();

  EXPECT_EQ(bad_reads.load(), 0);
  EXPECT_EQ(names_in(root_), std::set<std::string>{"tokens.json"});
}

}  // namespace
