// The accessibility layer and the replace engine against a real GTK 3 window on the test display,
// with the window manager and the accessibility bus: the focused field's selection is read in
// characters, password fields are refused, and a result reaches the entry and the text view
// without a key going anywhere else.
#include <gtest/gtest.h>

#include "integration/desktop.hpp"
#include "integration/text_window.hpp"
#include "platform/accessibility/atspi_accessibility.hpp"
#include "platform/foreground/x11_foreground.hpp"
#include "platform/input/x11_input.hpp"
#include "support/clock.hpp"
#include "support/text.hpp"
#include "text_assistant/replace.hpp"

namespace {

using namespace std::chrono_literals;
using vx::platform::accessibility::AtspiAccessibility;
using vx::platform::accessibility::Focused;
using vx::text_assistant::FocusTarget;
using vx::text_assistant::ReplaceSnapshot;

// Each test follows one order: activate the window, focus a field, select in it, wait until the
// accessibility tree shows that selection, take a FocusTarget, then replace. Skipping the wait
// would let the snapshot be taken before the other process's change has come through.
class TextReplace : public ::testing::Test {
 protected:
  void SetUp() override {
    // The skip returns from SetUp, so the pointers below stay null. The test body does not run
    // then, but TearDown still does and must not use them.
    if (!vxtest::has_display()) GTEST_SKIP() << "needs a display";
    auto input = vx::platform::input::X11Input::open();
    auto foreground = vx::platform::foreground::X11Foreground::open();
    ASSERT_TRUE(input && foreground);
    input_ = std::move(*input);
    foreground_ = std::move(*foreground);
    accessibility_ = AtspiAccessibility::open();
  }
  // The timeout bounds the wait if the clipboard's owner does not answer.
  void TearDown() override {
    // Takes the last clipboard text from xclip, which then ends.
    vxtest::run_capture("timeout 2 xclip -o -selection clipboard 2>/dev/null");
  }

  // With --sync the call returns once the window is active, so a focus or selection made next
  // belongs to the active window.
  void activate(uint32_t window) { vxtest::run_capture("xdotool windowactivate --sync " + std::to_string(window)); }

  // The focused field once the accessibility tree shows `expected` selected in it.
  std::optional<Focused> focused_with(const std::string& expected, bool password = false) {
    std::optional<Focused> seen;
    // Polls, since the window's process and the accessibility bus report changes with a delay. For
    // a password field `expected` is ignored, as its selection is not given out. The last reading
    // is returned even if the time runs out, so a caller's comparison can show what was there
    // instead.
    vxtest::wait_until([&] {
      seen = accessibility_->focused();
      return seen && (password ? seen->is_password : seen->selected_text == expected);
    });
    return seen;
  }

  vx::text_assistant::ReplaceServices services() {
    return {*input_, *foreground_, *accessibility_, vx::system_clock(),
            [](std::string text, std::optional<std::string>) {
              // The text goes through a file, so quotes or braces in it never meet the shell.
              // xclip stays in the background to serve the clipboard, and its output is redirected
              // so it does not hold the capture's pipe open.
              const std::string file = ::testing::TempDir() + "/replace-result.txt";
              std::FILE* f = std::fopen(file.c_str(), "w");
              std::fputs(text.c_str(), f);
              // Closing flushes the text to the file and has to come before xclip reads it. fputs
              // adds no line break, so the clipboard holds exactly the result.
              std::fclose(f);
              // Serves one request, then ends.
              vxtest::run_capture("xclip -loops 1 -selection clipboard -i '" + file + "' >/dev/null 2>&1");
            },
            {}};
  }

  std::unique_ptr<vx::platform::input::X11Input> input_;
  std::unique_ptr<vx::platform::foreground::X11Foreground> foreground_;
  std::unique_ptr<AtspiAccessibility> accessibility_;
};

TEST_F(TextReplace, ReadsTheFocusedSelectionInCharactersAndRefusesPasswords) {
  vxtest::TextWindow w("Replace Fixture", "¿we ship today?", "first line\nwe ship today", "secret");
  const uint32_t id = w.window();
  ASSERT_NE(id, 0u);
  activate(id);

  // Offsets count characters and `end` is exclusive. In the view, "first line" and its line break
  // take 0 to 10, "we" 11 and 12, the space 13, so "ship" is 14 to 18.
  struct Case {
    const char* widget;
    int start;
    int end;
    std::string text;
  };
  // The entry starts with a two-byte character: offsets in bytes would be off by one.
  const Case cases[] = {{"entry", 4, 8, "ship"}, {"view", 14, 18, "ship"}, {"view", 0, 13, "first line\nwe"}};
  for (const Case& c : cases) {
    // Focus comes before the selection: by default a GTK entry selects its whole text when it
    // grabs focus, which would replace a range set earlier.
    ASSERT_TRUE(w.command(std::string("focus ") + c.widget));
    ASSERT_TRUE(w.command(vx::fmt("select {} {} {}", c.widget, c.start, c.end)));
    auto f = focused_with(c.text);
    ASSERT_TRUE(f) << c.widget;
    EXPECT_EQ(f->selected_text, c.text) << c.widget;
    EXPECT_EQ(f->sel_start, static_cast<uint32_t>(c.start)) << c.widget;
    EXPECT_EQ(f->sel_end, static_cast<uint32_t>(c.end)) << c.widget;
    EXPECT_TRUE(f->is_edit_control) << c.widget;
    EXPECT_FALSE(f->is_password) << c.widget;
  }

  ASSERT_TRUE(w.command("focus password"));
  ASSERT_TRUE(w.command("select password 0 6"));
  auto f = focused_with("", true);
  ASSERT_TRUE(f);
  EXPECT_TRUE(f->is_password);
  EXPECT_EQ(f->selected_text, "");
  // Six characters are selected, yet the range reads as empty, so the offsets do not give away the
  // length either.
  EXPECT_EQ(f->sel_start, f->sel_end);
}

TEST_F(TextReplace, PastesIntoTheEntryWhileItsWindowIsActive) {
  vxtest::TextWindow w("Replace Fixture", "¿we ship today?");
  const uint32_t id = w.window();
  ASSERT_NE(id, 0u);
  activate(id);
  ASSERT_TRUE(w.command("focus entry"));
  ASSERT_TRUE(w.command("select entry 4 8"));
  ASSERT_TRUE(focused_with("ship"));
  const FocusTarget focus = vx::text_assistant::read_focus_target(*foreground_, *accessibility_, false);
  ASSERT_EQ(focus.target_window, id);

  // The braces must arrive as plain text: "{ENTER}" is not to be turned into a key press.
  vx::text_assistant::replace_selection_in_target(services(), {focus, "ship"}, "SHIP {ENTER}", std::nullopt);
  // Waiting for the changed text first makes the key check sound: the fixture reports a key before
  // the entry handles it, so the ctrl+v line is already collected.
  EXPECT_NE(w.wait_line("entry: ¿we SHIP {ENTER} today?"), "");
  EXPECT_EQ(w.keys(), (std::vector<std::string>{"key entry ctrl+v"}));
}

TEST_F(TextReplace, WritesTheTextViewWhileAnotherWindowIsActive) {
  vxtest::TextWindow target("Replace Target", "", "first line\nwe ship today");
  vxtest::TextWindow other("Replace Other", "untouched");
  const uint32_t target_id = target.window();
  const uint32_t other_id = other.window();
  ASSERT_NE(target_id, 0u);
  ASSERT_NE(other_id, 0u);
  activate(target_id);
  ASSERT_TRUE(target.command("focus view"));
  ASSERT_TRUE(target.command("select view 14 18"));
  ASSERT_TRUE(focused_with("ship"));
  const FocusTarget focus = vx::text_assistant::read_focus_target(*foreground_, *accessibility_, false);
  ASSERT_EQ(focus.target_window, target_id);
  ASSERT_TRUE(focus.is_edit_control);
  activate(other_id);

  vx::text_assistant::replace_selection_in_target(services(), {focus, "ship"}, "SHIP", std::nullopt);
  // The fixture prints a line break as a backslash and an n, hence the doubled backslash.
  EXPECT_NE(target.wait_line("view: first line\\nwe SHIP today"), "");
  EXPECT_EQ(foreground_->active_window(), other_id);
  EXPECT_TRUE(target.keys().empty());
  EXPECT_TRUE(other.keys().empty());
}

TEST_F(TextReplace, RefocusBringsTheTargetBackAndSelectsByOffsetsBeforePasting) {
  vxtest::TextWindow target("Replace Target", "¿we ship today?");
  vxtest::TextWindow other("Replace Other", "untouched");
  const uint32_t target_id = target.window();
  const uint32_t other_id = other.window();
  ASSERT_NE(target_id, 0u);
  ASSERT_NE(other_id, 0u);
  activate(target_id);
  ASSERT_TRUE(target.command("focus entry"));
  ASSERT_TRUE(target.command("select entry 4 8"));
  ASSERT_TRUE(focused_with("ship"));
  FocusTarget focus = vx::text_assistant::read_focus_target(*foreground_, *accessibility_, false);
  // As for a control that takes no direct writes: the way in is the paste.
  focus.is_edit_control = false;
  activate(other_id);
  // The target's caret moves meanwhile: the selection is made again from the offsets.
  ASSERT_TRUE(target.command("select entry 0 0"));

  // The result shows which range was used: characters 4 to 8 give "¿we SHIP today?", while a paste
  // at the moved caret would give "SHIP¿we ship today?".
  vx::text_assistant::replace_selection_in_target(services(), {focus, "ship"}, "SHIP", std::nullopt);
  EXPECT_NE(target.wait_line("entry: ¿we SHIP today?"), "");
  EXPECT_EQ(foreground_->active_window(), target_id);
  EXPECT_EQ(target.keys(), (std::vector<std::string>{"key entry ctrl+v"}));
  EXPECT_TRUE(other.keys().empty());
}

TEST_F(TextReplace, ClosedTargetGetsNothingTypedAndTheResultStaysOnTheClipboard) {
  // Held by pointer so that it can be closed mid-test. Its destructor waits for the process to
  // end, so the saved focus then names a window that is gone.
  auto target = std::make_unique<vxtest::TextWindow>("Replace Target", "¿we ship today?");
  vxtest::TextWindow other("Replace Other", "untouched");
  const uint32_t target_id = target->window();
  const uint32_t other_id = other.window();
  ASSERT_NE(target_id, 0u);
  ASSERT_NE(other_id, 0u);
  activate(target_id);
  ASSERT_TRUE(target->command("focus entry"));
  ASSERT_TRUE(target->command("select entry 4 8"));
  ASSERT_TRUE(focused_with("ship"));
  const FocusTarget focus = vx::text_assistant::read_focus_target(*foreground_, *accessibility_, false);
  target.reset();
  activate(other_id);
  // With the entry focused, a stray paste or key would land there and be reported.
  ASSERT_TRUE(other.command("focus entry"));

  vx::text_assistant::replace_selection_in_target(services(), {focus, "ship"}, "SHIP", std::nullopt);
  EXPECT_EQ(vxtest::run_capture("timeout 2 xclip -o -selection clipboard"), "SHIP");
  EXPECT_TRUE(other.keys().empty());
  // The fixture sets its first text before it connects the change signal, so an "entry:" line can
  // only mean a later edit.
  for (const auto& line : other.lines()) EXPECT_EQ(line.rfind("entry:", 0), std::string::npos) << line;
}

}  // namespace
