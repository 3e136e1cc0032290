// The program itself opens `main` from its embedded pages through the GTK shell.

#include "integration/desktop.hpp"
#include "integration/shell_test_support.hpp"
#include "shell/app_config.hpp"

namespace vxtest {
namespace {

TEST(ShellProgram, OpensMainFromTheEmbeddedPages) {
  if (!has_display()) GTEST_SKIP() << "needs a display: run tools/test";
  const auto home = fresh_dir("vx-program");
  const auto log = home / "stderr.txt";
  Process app(program_in(home, log));
  ASSERT_GT(app.pid(), 0);

  EXPECT_TRUE(wait_until([&] {
    return read_file(log).find("Page loaded in main: vexamora://localhost/index.html") != std::string::npos;
  })) << read_file(log);
  EXPECT_TRUE(wait_until([] { return !visible_windows_named("Vexamora").empty(); }));
  // The web views keep their storage in the program's data folder.
  EXPECT_TRUE(std::filesystem::is_directory(home / "data" / vx::shell::app_config().identifier / "webview"));

  app.signal(SIGTERM);
  EXPECT_EQ(app.wait(), 0);
  std::error_code ec;
  std::filesystem::remove_all(home, ec);
}

}  // namespace
}  // namespace vxtest
