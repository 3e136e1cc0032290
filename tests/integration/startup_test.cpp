// The program's start as a user sees it: the main window, the start-at-login entry, a second start
// handed to the running instance, and a clean stop on SIGTERM.

#include "integration/desktop.hpp"
#include "integration/shell_test_support.hpp"

namespace vxtest {
namespace {

TEST(Startup, OpensMainHandsASecondStartOverAndStopsCleanlyOnSigterm) {
  ASSERT_TRUE(has_display()) << "integration tests need a display: run tools/test";
  const auto home = fresh_dir("vx-startup");
  const auto log = home / "first.txt";
  Process app(program_in(home, log));
  ASSERT_GT(app.pid(), 0);
  EXPECT_TRUE(wait_until([&] { return read_file(log).find("Page loaded in main") != std::string::npos; }))
      << read_file(log);

  // The start-at-login entry is written on the first start, with the hidden-start argument.
  const std::string entry = read_file(home / "config" / "autostart" / "com.vexamora.app.desktop");
  EXPECT_NE(entry.find("--minimized"), std::string::npos) << entry;

  // A second start in the same session hands over and ends with 0; the first keeps running.
  Process second(program_in(home, home / "second.txt", "--minimized"));
  EXPECT_EQ(second.wait(), 0) << read_file(home / "second.txt");
  EXPECT_EQ(kill(app.pid(), 0), 0);

  app.signal(SIGTERM);
  EXPECT_EQ(app.wait(), 0);
  std::error_code ec;
  std::filesystem::remove_all(home, ec);
}

}  // namespace
}  // namespace vxtest
