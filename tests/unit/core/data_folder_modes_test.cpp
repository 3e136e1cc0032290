// The application data folder and the files the program keeps in it are the user's alone,
// whichever write makes them first on a fresh account.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "lib/shell_commands.hpp"
#include "platform/registry/registry.hpp"
#include "shell/fake_app.hpp"
#include "support/files.hpp"
#include "tokens/session.hpp"
#include "tokens/storage.hpp"

namespace {

namespace fs = std::filesystem;

// Sets an environment variable for one scope (nullopt unsets it), restoring the old value.
class ScopedEnv {
 public:
  // The name is kept as a bare pointer, so it must outlive the scope; the callers here pass string
  // literals.
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    // The old value is copied before the change, since setenv may overwrite or move the storage
    // that getenv points into.
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  // Empty means the variable was not set before, so the destructor unsets it instead of leaving an
  // empty value behind.
  std::optional<std::string> old_;
};

unsigned mode_of(const fs::path& path) {
  struct stat st {};
  // lstat judges a symbolic link itself, not its target. A path that cannot be read answers 07777,
  // which equals none of the modes expected below, so a missing file fails its check.
  return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 07777;
}

struct Writer {
  std::string name;
  std::string file;
  std::function<bool(vx::shell::FakeApp&)> write;
};

const std::vector<Writer>& writers() {
  static const std::vector<Writer> all = {
      {"save_tokens", "tokens.json",
       [](vx::shell::FakeApp& app) { return vx::tokens::save_tokens(app, {"a", "r", 1, "u"}).ok(); }},
      {"save_user_id", "session.id",
       [](vx::shell::FakeApp& app) { return vx::tokens::save_user_id(app, "user-1").ok(); }},
      {"set_analytics_id", "analytics.json",
       [](vx::shell::FakeApp& app) {
         // This writer needs services in the app before the call. The registry given to them lives
         // in memory, so the analytics file is what the test looks for on disk.
         app.manage(std::make_shared<vx::lib::ShellServices>(
             vx::lib::ShellServices{std::make_shared<vx::platform::registry::MemoryRegistry>(), nullptr}));
         return vx::lib::set_analytics_id(app, "abc").ok();
       }},
  };
  return all;
}

TEST(DataFolderModes, EveryFirstWriterMakesThePrivateChainFromAFreshHome) {
  struct Home {
    std::string name;
    bool xdg;  // XDG_DATA_HOME set (to a folder that does not exist yet), else HOME only
  };
  for (const Home& home : {Home{"XDG_DATA_HOME", true}, Home{"HOME only", false}}) {
    for (const Writer& writer : writers()) {
      SCOPED_TRACE(home.name + " / " + writer.name);
      // mkdtemp replaces the six X's inside this string, so afterwards it holds the real folder's
      // path.
      std::string tmpl = (fs::temp_directory_path() / "vx-modes-XXXXXX").string();
      ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
      const fs::path root = tmpl;
      fs::create_directory(root / "home");
      // Set explicitly because create_directory is subject to the umask. The 0755 is checked again
      // after the write, to show that the user's own home is not narrowed.
      fs::permissions(root / "home", fs::perms(0755));

      // Both variables are restored at the end of each pass, so one combination's paths do not
      // leak into the next.
      ScopedEnv home_env("HOME", (root / "home").string());
      ScopedEnv xdg_env("XDG_DATA_HOME", home.xdg ? std::optional((root / "xdg" / "data").string()) : std::nullopt);
      const auto data_dir = vx::files::app_data_dir();
      ASSERT_TRUE(data_dir.ok());
      vx::shell::FakeApp app(*data_dir);

      ASSERT_TRUE(writer.write(app));
      // Every folder the write had to make, up to and including the data folder, is 0700.
      const fs::path first_made = home.xdg ? root / "xdg" : root / "home" / ".local";
      // Walks upward from the data folder. With XDG_DATA_HOME it ends after checking root/xdg,
      // which the write also had to make. The break is the only way out, so first_made must be the
      // data folder or one of its ancestors.
      for (fs::path dir = *data_dir;; dir = dir.parent_path()) {
        EXPECT_EQ(mode_of(dir), 0700u) << dir;
        if (dir == first_made) break;
      }
      EXPECT_EQ(mode_of(*data_dir / writer.file), 0600u);
      EXPECT_EQ(mode_of(root / "home"), 0755u);

      std::error_code ec;
      // The error_code form does not throw, so a failed clean-up does not fail the test.
      fs::remove_all(root, ec);
    }
  }
}

// Here the folder exists already with mode 0755, so creating it privately is not enough: the
// writer has to change the mode of a folder it did not make.
TEST(DataFolderModes, AWriterNarrowsADataFolderLeftOpenToOthers) {
  for (const Writer& writer : writers()) {
    SCOPED_TRACE(writer.name);
    std::string tmpl = (fs::temp_directory_path() / "vx-modes-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    const fs::path data_dir = fs::path(tmpl) / "com.vexamora.app";
    fs::create_directory(data_dir);
    fs::permissions(data_dir, fs::perms(0755));
    vx::shell::FakeApp app(data_dir);

    ASSERT_TRUE(writer.write(app));
    EXPECT_EQ(mode_of(data_dir), 0700u);
    EXPECT_EQ(mode_of(data_dir / writer.file), 0600u);

    std::error_code ec;
    fs::remove_all(tmpl, ec);
  }
}

}  // namespace
