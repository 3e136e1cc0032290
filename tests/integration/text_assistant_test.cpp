// The text assistant in the real program, on an X server of the test's own with a window manager:
// selecting text in another GTK application by a double click, a drag or Ctrl+A shows the
// assistant's icon without any copy key reaching that application, and a click elsewhere hides it.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "integration/desktop.hpp"
#include "integration/program_on_bus.hpp"
#include "integration/text_window.hpp"
#include "support/xvfb_server.hpp"

namespace {

using namespace std::chrono_literals;
using vxtest::Process;
using vxtest::ProgramOnBus;
using vxtest::Xvfb;

const std::string kAssistantTitle = "Vexamora Assistant";

struct Box {
  int x = 0, y = 0, width = 0, height = 0;
};

class TextAssistantProgram : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(server.display().empty()) << "Xvfb did not start";
    wm = std::make_unique<Process>(vxtest::with_env(
        {"DISPLAY=" + server.display()}, {"/bin/sh", "-c", "exec openbox --sm-disable >/dev/null 2>&1"}));
    ASSERT_TRUE(vxtest::wait_until([&] { return !on_display("xprop -root _NET_SUPPORTING_WM_CHECK").empty(); }))
        << "openbox did not start";
    program = std::make_unique<ProgramOnBus>(std::nullopt, "--minimized",
                                             std::vector<std::string>{"DISPLAY=" + server.display()});
    // Both assistant windows exist, hidden, once the start task has run.
    ASSERT_TRUE(vxtest::wait_until([&] { return count_lines(on_display("xdotool search --name '^" + kAssistantTitle + "$'")) == 2; }))
        << program->output();
    // The other application runs on the same display and session bus as the program.
    setenv("DISPLAY", server.display().c_str(), 1);
    setenv("DBUS_SESSION_BUS_ADDRESS", program->bus.address().c_str(), 1);
  }

  void TearDown() override {
    if (program && program->app) {
      program->app->signal(SIGTERM);
      EXPECT_EQ(program->app->wait(), 0) << program->output();
    }
    program.reset();
    wm.reset();
  }

  std::string on_display(const std::string& command) {
    return vxtest::run_capture("DISPLAY=" + server.display() + " " + command + " 2>/dev/null");
  }
  static size_t count_lines(const std::string& text) {
    if (text.empty()) return 0;
    size_t n = 1;
    for (char c : text) n += c == '\n';
    return n;
  }
  bool assistant_shown() { return !on_display("xdotool search --onlyvisible --name '^" + kAssistantTitle + "$'").empty(); }

  static Box where(vxtest::TextWindow& w, const std::string& widget) {
    Box b;
    EXPECT_TRUE(w.command("where " + widget));
    std::istringstream in(w.wait_prefix("at " + widget + " ").substr(4 + widget.size()));
    in >> b.x >> b.y >> b.width >> b.height;
    return b;
  }
  void move(int x, int y) { on_display("xdotool mousemove --sync " + std::to_string(x) + " " + std::to_string(y)); }
  // Each press held about as long as a person holds it: the monitor polls the button.
  void click(int x, int y, int times = 1) {
    move(x, y);
    std::string presses;
    for (int i = 0; i < times; ++i) presses += " mousedown 1 sleep 0.1 mouseup 1 sleep 0.06";
    on_display("xdotool" + presses);
  }
  void drag(int x1, int y, int x2) {
    move(x1, y);
    on_display("xdotool mousedown 1 sleep 0.06");
    for (int x = x1 + 20; x <= x2; x += 20) move(x, y);
    // A hand rests before letting go; the application has caught up with the moves by then.
    on_display("xdotool sleep 0.3 mouseup 1");
  }
  static bool copy_key_reached(vxtest::TextWindow& w) {
    for (const auto& k : w.keys()) {
      if (k.find("ctrl+c") != std::string::npos) return true;
    }
    return false;
  }

  Xvfb server{{"-screen", "0", "1280x800x24"}, false};
  std::unique_ptr<Process> wm;
  std::unique_ptr<ProgramOnBus> program;
};

TEST_F(TextAssistantProgram, SelectionGesturesShowTheIconAndAClickElsewhereHidesIt) {
  vxtest::TextWindow w("Gesture Fixture", "we ship today", "alpha beta gamma delta", "hunter2");
  const uint32_t id = w.window();
  ASSERT_NE(id, 0u);
  on_display("xdotool windowactivate --sync " + std::to_string(id));
  const Box entry = where(w, "entry");
  const Box view = where(w, "view");
  ASSERT_GT(entry.width, 0);
  ASSERT_GT(view.height, 0);
  EXPECT_FALSE(assistant_shown());

  // A double click on the entry's first word.
  click(entry.x + 12, entry.y + entry.height / 2, 2);
  EXPECT_TRUE(vxtest::wait_until([&] { return assistant_shown(); }, 10s)) << program->output();

  // A click inside the text view, away from the icon, hides it.
  click(view.x + view.width - 20, view.y + view.height - 10);
  EXPECT_TRUE(vxtest::wait_until([&] { return !assistant_shown(); }, 10s));

  // A drag across the text view's words.
  drag(view.x + 4, view.y + 8, view.x + 140);
  EXPECT_TRUE(vxtest::wait_until([&] { return assistant_shown(); }, 10s)) << program->output();
  click(view.x + view.width - 20, view.y + view.height - 10);
  EXPECT_TRUE(vxtest::wait_until([&] { return !assistant_shown(); }, 10s));

  // Ctrl+A in the entry.
  ASSERT_TRUE(w.command("focus entry"));
  on_display("xdotool keydown ctrl+a sleep 0.08 keyup ctrl+a");
  EXPECT_TRUE(vxtest::wait_until([&] { return assistant_shown(); }, 10s)) << program->output();

  // The application heard the user's keys only: no copy was sent to it.
  EXPECT_FALSE(copy_key_reached(w));
  EXPECT_EQ(w.keys(), std::vector<std::string>{"key entry ctrl+a"});
}

}  // namespace
