// Signing in through the real program against the local stand-in, as a user does: the e-mail, Tab,
// the password and Enter leave the tokens and the user id in the application data folder. Signed
// in, the support line copies its address and saving the profile shows a desktop notification.
//
// The stand-in listens on a free port, which the program gets through VEXAMORA_SERVICE_URL (a test
// build gives its pages the same address). The form is found through the accessibility tree by
// its labels, never by where it is drawn; the keys are real key presses on the test display.
#include <atspi/atspi.h>

#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "integration/desktop.hpp"
#include "integration/keyboard_user.hpp"
#include "integration/notification_server.hpp"
#include "integration/shell_test_support.hpp"
#include "integration/stand_in.hpp"
#include "integration/tray_watcher.hpp"

namespace vxtest {
namespace {

namespace a11y = vxtest::accessible;

constexpr const char* kApplication = "com.vexamora.app";

::testing::AssertionResult press(const std::string& name) { return a11y::press(kApplication, name); }

a11y::Ref find_in_program(AtspiRole role, const std::string& name) {
  a11y::Ref app = a11y::application(kApplication);
  return app ? a11y::find_showing(app.node, role, name) : a11y::Ref();
}

TEST(SignIn, TypingTheDemoAccountIntoMainStoresTheTokensAndUserId) {
  ASSERT_TRUE(has_display()) << "integration tests need a display: run tools/test";
  AccessibleSession session_bus;
  ASSERT_EQ(session_bus.problem(), "");
  const auto home = fresh_dir("vx-signin");
  vxtest::LoopThread server_loop;
  std::unique_ptr<NotificationServer> notifications;
  server_loop.invoke([&] { notifications = std::make_unique<NotificationServer>(session_bus.address()); });
  ASSERT_TRUE(notifications->ready());

  StandIn service(home, /*test_controls=*/false);
  std::smatch demo;
  std::string out;
  ASSERT_TRUE(wait_until([&] {
    out = service.output();
    return !service.origin().empty() && std::regex_search(out, demo, std::regex("demo account: (\\S+) password: (\\S+)"));
  })) << "the stand-in did not start: " << out;
  const std::string origin = service.origin(), email = demo[1], password = demo[2];

  const auto log = home / "program.txt";
  std::vector<std::string> argv = program_in(home, log);
  argv.back() = "VEXAMORA_SERVICE_URL=" + shell_quoted(origin) + " " + argv.back();
  Process app(argv);

  // The sign-in form, by its labels, once the page has shown it.
  std::string window;
  ASSERT_TRUE(a11y::sign_in_by_keyboard(kApplication, "Vexamora", email, password, window)) << read_file(log);

  const auto data = home / "data" / "com.vexamora.app";
  EXPECT_TRUE(wait_until([&] {
    return std::filesystem::exists(data / "tokens.json") && std::filesystem::exists(data / "session.id");
  })) << "the page reaches the stand-in only when the program gives it the stand-in's address\n"
      << read_file(log);
  EXPECT_FALSE(read_file(data / "session.id").empty());
  EXPECT_NE(read_file(data / "tokens.json").find("\"access_token\""), std::string::npos);

  // A picture of the signed-in window for a person to look at, once the main view shows.
  wait_until([&] { return bool(find_in_program(ATSPI_ROLE_PUSH_BUTTON, "Reload app")); });
  run_capture("import -window root '" VEXAMORA_ARTIFACTS "/signed-in.png'");

  // The support line puts its address on the clipboard, where any other program reads it.
  run_capture("printf nothing | xclip -selection clipboard >/dev/null 2>&1");
  ASSERT_TRUE(press("Need help? support@vexamora.com"));
  std::string pasted;
  EXPECT_TRUE(wait_until([&] {
    pasted = run_capture("xclip -o -selection clipboard 2>/dev/null");
    return pasted == "support@vexamora.com";
  })) << "the clipboard holds \"" << pasted << "\"";

  // Profile, from the user menu, saved unchanged: the stand-in takes it and the desktop is told.
  ASSERT_TRUE(press("User menu"));
  ASSERT_TRUE(press("Profile"));
  ASSERT_TRUE(press("Save Profile"));
  auto shown = [&] {
    for (const auto& n : notifications->received())
      if (n.summary == "Profile Updated" && n.body == "Your profile details have been saved.") return true;
    return false;
  };
  EXPECT_TRUE(wait_until(shown)) << read_file(log);

  app.signal(SIGTERM);
  EXPECT_EQ(app.wait(), 0);
  service.stop();
  server_loop.invoke([&] { notifications.reset(); });
  std::error_code ec;
  std::filesystem::remove_all(home, ec);
}

}  // namespace
}  // namespace vxtest
