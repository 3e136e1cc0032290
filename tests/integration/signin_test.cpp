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
#include "integration/notification_server.hpp"
#include "integration/shell_test_support.hpp"
#include "integration/stand_in.hpp"
#include "integration/tray_watcher.hpp"

namespace vxtest {
namespace {


constexpr const char* kApplication = "com.vexamora.app";

// Owns one reference from libatspi.
struct Ref {
  explicit Ref(AtspiAccessible* a = nullptr) : node(a) {}
  Ref(Ref&& o) noexcept : node(std::exchange(o.node, nullptr)) {}
  Ref& operator=(Ref&& o) noexcept {
    std::swap(node, o.node);
    return *this;
  }
  ~Ref() {
    if (node) g_object_unref(node);
  }
  explicit operator bool() const { return node != nullptr; }
  AtspiAccessible* node;
};

std::string take_text(gchar* text) {
  std::string out = text ? text : "";
  g_free(text);
  return out;
}

std::string name_of(AtspiAccessible* a) { return take_text(atspi_accessible_get_name(a, nullptr)); }

// A name without its white space: where a label wraps, the accessible name loses the space.
std::string squeezed(std::string text) {
  std::erase_if(text, [](char c) { return c == ' ' || c == '\n' || c == '\t'; });
  return text;
}

// The first node under `root` with this role and accessible name (its label), depth first.
Ref find(AtspiAccessible* root, AtspiRole role, const std::string& name, int depth = 0) {
  if (depth > 64) return Ref();
  if (atspi_accessible_get_role(root, nullptr) == role && name_of(root) == name) return Ref(ATSPI_ACCESSIBLE(g_object_ref(root)));
  const int count = atspi_accessible_get_child_count(root, nullptr);
  for (int i = 0; i < count; ++i) {
    Ref child(atspi_accessible_get_child_at_index(root, i, nullptr));
    if (!child) continue;
    if (Ref found = find(child.node, role, name, depth + 1)) return found;
  }
  return Ref();
}

// The program's node in the accessibility tree, read afresh (the page changes under it).
Ref application() {
  Ref desktop(atspi_get_desktop(0));
  if (!desktop) return Ref();
  atspi_accessible_clear_cache(desktop.node);
  const int count = atspi_accessible_get_child_count(desktop.node, nullptr);
  for (int i = 0; i < count; ++i) {
    Ref app(atspi_accessible_get_child_at_index(desktop.node, i, nullptr));
    if (app && name_of(app.node) == kApplication) return app;
  }
  return Ref();
}

Ref find_in_program(AtspiRole role, const std::string& name) {
  Ref app = application();
  return app ? find(app.node, role, name) : Ref();
}

void grab_focus(AtspiAccessible* a) {
  if (AtspiComponent* component = atspi_accessible_get_component_iface(a)) {
    atspi_component_grab_focus(component, nullptr);
    g_object_unref(component);
  }
}

bool focused(AtspiAccessible* a) {
  AtspiStateSet* states = atspi_accessible_get_state_set(a);
  const bool yes = states && atspi_state_set_contains(states, ATSPI_STATE_FOCUSED);
  if (states) g_object_unref(states);
  return yes;
}

// The first control named `name`, white space aside, of any role: menu triggers and menu items
// are not plain buttons.
Ref find_named(AtspiAccessible* root, const std::string& name, int depth = 0) {
  if (depth > 64) return Ref();
  if (squeezed(name_of(root)) == squeezed(name)) return Ref(ATSPI_ACCESSIBLE(g_object_ref(root)));
  const int count = atspi_accessible_get_child_count(root, nullptr);
  for (int i = 0; i < count; ++i) {
    Ref child(atspi_accessible_get_child_at_index(root, i, nullptr));
    if (!child) continue;
    if (Ref found = find_named(child.node, name, depth + 1)) return found;
  }
  return Ref();
}

// Focuses the control named `name` and presses Enter on it, as a keyboard user does.
::testing::AssertionResult press(const std::string& name) {
  Ref control;
  if (!wait_until([&] {
        Ref app = application();
        return app && bool(control = find_named(app.node, name));
      }))
    return ::testing::AssertionFailure() << "no control named \"" << name << "\"";
  grab_focus(control.node);
  if (!wait_until([&] { return focused(control.node); }, std::chrono::seconds(5)))
    return ::testing::AssertionFailure() << "\"" << name << "\" did not take the focus";
  run_capture("xdotool key Return");
  return ::testing::AssertionSuccess();
}

// The accessibility bus that the session bus at `address` starts.
std::string a11y_bus_of(const std::string& address) {
  std::string out = run_capture("dbus-send --bus='" + address +
                                "' --print-reply=literal --dest=org.a11y.Bus /org/a11y/bus org.a11y.Bus.GetAddress "
                                "2>/dev/null");
  const auto first = out.find_first_not_of(" \t\n");
  if (first == std::string::npos) return "";
  out.erase(0, first);
  return out.substr(0, out.find_first_of(" \t\n"));
}

std::string shell_quoted(const std::string& text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

TEST(SignIn, TypingTheDemoAccountIntoMainStoresTheTokensAndUserId) {
  ASSERT_TRUE(has_display()) << "integration tests need a display: run tools/test";
  // A session bus, and so an accessibility bus and registry, of the test's own: other tests' buses
  // come and go on the shared display and leave their accessibility addresses behind on it.
  const auto runtime = fresh_dir("vx-signin-bus");
  std::filesystem::permissions(runtime, std::filesystem::perms::owner_all);
  setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
  PrivateBus bus;
  ASSERT_FALSE(bus.address().empty()) << "dbus-daemon did not start";
  setenv("DBUS_SESSION_BUS_ADDRESS", bus.address().c_str(), 1);
  const std::string a11y_bus = a11y_bus_of(bus.address());
  ASSERT_FALSE(a11y_bus.empty()) << "the session bus has no accessibility bus (at-spi2-core)";
  // Read by libatspi here and by the program, which inherits it; the registry daemon, which the
  // accessibility bus starts, reads the display's property, so that names this bus too.
  setenv("AT_SPI_BUS_ADDRESS", a11y_bus.c_str(), 1);
  run_capture("xprop -root -f AT_SPI_BUS 8s -set AT_SPI_BUS " + shell_quoted(a11y_bus));
  atspi_init();
  const auto home = fresh_dir("vx-signin");
  vxtest::LoopThread server_loop;
  std::unique_ptr<NotificationServer> notifications;
  server_loop.invoke([&] { notifications = std::make_unique<NotificationServer>(bus.address()); });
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
  Ref email_field;
  ASSERT_TRUE(wait_until([&] { return bool(email_field = find_in_program(ATSPI_ROLE_ENTRY, "Email")); },
                         std::chrono::seconds(60)))
      << "no field labelled Email in the program's accessibility tree\n"
      << read_file(log);
  std::string window;
  ASSERT_TRUE(wait_until([&] {
    window = visible_windows_named("Vexamora");
    return !window.empty();
  }));
  window = window.substr(0, window.find('\n'));
  run_capture("xdotool windowactivate --sync " + window);
  // The field has the focus at load; asking for it again covers a window that took it late.
  grab_focus(email_field.node);
  ASSERT_TRUE(wait_until([&] { return focused(email_field.node); })) << "the Email field did not take the focus";

  // xdotool's type takes the rest of its command line as text, so each step is its own call.
  run_capture("xdotool type --delay 20 " + shell_quoted(email));
  run_capture("xdotool key Tab");
  Ref password_field = find_in_program(ATSPI_ROLE_PASSWORD_TEXT, "Password");
  ASSERT_TRUE(password_field) << "no field labelled Password";
  EXPECT_TRUE(wait_until([&] { return focused(password_field.node); }, std::chrono::seconds(5)))
      << "Tab from the e-mail field did not reach the password field";
  run_capture("xdotool type --delay 20 " + shell_quoted(password));
  run_capture("xdotool key Return");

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
