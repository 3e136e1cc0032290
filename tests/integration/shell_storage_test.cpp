// localStorage of the app origin outlives the process: one process writes, a second one reads.
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>

#include "integration/desktop.hpp"
#include "integration/shell_test_support.hpp"

namespace vxtest {
namespace {

constexpr const char* kPhase = "VX_SHELL_STORAGE_PHASE";
constexpr const char* kDir = "VX_SHELL_STORAGE_DIR";

// One process of the restart, run by the test below in a child of its own.
class StoragePhase : public ShellFixture {
 protected:
  std::filesystem::path choose_data_dir() override {
    keep_data_dir_ = true;
    const char* dir = std::getenv(kDir);
    return dir ? dir : "";
  }
};

TEST_F(StoragePhase, DISABLED_Run) {
  const std::string phase = std::getenv(kPhase) ? std::getenv(kPhase) : "";
  auto window = open("main");
  if (phase == "write") {
    ASSERT_TRUE(ask(*window, "done", "localStorage.setItem('kept', 'across restarts'); report('done', true);"));
  } else {
    auto got = ask(*window, "read", "report('read', localStorage.getItem('kept'));");
    ASSERT_TRUE(got);
    EXPECT_EQ(json::write_compact(*got), "\"across restarts\"");
  }
}

TEST(ShellStorage, LocalStorageSurvivesARestartInPrivateFolders) {
  if (!has_display()) GTEST_SKIP() << "needs a display: run tools/test";
  const auto root = fresh_dir("vx-storage");
  // Not there yet: the shell is the first to write into it.
  const auto dir = root / "com.vexamora.app";
  setenv(kDir, dir.c_str(), 1);
  for (const char* phase : {"write", "read"}) {
    SCOPED_TRACE(phase);
    setenv(kPhase, phase, 1);
    Process child({"/proc/self/exe", "--gtest_filter=StoragePhase.DISABLED_Run", "--gtest_also_run_disabled_tests",
                   "--gtest_brief=1"});
    EXPECT_EQ(child.wait(std::chrono::seconds(60)), 0);
  }
  unsetenv(kPhase);
  unsetenv(kDir);

  // The shell's folders are the user's alone; the engine makes its own inside them with the
  // umask's modes, out of others' reach behind them, and none is writable by others.
  const auto mode_of = [](const std::filesystem::path& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 07777u;
  };
  for (const auto& ours : {dir, dir / "webview", dir / "webview" / "data", dir / "webview" / "cache"}) {
    EXPECT_EQ(mode_of(ours), 0700u) << ours;
  }
  int engine_folders = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
    if (!entry.is_directory() || entry.is_symlink()) continue;
    ++engine_folders;
    EXPECT_EQ(mode_of(entry.path()) & 022, 0u) << entry.path();
  }
  EXPECT_GT(engine_folders, 3);
  std::error_code ec;
  std::filesystem::remove_all(root, ec);
}

}  // namespace
}  // namespace vxtest
