// Replace of the selection on fakes: the pure choices (which way, what to write, how to select
// again) and the engine's keys, writes and waits on a clock whose sleeps pass at once.
#include <gtest/gtest.h>

#include <functional>

#include "platform/accessibility/fake_accessibility.hpp"
#include "platform/foreground/fake_foreground.hpp"
#include "platform/input/fake_input.hpp"
#include "support/text.hpp"
#include "text_assistant/replace.hpp"

namespace {

using namespace std::chrono_literals;
using vx::platform::accessibility::ControlId;
using vx::platform::accessibility::FakeAccessibility;
using vx::platform::accessibility::Focused;
using vx::platform::foreground::FakeForeground;
using vx::platform::foreground::WindowId;
using vx::platform::input::FakeInput;
using vx::platform::input::Key;
using vx::text_assistant::ControlWrite;
using vx::text_assistant::FocusTarget;
using vx::text_assistant::PathReadings;
using vx::text_assistant::ReplacePath;
using vx::text_assistant::ReplaceSnapshot;
using vx::text_assistant::Reselect;

// Window the snapshots remember as the target. Tests leave it active to exercise the paste path.
constexpr WindowId kTarget = 0x400001;
// Stands for whatever window the user moved to. Making it active rules out a plain paste, so the
// engine has to choose between a direct write, a refocus and leaving the text alone.
constexpr WindowId kOther = 0x500001;

// Sleeps pass at once; each one may let the test's desktop move on.
class SteppingClock final : public vx::Clock {
 public:
  time_point now() const override { return now_; }
  std::chrono::system_clock::time_point wall() const override { return {}; }
  // Neither blocks nor touches the lock or the condition variable: it runs the same step as a
  // sleep, then reports a timeout. A waiting loop therefore sees its deadline pass at once on the
  // test's own thread.
  std::cv_status wait_until(std::unique_lock<std::mutex>&, std::condition_variable&, time_point deadline) override {
    sleep_until(deadline);
    return std::cv_status::timeout;
  }
  void sleep_until(time_point deadline) override {
    // The max keeps time from running backwards when a deadline has already passed. Such a call
    // still counts as a sleep and still runs the hook.
    now_ = std::max(now_, deadline);
    ++sleeps_;
    // Runs after the time and the count have moved on, so the hook sees the state at the end of
    // the sleep, and the first sleep is number 1.
    if (on_sleep) on_sleep(sleeps_);
  }
  // Counts from the default time_point, where now_ starts, so a fresh clock reads 0 and expected
  // events can use absolute milliseconds.
  long ms() const { return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(now_ - time_point{}).count()); }
  std::function<void(int)> on_sleep;

 private:
  time_point now_{};
  int sleeps_ = 0;
};

// Builds a snapshot's focus part. The edit flag defaults to true even without a control, so rows
// with no control test the missing control and not the flag.
FocusTarget target(std::optional<WindowId> window, std::optional<ControlId> control, uint32_t start, uint32_t end,
                   bool select_all = false, bool edit = true) {
  FocusTarget t;
  t.target_window = window;
  t.focus_control = control;
  t.sel_start = start;
  t.sel_end = end;
  // Derived from the offsets alone: 4..4 is a bare caret. A select-all target built with 0..0 has
  // this flag false, so code under test has to look at select_all as well.
  t.has_selection = start != end;
  t.select_all = select_all;
  t.is_edit_control = edit;
  return t;
}

TEST(ReplacePathChooser, PicksTheFirstWayThatApplies) {
  struct Case {
    const char* name;
    FocusTarget focus;
    PathReadings readings;
    ReplacePath path;
  };
  // Readings are, in order, the active window, whether the target is open, whether it is a
  // terminal, and whether a direct write has already failed. The last one moves an inactive edit
  // control on from write_control: to refocus while the window is open, to leave once it is
  // closed. The terminal row gives leave although the target is active, so that check has to win
  // over paste.
  const Case cases[] = {
      {"target still active: paste", target(kTarget, 7, 4, 9), {kTarget, true, false, false}, ReplacePath::paste},
      {"target active, no control known: paste", target(kTarget, {}, 0, 0), {kTarget, true, false, false},
       ReplacePath::paste},
      {"target inactive, edit control: direct write", target(kTarget, 7, 4, 9), {kOther, true, false, false},
       ReplacePath::write_control},
      {"control outlives a closed window check: write first", target(kTarget, 7, 4, 9), {kOther, false, false, false},
       ReplacePath::write_control},
      {"write failed, target open: refocus", target(kTarget, 7, 4, 9), {kOther, true, false, true},
       ReplacePath::refocus},
      {"write failed, target closed: leave", target(kTarget, 7, 4, 9), {kOther, false, false, true},
       ReplacePath::leave},
      {"control that takes no edits: refocus", target(kTarget, 7, 4, 9, false, false), {kOther, true, false, false},
       ReplacePath::refocus},
      {"no control, target inactive: refocus", target(kTarget, {}, 0, 0), {kOther, true, false, false},
       ReplacePath::refocus},
      {"nothing active at all: refocus", target(kTarget, {}, 0, 0), {std::nullopt, true, false, false},
       ReplacePath::refocus},
      {"no target remembered: leave", target({}, {}, 0, 0), {kOther, false, false, false}, ReplacePath::leave},
      {"no target, nothing active: leave (not a paste into nowhere)", target({}, {}, 0, 0),
       {std::nullopt, false, false, false}, ReplacePath::leave},
      {"target closed: leave", target(kTarget, {}, 0, 0), {kOther, false, false, false}, ReplacePath::leave},
      {"terminal target, active: leave (Ctrl+V types ^V there)", target(kTarget, {}, 0, 0),
       {kTarget, true, true, false}, ReplacePath::leave},
  };
  for (const Case& c : cases) EXPECT_EQ(vx::text_assistant::choose_replace_path(c.focus, c.readings), c.path) << c.name;
}

TEST(ReplaceControlWrite, WritesOnlyWhereTheSelectionStillIs) {
  struct Case {
    const char* name;
    FocusTarget focus;
    std::string selected;
    std::string current;
    std::optional<ControlWrite> write;
  };
  // An expected write holds the range, the full text with the replacement, and the full text with
  // the range cut out. "ship " at 3..8 includes its trailing space, hence "we SHIPtoday" and "we
  // today". In "so we ship today" the same range reads "we sh", so nothing is planned. Select-all
  // passes 0..0, and the range 0..9 comes from the nine characters of the text. In "¿¡día!" the
  // word sits at characters 2..5 but at bytes 4..8.
  const Case cases[] = {
      {"range still holds the selection", target(kTarget, 7, 3, 8), "ship ", "we ship today",
       ControlWrite{3, 8, "we SHIPtoday", "we today"}},
      {"offsets count characters, not bytes", target(kTarget, 7, 2, 5), "día", "¿¡día!", ControlWrite{2, 5, "¿¡X!", "¿¡!"}},
      {"emoji outside the first plane is one character", target(kTarget, 7, 1, 2), "😀", "a😀b",
       ControlWrite{1, 2, "aXb", "ab"}},
      {"text moved since the capture", target(kTarget, 7, 3, 8), "ship ", "so we ship today", std::nullopt},
      {"range past the end", target(kTarget, 7, 3, 30), "ship ", "we ship today", std::nullopt},
      {"select all: the whole text", target(kTarget, 7, 0, 0, true), "all of it", "all of it",
       ControlWrite{0, 9, "X", ""}},
      {"select all, text edited since", target(kTarget, 7, 0, 0, true), "all of it", "all of it!", std::nullopt},
      {"caret only, nothing selected", target(kTarget, 7, 4, 4), "ship", "we ship today", std::nullopt},
      {"no edit control", target(kTarget, 7, 3, 8, false, false), "ship ", "we ship today", std::nullopt},
      {"no control", target(kTarget, {}, 3, 8), "ship ", "we ship today", std::nullopt},
  };
  for (const Case& c : cases) {
    // The replacement is picked by the case's name, so renaming the first row switches it to "X"
    // and breaks its expected texts.
    const std::string replacement = std::string(c.name) == "range still holds the selection" ? "SHIP" : "X";
    EXPECT_EQ(vx::text_assistant::plan_control_write(c.focus, c.selected, c.current, replacement), c.write) << c.name;
  }
}

TEST(ReplaceReselect, SelectsAgainByOffsetsElseOnePressPerPerceivedCharacter) {
  using K = Reselect::Kind;
  struct Case {
    const char* name;
    FocusTarget focus;
    std::string selected;
    std::optional<std::string> current;
    Reselect how;
  };
  // Expected values are kind, start, end and number of presses. Select-all wins even where 0..5
  // would match too. "we shop" has "shop" at 3..7, so the offsets are dropped for four presses.
  // Counting code points would select too much: "cafe" with a combining accent has five but needs
  // four presses, and the joined family emoji has five but needs one, which with the "a" makes
  // two.
  const Case cases[] = {
      {"Ctrl+A selection", target(kTarget, 7, 0, 5, true), "hello", "hello", {K::select_all}},
      {"nothing selected: paste at the caret", target(kTarget, 7, 4, 4), "", "text", {K::none}},
      {"offsets still match", target(kTarget, 7, 3, 7), "ship", "we ship", {K::offsets, 3, 7, 0}},
      {"text changed: keys", target(kTarget, 7, 3, 7), "ship", "we shop", {K::shift_left, 0, 0, 4}},
      {"control unreadable: keys", target(kTarget, 7, 3, 7), "ship", std::nullopt, {K::shift_left, 0, 0, 4}},
      {"combining accent is one press", target(kTarget, {}, 0, 0), "cafe\xCC\x81", std::nullopt,
       {K::shift_left, 0, 0, 4}},
      {"family emoji is one press", target(kTarget, {}, 0, 0),
       "a\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7", std::nullopt,
       {K::shift_left, 0, 0, 2}},
      {"CR LF is one press", target(kTarget, {}, 0, 0), "a\r\nb", std::nullopt, {K::shift_left, 0, 0, 3}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(vx::text_assistant::plan_reselect(c.focus, c.selected, c.current), c.how) << c.name;
}

TEST(ReplaceFocusTarget, PasswordFieldsAreNeverRemembered) {
  Focused entry{7, false, true, 3, 8, "ship "};
  FocusTarget t = vx::text_assistant::focus_target_from(kTarget, entry, false);
  EXPECT_EQ(t, target(kTarget, 7, 3, 8));
  Focused password{9, true, false, 0, 0, ""};
  // The window and the select-all flag survive, but control 9 is dropped. Without a control,
  // neither a direct write nor a selection by offsets can reach the field later.
  EXPECT_EQ(vx::text_assistant::focus_target_from(kTarget, password, true), target(kTarget, {}, 0, 0, true, false));
  EXPECT_EQ(vx::text_assistant::focus_target_from(std::nullopt, std::nullopt, false), target({}, {}, 0, 0, false, false));
}

// One desktop for the engine: a target window, an entry in it, and what reached them.
struct Desk {
  FakeInput input;
  FakeForeground foreground;
  FakeAccessibility accessibility;
  SteppingClock clock;
  std::vector<std::string> events;  // "60 ctrl+v", "0 clipboard 'text' html"
  bool terminal = false;

  // Starts with the target active, so tests of the other paths must switch to kOther first. The
  // key callback captures this, so a Desk must stay where it was built and not be copied or moved.
  Desk() {
    foreground.add_window(kTarget, 100);
    foreground.add_window(kOther, 200);
    foreground.set_active(kTarget);
    // Stamps the sequence with the fake time at which it is sent. Clipboard writes go into the
    // same list, so one comparison checks order, content and timing together.
    input.on_sequence([this](const std::string& seq) { events.push_back(vx::fmt("{} {}", clock.ms(), seq)); });
  }

  vx::text_assistant::ReplaceServices services() {
    return {input, foreground, accessibility, clock,
            [this](std::string text, std::optional<std::string> html) {
              events.push_back(vx::fmt("{} clipboard '{}'{}", clock.ms(), text, html ? " html" : ""));
            },
            [this](WindowId) { return terminal; }};
  }

  void replace(const ReplaceSnapshot& snap, const std::string& text, std::optional<std::string> html = {}) {
    vx::text_assistant::replace_selection_in_target(services(), snap, text, html);
  }
};

TEST(ReplaceEngine, PastesIntoTheActiveTargetAfterItsWait) {
  Desk d;
  const ControlId entry = d.accessibility.add({"we ship today", 3, 8});
  d.replace({target(kTarget, entry, 3, 8), "ship "}, "SHIP", "<b>SHIP</b>");
  EXPECT_EQ(d.events, (std::vector<std::string>{"0 clipboard 'SHIP' html", "60 ctrl+v"}));
  // The entry is known and editable, yet it is not touched: an active target is pasted into, with
  // no accessibility call recorded.
  EXPECT_TRUE(d.accessibility.calls().empty());
}

TEST(ReplaceEngine, WaitsForHeldModifiersBeforeCtrlV) {
  Desk d;
  // Two key reads show Alt still down. They cost 15 ms each on top of the usual 60, so the paste
  // lands at 90. Sent earlier, the held Alt would combine with Ctrl+V into another shortcut.
  d.input.queue_keys({{Key::left_alt}, {Key::left_alt}});
  d.replace({target(kTarget, {}, 0, 0), "x"}, "y");
  EXPECT_EQ(d.events, (std::vector<std::string>{"0 clipboard 'y'", "90 ctrl+v"}));
}

TEST(ReplaceEngine, WritesAnInactiveControlDirectlyAndLiterally) {
  Desk d;
  d.foreground.set_active(kOther);
  const ControlId entry = d.accessibility.add({"we ship today", 3, 8});
  // Key-sequence notations would press keys for these; here they are only characters.
  const std::string result = "{ENTER}+(a)^v~";
  d.replace({target(kTarget, entry, 3, 8), "ship "}, result);
  EXPECT_EQ(d.events, (std::vector<std::string>{"0 clipboard '{ENTER}+(a)^v~'"}));
  EXPECT_EQ(d.accessibility.calls(), (std::vector<std::string>{"replace 3..8 '{ENTER}+(a)^v~'"}));
  EXPECT_EQ(d.accessibility.control(entry).text, "we {ENTER}+(a)^v~today");
  // The direct write path sleeps for no time at all, unlike the paste and refocus paths.
  EXPECT_EQ(d.clock.ms(), 0);
}

TEST(ReplaceEngine, SetsTheWholeTextOnlyAsALastResort) {
  struct Case {
    const char* name;
    std::vector<std::string> refuse;
    std::vector<std::string> calls;
    std::string text_after;
    std::vector<std::string> keys;  // reached the target after a refocus
  };
  // In the first row the removal goes through and the insert does not, so setting the whole text
  // is what brings the result in. In the second row both writes are refused, the engine refocuses,
  // and the text stays as it was because the fake entry does not react to keys.
  const Case cases[] = {
      {"insert refused after the removal: whole text set", {"insert"},
       {"replace 3..8 'SHIP'", "set 'we SHIPtoday'"}, "we SHIPtoday", {}},
      {"nothing writable: refocus and keys", {"replace", "set"},
       {"replace 3..8 'SHIP'", "set 'we SHIPtoday'", "focus", "select 3..8"}, "we ship today", {"100 ctrl+v"}},
  };
  for (const Case& c : cases) {
    Desk d;
    d.foreground.set_active(kOther);
    const ControlId entry = d.accessibility.add({"we ship today", 3, 8, false, true, true, c.refuse});
    d.replace({target(kTarget, entry, 3, 8), "ship "}, "SHIP");
    EXPECT_EQ(d.accessibility.calls(), c.calls) << c.name;
    EXPECT_EQ(d.accessibility.control(entry).text, c.text_after) << c.name;
    // The clipboard write is the first event on every path, so skipping one element leaves just
    // the keys.
    std::vector<std::string> keys(d.events.begin() + 1, d.events.end());
    EXPECT_EQ(keys, c.keys) << c.name;
  }
}

TEST(ReplaceEngine, RefocusSendsKeysOnlyOnceTheTargetIsActive) {
  struct Case {
    const char* name;
    FocusTarget focus;
    std::string selected;
    int granted_after_sleeps;  // 0: at the request; -1: never
    bool terminal;
    std::vector<std::string> events;
  };
  // A refocus spends 40 ms before a bare paste. Reselecting adds 30 before its keys and 30 after,
  // giving 70 and 100. Activation after two sleeps of 20 ms shifts both by 40, to 110 and 140. In
  // the first row the accented "e" is two code points but one press, so the count is three.
  const Case cases[] = {
      {"granted at once, Shift+Left per character", target(kTarget, {}, 0, 0), "e\xCC\x81t\xC3\xA9", 0, false,
       {"0 clipboard 'R'", "70 shift+left*3", "100 ctrl+v"}},
      {"granted on the third look", target(kTarget, {}, 0, 0), "abc", 2, false,
       {"0 clipboard 'R'", "110 shift+left*3", "140 ctrl+v"}},
      {"Ctrl+A selection", target(kTarget, {}, 0, 0, true), "abc", 0, false,
       {"0 clipboard 'R'", "70 ctrl+a", "100 ctrl+v"}},
      {"nothing was selected", target(kTarget, {}, 0, 0), "", 0, false, {"0 clipboard 'R'", "40 ctrl+v"}},
      {"never comes back: no keys at all", target(kTarget, {}, 0, 0), "abc", -1, false, {"0 clipboard 'R'"}},
      {"no target remembered: no keys", target({}, {}, 0, 0), "abc", 0, false, {"0 clipboard 'R'"}},
      {"terminal: no keys", target(kTarget, {}, 0, 0), "abc", 0, true, {"0 clipboard 'R'"}},
  };
  for (const Case& c : cases) {
    Desk d;
    d.terminal = c.terminal;
    d.foreground.set_active(kOther);
    // When this is false the request itself does not bring the target forward. The hook below does
    // so later, or nothing does in the -1 row.
    d.foreground.grant_activation(c.granted_after_sleeps == 0);
    if (c.granted_after_sleeps > 0) {
      // The count is captured by value. The Desk can be captured by reference because the hook is
      // stored inside it and goes away with it.
      d.clock.on_sleep = [&d, n = c.granted_after_sleeps](int sleeps) {
        if (sleeps == n) d.foreground.set_active(kTarget);
      };
    }
    d.replace({c.focus, c.selected}, "R");
    EXPECT_EQ(d.events, c.events) << c.name;
    if (c.granted_after_sleeps < 0) {
      // The engine gives up after 15 looks 20 ms apart plus the 40 ms pause, 340 ms in total, and
      // sends no keys.
      EXPECT_EQ(d.clock.ms(), 15 * 20 + 40) << c.name;
    }
  }
}

TEST(ReplaceEngine, ClosedTargetGetsNothingAndTheResultStaysOnTheClipboard) {
  Desk d;
  const ControlId entry = d.accessibility.add({"we ship today", 3, 8});
  d.foreground.close_window(kTarget);
  d.foreground.set_active(kOther);
  auto closed = d.accessibility.control(entry);
  // Closing the window is not enough here: a known edit control is tried first even when its
  // window reads as closed. The control has to be gone too for the engine to end up leaving.
  closed.exists = false;
  // The value above is a copy, so the change reaches the fake only through this call.
  d.accessibility.update(entry, closed);
  d.replace({target(kTarget, entry, 3, 8), "ship "}, "SHIP");
  EXPECT_EQ(d.events, (std::vector<std::string>{"0 clipboard 'SHIP'"}));
  EXPECT_TRUE(d.foreground.activations().empty());
}

TEST(ReplaceEngine, RefocusReselectsByOffsetsInTheRememberedControl) {
  Desk d;
  d.foreground.set_active(kOther);
  // The control takes no direct edits (a rich editor), so the way back is a paste.
  const ControlId editor = d.accessibility.add({"we ship today", 0, 0, false, false});
  d.replace({target(kTarget, editor, 3, 8, false, false), "ship "}, "SHIP", "<p>SHIP</p>");
  // No "replace" appears, so a direct write was not even tried. The control's own selection starts
  // at 0..0, so 3..8 comes from the snapshot, after "ship " was found there again.
  EXPECT_EQ(d.accessibility.calls(), (std::vector<std::string>{"focus", "select 3..8"}));
  EXPECT_EQ(d.events, (std::vector<std::string>{"0 clipboard 'SHIP' html", "100 ctrl+v"}));
  EXPECT_EQ(d.foreground.activations(), (std::vector<WindowId>{kTarget}));
}

TEST(ReplaceEngine, CommandWaitsBeforeTheEngineOutsideAnyRuntime) {
  Desk d;
  vx::text_assistant::replace_in_place(d.services(), {target(kTarget, {}, 0, 0), "x"}, "y", std::nullopt);
  // The command waits 50 ms before the clipboard write, and the engine's usual 60 follow, so the
  // paste comes at 110.
  EXPECT_EQ(d.events, (std::vector<std::string>{"50 clipboard 'y'", "110 ctrl+v"}));
}

}  // namespace
