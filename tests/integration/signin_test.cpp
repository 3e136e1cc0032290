// Signing in through the real program against the local stand-in, as a user does: typing into the
// page leaves the tokens and the user id in the application data folder.
#include <regex>

#include "integration/desktop.hpp"
#include "integration/shell_test_support.hpp"

namespace vxtest {
namespace {

TEST(SignIn, TypingTheDemoAccountIntoMainStoresTheTokensAndUserId) {
  ASSERT_TRUE(has_display()) << "integration tests need a display: run tools/test";
  const auto home = fresh_dir("vx-signin");
  // The program's built-in service address is the stand-in's default port.
  const auto service_log = home / "service.txt";
  Process service({"/bin/sh", "-c",
                   "exec '" VEXAMORA_SERVICE_BINARY "' --port 8000 --data '" + (home / "service").string() + "' >'" +
                       service_log.string() + "' 2>&1"});
  std::smatch demo;
  std::string out;
  ASSERT_TRUE(wait_until([&] {
    out = read_file(service_log);
    return std::regex_search(out, demo, std::regex("demo account: (\\S+) password: (\\S+)"));
  })) << "the stand-in did not start on 127.0.0.1:8000 (is the port taken?): " << out;
  const std::string email = demo[1], password = demo[2];

  const auto log = home / "program.txt";
  Process app(program_in(home, log));
  ASSERT_TRUE(wait_until([&] { return read_file(log).find("Page loaded in main") != std::string::npos; }))
      << read_file(log);
  std::string window;
  ASSERT_TRUE(wait_until([&] {
    window = visible_windows_named("Vexamora");
    return !window.empty();
  }));
  window = window.substr(0, window.find('\n'));
  // Give the page a moment to lay out its form before typing into it.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  // xdotool's type takes the rest of its command line as text, so each step is its own call.
  run_capture("xdotool windowactivate --sync " + window + " mousemove --window " + window + " 640 323 click 1");
  run_capture("xdotool type --delay 20 '" + email + "'");
  run_capture("xdotool mousemove --window " + window + " 640 400 click 1");
  run_capture("xdotool type --delay 20 '" + password + "'");
  run_capture("xdotool key Return");

  const auto data = home / "data" / "com.vexamora.app";
  EXPECT_TRUE(wait_until([&] {
    return std::filesystem::exists(data / "tokens.json") && std::filesystem::exists(data / "session.id");
  })) << read_file(log);
  EXPECT_FALSE(read_file(data / "session.id").empty());
  EXPECT_NE(read_file(data / "tokens.json").find("\"access_token\""), std::string::npos);

  // A picture of the signed-in window for a person to look at.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  run_capture("import -window root '" VEXAMORA_ARTIFACTS "/signed-in.png'");

  app.signal(SIGTERM);
  EXPECT_EQ(app.wait(), 0);
  service.signal(SIGTERM);
  service.wait();
  std::error_code ec;
  std::filesystem::remove_all(home, ec);
}

}  // namespace
}  // namespace vxtest
