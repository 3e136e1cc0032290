#pragma once
// The real program driven as a keyboard user drives it: controls are found through the
// accessibility tree by their accessible names, focused, and pressed with real keys on the test
// display; never by where they are drawn.
//
// The accessibility bus belongs to a session bus of the test's own: other tests' buses come and go
// on the shared display and leave their accessibility addresses behind on it.
#include <atspi/atspi.h>

#include <filesystem>
#include <string>

#include "integration/accessible_tree.hpp"
#include "integration/desktop.hpp"
#include "integration/shell_test_support.hpp"
#include "integration/tray_watcher.hpp"

namespace vxtest {

inline std::string shell_quoted(const std::string& text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// The accessibility bus that the session bus at `address` starts.
inline std::string a11y_bus_of(const std::string& address) {
  std::string out = run_capture("dbus-send --bus='" + address +
                                "' --print-reply=literal --dest=org.a11y.Bus /org/a11y/bus org.a11y.Bus.GetAddress "
                                "2>/dev/null");
  const auto first = out.find_first_not_of(" \t\n");
  if (first == std::string::npos) return "";
  out.erase(0, first);
  return out.substr(0, out.find_first_of(" \t\n"));
}

// A session bus with its accessibility bus for this process and every program it starts; once per
// process (libatspi connects once). `problem` says what did not start.
class AccessibleSession {
 public:
  AccessibleSession() {
    std::filesystem::permissions(runtime_, std::filesystem::perms::owner_all);
    setenv("XDG_RUNTIME_DIR", runtime_.c_str(), 1);
    if (bus_.address().empty()) {
      problem_ = "dbus-daemon did not start";
      return;
    }
    setenv("DBUS_SESSION_BUS_ADDRESS", bus_.address().c_str(), 1);
    const std::string a11y = a11y_bus_of(bus_.address());
    if (a11y.empty()) {
      problem_ = "the session bus has no accessibility bus (at-spi2-core)";
      return;
    }
    // Read by libatspi here and by the program, which inherits it; the registry daemon, which the
    // accessibility bus starts, reads the display's property, so that names this bus too.
    setenv("AT_SPI_BUS_ADDRESS", a11y.c_str(), 1);
    run_capture("xprop -root -f AT_SPI_BUS 8s -set AT_SPI_BUS " + shell_quoted(a11y));
    atspi_init();
  }
  ~AccessibleSession() {
    std::error_code ec;
    std::filesystem::remove_all(runtime_, ec);
  }
  AccessibleSession(const AccessibleSession&) = delete;
  AccessibleSession& operator=(const AccessibleSession&) = delete;

  const std::string& problem() const { return problem_; }
  const std::string& address() const { return bus_.address(); }

 private:
  std::filesystem::path runtime_ = fresh_dir("vx-a11y-bus");
  PrivateBus bus_;
  std::string problem_;
};

namespace accessible {

// A name without its white space: where a label wraps, the accessible name loses the space.
inline std::string squeezed(std::string text) {
  std::erase_if(text, [](char c) { return c == ' ' || c == '\n' || c == '\t'; });
  return text;
}

// The first node named `name`, white space aside, of any role (menu triggers and menu items are not
// plain buttons), depth first.
inline Ref find_named(AtspiAccessible* root, const std::string& name, int depth = 0) {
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

// The node that has the keyboard focus under `root`, if any: the deepest one, since the web view
// holding the focus reports it on its document too.
inline Ref find_focused(AtspiAccessible* root, int depth = 0) {
  if (depth > 64) return Ref();
  const int count = atspi_accessible_get_child_count(root, nullptr);
  for (int i = 0; i < count; ++i) {
    Ref child(atspi_accessible_get_child_at_index(root, i, nullptr));
    if (!child) continue;
    if (Ref found = find_focused(child.node, depth + 1)) return found;
  }
  return has_state(root, ATSPI_STATE_FOCUSED) ? Ref(ATSPI_ACCESSIBLE(g_object_ref(root))) : Ref();
}

inline void grab_focus(AtspiAccessible* a) {
  if (AtspiComponent* component = atspi_accessible_get_component_iface(a)) {
    atspi_component_grab_focus(component, nullptr);
    g_object_unref(component);
  }
}

// Focuses the control of `application` named `name` and presses Enter on it.
inline ::testing::AssertionResult press(const std::string& application_name, const std::string& name) {
  Ref control;
  if (!wait_until([&] {
        Ref app = application(application_name);
        return app && bool(control = find_named(app.node, name));
      }))
    return ::testing::AssertionFailure() << "no control named \"" << name << "\"";
  grab_focus(control.node);
  if (!wait_until([&] { return has_state(control.node, ATSPI_STATE_FOCUSED); }, std::chrono::seconds(5)))
    return ::testing::AssertionFailure() << "\"" << name << "\" did not take the focus";
  run_capture("xdotool key Return");
  return ::testing::AssertionSuccess();
}

// Types an account into the sign-in form of `application`'s window titled `title`, as a user does:
// the e-mail, Tab, the password and Enter. `window` receives the window's X id.
inline ::testing::AssertionResult sign_in_by_keyboard(const std::string& application_name, const std::string& title,
                                                      const std::string& email, const std::string& password,
                                                      std::string& window) {
  auto field = [&](AtspiRole role, const char* label) {
    Ref app = application(application_name);
    return app ? find_showing(app.node, role, label) : Ref();
  };
  Ref email_field;
  if (!wait_until([&] { return bool(email_field = field(ATSPI_ROLE_ENTRY, "Email")); }, std::chrono::seconds(60)))
    return ::testing::AssertionFailure() << "no field labelled Email in the program's accessibility tree";
  if (!wait_until([&] { return !(window = visible_windows_named(title)).empty(); }))
    return ::testing::AssertionFailure() << "no window titled " << title;
  window = window.substr(0, window.find('\n'));
  run_capture("xdotool windowactivate --sync " + window);
  // The field has the focus at load; asking for it again covers a window that took it late.
  grab_focus(email_field.node);
  if (!wait_until([&] { return has_state(email_field.node, ATSPI_STATE_FOCUSED); }))
    return ::testing::AssertionFailure() << "the Email field did not take the focus";
  // xdotool's type takes the rest of its command line as text, so each step is its own call.
  run_capture("xdotool type --delay 20 " + shell_quoted(email));
  run_capture("xdotool key Tab");
  Ref password_field = field(ATSPI_ROLE_PASSWORD_TEXT, "Password");
  if (!password_field) return ::testing::AssertionFailure() << "no field labelled Password";
  if (!wait_until([&] { return has_state(password_field.node, ATSPI_STATE_FOCUSED); }, std::chrono::seconds(5)))
    return ::testing::AssertionFailure() << "Tab from the e-mail field did not reach the password field";
  run_capture("xdotool type --delay 20 " + shell_quoted(password));
  run_capture("xdotool key Return");
  return ::testing::AssertionSuccess();
}

}  // namespace accessible
}  // namespace vxtest
