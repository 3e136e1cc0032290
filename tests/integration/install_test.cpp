// `cmake --install` into a prefix of the test's own, then the uninstall script it wrote: every
// file the install wrote and every folder it made are gone; what was there before and the
// user's data stay.
#include <sys/wait.h>

#include <cstdlib>
#include <set>

#include "integration/desktop.hpp"
#include "integration/shell_test_support.hpp"
#include "support/files.hpp"

namespace vxtest {
namespace {

namespace fs = std::filesystem;

std::string quoted(const fs::path& path) {
  std::string text = path.string(), out = "'";
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// Exit code of a shell command.
int shell(const std::string& command) {
  const int status = std::system(command.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Every file and folder below `root`, relative to it.
std::set<std::string> tree(const fs::path& root) {
  std::set<std::string> out;
  for (const auto& entry : fs::recursive_directory_iterator(root)) out.insert(fs::relative(entry.path(), root).string());
  return out;
}

TEST(Install, TheUninstallerRemovesWhatTheInstallWroteAndMadeAndNothingElse) {
  const fs::path tmp = fresh_dir("vx-install");
  const fs::path prefix = tmp / "opt dir" / "vexamora's";
  const fs::path config = tmp / "config";
  const fs::path data = tmp / "data";
  // Already there: a folder of the prefix, with another program's launcher, and the user's files.
  fs::create_directories(prefix / "share" / "applications");
  ASSERT_TRUE(vx::files::write_atomic(prefix / "share" / "applications" / "other.desktop", "[Desktop Entry]\n"));
  fs::create_directories(config / "autostart");
  ASSERT_TRUE(vx::files::write_atomic(config / "autostart" / "com.vexamora.app.desktop", "[Desktop Entry]\n"));
  fs::create_directories(data / "com.vexamora.app");
  ASSERT_TRUE(vx::files::write_atomic(data / "com.vexamora.app" / "tokens.json", "{}"));

  const std::string env = "HOME=" + quoted(tmp) + " XDG_CONFIG_HOME=" + quoted(config) + " XDG_DATA_HOME=" + quoted(data);
  const fs::path out = tmp / "install.txt";
  // Twice: an install over an earlier one still knows which folders the first made.
  for (int round = 0; round < 2; ++round) {
    ASSERT_EQ(shell(env + " " + quoted(VEXAMORA_CMAKE) + " --install " + quoted(VEXAMORA_BUILD_DIR) + " --prefix " +
                    quoted(prefix) + " >" + quoted(out) + " 2>&1"),
              0)
        << read_file(out);
  }
  EXPECT_TRUE(fs::exists(prefix / "bin" / "vexamora"));
  EXPECT_TRUE(fs::exists(prefix / "lib" / "vexamora" / "webext" / "libvexamora_webext.so"));
  for (const char* script : {"screenshot.py", "multi_monitor_screenshot.py"}) {
    EXPECT_TRUE(fs::exists(prefix / "share" / "vexamora" / "python" / "scripts" / script)) << script;
  }
  const std::string launcher = read_file(prefix / "share" / "applications" / "com.vexamora.app.desktop");
  EXPECT_NE(launcher.find("\nStartupWMClass=com.vexamora.app\n"), std::string::npos) << launcher;
  EXPECT_TRUE(fs::exists(config / "com.vexamora.app" / "registry" / "software" / "microsoft" / "windows" /
                         "currentversion" / "uninstall" / "vexamora.json"));

  const fs::path uninstall = prefix / "libexec" / "vexamora" / "uninstall";
  ASSERT_EQ(shell(env + " " + quoted(uninstall) + " >" + quoted(out) + " 2>&1"), 0) << read_file(out);

  EXPECT_EQ(tree(prefix), (std::set<std::string>{"share", "share/applications", "share/applications/other.desktop"}));
  EXPECT_EQ(tree(config), std::set<std::string>{"autostart"}) << "the registration or the login entry is left";
  EXPECT_EQ(read_file(data / "com.vexamora.app" / "tokens.json"), "{}");
  std::error_code ec;
  fs::remove_all(tmp, ec);
}

}  // namespace
}  // namespace vxtest
