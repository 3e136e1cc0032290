// localStorage of the app origin outlives the process: one process writes, a second one reads.
#include <cstdlib>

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

TEST(ShellStorage, LocalStorageSurvivesARestart) {
  if (!has_display()) GTEST_SKIP() << "needs a display: run tools/test";
  const auto dir = fresh_dir("vx-storage");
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
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

}  // namespace
}  // namespace vxtest
