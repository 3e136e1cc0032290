// The text assistant on fakes: the gesture tracker's decisions, fresh selections, placement, the
// menu's scripts, the hotkey capture with its key wait and clipboard probe, the copy, and the
// windows' bookkeeping.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "platform/clipboard/fake_clipboard.hpp"
#include "platform/clipboard/fake_primary.hpp"
#include "platform/foreground/fake_foreground.hpp"
#include "platform/input/fake_input.hpp"
#include "platform/screen/fake_screen.hpp"
#include "shell/fake_app.hpp"
#include "support/log.hpp"
#include "support/runtime.hpp"
#include "lib/window_events.hpp"
#include "text_assistant/copy.hpp"
#include "text_assistant/gesture.hpp"
#include "text_assistant/menu.hpp"
#include "text_assistant/monitor.hpp"
#include "text_assistant/placement.hpp"
#include "text_assistant/selection.hpp"
#include "text_assistant/trigger.hpp"

namespace {

using namespace std::chrono_literals;
using vx::platform::input::Key;
using vx::platform::input::KeySet;
using vx::platform::screen::Monitor;
using vx::platform::screen::make_monitor;
namespace ta = vx::text_assistant;

// ---- The gesture tracker ----

struct Poll {
  // Times are absolute, not steps between polls, so a case can state the gap between two releases
  // directly.
  int ms;  // since the tracker started
  int32_t x;
  int32_t y;
  bool down;
  KeySet keys{};
  // How many times the PRIMARY selection has changed owner, as read at this poll; the tracker
  // takes a capture's baseline from it.
  uint64_t changes = 0;
  // Set while the keys seen come from the program itself, so that they are not taken for the
  // user's.
  bool injected = false;
  bool dragging = false;
};

// What a run of polls asked for, all polls together.
struct Outcome {
  // The flags are joined with OR over the run, so they tell that something was asked for, not when
  // or how often. The captures are kept in order, one entry per request.
  bool hide_windows = false;
  bool hide_icon = false;
  bool open_menu = false;
  std::vector<ta::CaptureRequest> captures;
};

// Runs a fresh tracker over the polls. The icon and the menu stay where they are for the whole
// run, even after the tracker asks to hide them, so a case shows its decisions alone and not the
// effect of carrying them out.
Outcome play(const std::optional<ta::WindowRect>& icon, const std::optional<ta::WindowRect>& menu,
             const std::vector<Poll>& polls) {
  const vx::Clock::time_point start{};
  ta::GestureTracker tracker(start);
  Outcome out;
  for (const Poll& p : polls) {
    ta::Reading r;
    r.now = start + std::chrono::milliseconds(p.ms);
    r.pointer = {p.x, p.y, p.down};
    r.keys = p.keys;
    r.icon = icon;
    r.menu = menu;
    r.menu_dragging = p.dragging;
    r.primary_changes = p.changes;
    r.injected = p.injected;
    const ta::Actions a = tracker.step(r);
    out.hide_windows |= a.hide_windows;
    out.hide_icon |= a.hide_icon;
    out.open_menu |= a.open_menu;
    if (a.capture) out.captures.push_back(*a.capture);
  }
  return out;
}

// A click: press and release at one place, 16 ms apart, with the owner count given.
std::vector<Poll> click(int ms, int32_t x, int32_t y, uint64_t changes = 0) {
  return {{ms, x, y, true, {}, changes}, {ms + 16, x, y, false, {}, changes}};
}

std::vector<Poll> concat(std::initializer_list<std::vector<Poll>> parts) {
  // Starts with a poll that has the button up and no keys held, so the first press of a case is
  // seen as a change from released to pressed.
  std::vector<Poll> all{{0, 0, 0, false}};
  for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

// With its 8 px margin the icon answers x from 92 up to, but not including, 134. The menu's margin
// is 4 px, so its left limit is 496.
const ta::WindowRect kIcon{100, 100, 26, 26};
const ta::WindowRect kMenu{500, 500, 400, 400};

TEST(GestureTracker, MouseGesturesCaptureOnlyDragsAndDoubleClicks) {
  // A drag is measured in a straight line: (5, 3) is 5.83 px and too short, (6, 0) is long enough.
  // Two clicks are compared per axis instead: (5, 5) is 7.07 px away yet still counts, while (6,
  // 0) does not. The time runs from release to release and must stay under 400 ms: a click at 419
  // releases at 435, which is 399 ms after the first release at 36.
  const struct {
    const char* name;
    std::vector<Poll> polls;
    size_t captures;
  } cases[] = {
      {"a drag of (6, 0) pixels", concat({{{20, 300, 300, true}, {40, 306, 300, false}}}), 1},
      {"a movement of (4, 4), 5.66 px", concat({{{20, 300, 300, true}, {40, 304, 304, false}}}), 0},
      {"a movement of (5, 3), 5.83 px", concat({{{20, 300, 300, true}, {40, 305, 303, false}}}), 0},
      {"the first click after start", concat({click(20, 300, 300)}), 0},
      // Releases 16 ms after each press: the first at 36 ms.
      {"a second release 399 ms later, 5 px away", concat({click(20, 300, 300), click(419, 305, 305)}), 1},
      {"a second release 400 ms later", concat({click(20, 300, 300), click(420, 300, 300)}), 0},
      {"a second click 6 px away", concat({click(20, 300, 300), click(100, 306, 300)}), 0},
      {"a button held without a move", concat({{{20, 300, 300, true}, {36, 300, 300, true}, {52, 300, 300, true}}}), 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Without an icon or a menu on screen, a press can mean nothing but the start of a selection.
    const Outcome o = play(std::nullopt, std::nullopt, c.polls);
    EXPECT_EQ(o.captures.size(), c.captures);
    EXPECT_FALSE(o.open_menu);
  }
}

TEST(GestureTracker, TheIconAndTheMenuAnswerPressesNearThem) {
  // The near edge is inside and the far edge outside, hence 92 on the icon and 134 off it. Hiding
  // the windows covers the icon too, so hide_icon stays false when hide_windows is set. The menu
  // drag presses at (300, 300), well outside the menu, and must not hide it: during a drag the
  // recorded rectangle can lag behind the pointer.
  const struct {
    const char* name;
    bool menu_shown;
    std::vector<Poll> polls;
    bool hide_windows, hide_icon, open_menu;
    size_t captures;
  } cases[] = {
      {"a click on the icon opens the menu", false, concat({click(20, 110, 110)}), false, false, true, 0},
      {"a press 8 px left of the icon is on it", false, concat({click(20, 92, 110)}), false, false, true, 0},
      {"a press at x + width + 8 is off it", false, concat({click(20, 134, 110)}), false, true, false, 0},
      {"a drag that starts on the icon selects", false, concat({{{20, 110, 110, true}, {40, 150, 110, false}}}),
       false, false, false, 1},
      // The icon, shown beside the menu, goes at the release of a press off it.
      {"with the menu shown, 4 px outside it keeps it", true, concat({click(20, 496, 700)}), false, true, false, 0},
      {"with the menu shown, 5 px outside it hides both", true, concat({click(20, 495, 700)}), true, false, false,
       0},
      {"a menu drag keeps it open and captures nothing", true,
       concat({{{20, 300, 300, true, {}, 0, false, true}, {40, 400, 300, false, {}, 0, false, true}}}), false, true,
       false, 0},
      {"with the menu shown no drag captures", true, concat({{{20, 600, 600, true}, {40, 650, 600, false}}}), false,
       true, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome o = play(kIcon, c.menu_shown ? std::optional(kMenu) : std::nullopt, c.polls);
    EXPECT_EQ(o.hide_windows, c.hide_windows);
    EXPECT_EQ(o.hide_icon, c.hide_icon);
    EXPECT_EQ(o.open_menu, c.open_menu);
    EXPECT_EQ(o.captures.size(), c.captures);
  }
}

// The capture waits for the release, when the application has had time to select. Holding the keys
// over several polls still gives one capture, and letting A go before Control does not give a
// second. One poll marked as the program's own is enough to cancel the gesture, even if the mark
// appears just at the release.
TEST(GestureTracker, CtrlACapturesOnceAfterTheKeysAreLetGoUnlessTheProgramSentIt) {
  const KeySet ctrl_a{Key::left_control, Key::a};
  const KeySet right_ctrl_a{Key::right_control, Key::a};
  const KeySet ctrl{Key::left_control};
  const struct {
    const char* name;
    bool menu_shown;
    std::vector<Poll> polls;
    size_t captures;
  } cases[] = {
      {"held for three polls, A let go first", false,
       concat({{{20, 9, 9, false, ctrl_a}, {36, 9, 9, false, ctrl_a}, {52, 9, 9, false, ctrl_a},
                {68, 9, 9, false, ctrl}, {84, 9, 9, false}}}),
       1},
      {"with the right Control", false, concat({{{20, 9, 9, false, right_ctrl_a}, {36, 9, 9, false}}}), 1},
      {"Control alone", false, concat({{{20, 9, 9, false, ctrl}, {36, 9, 9, false}}}), 0},
      {"the replace engine's own Ctrl+A", false,
       concat({{{20, 9, 9, false, ctrl_a, 0, true}, {36, 9, 9, false, {}, 1, true}, {52, 9, 9, false}}}), 0},
      {"the engine's keys seen only at the release", false,
       concat({{{20, 9, 9, false, ctrl_a}, {36, 9, 9, false, {}, 1, true}}}), 0},
      {"while the menu is shown", true, concat({{{20, 9, 9, false, ctrl_a}, {36, 9, 9, false}}}), 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome o = play(std::nullopt, c.menu_shown ? std::optional(kMenu) : std::nullopt, c.polls);
    // Stops this test on a wrong count, so that captures[0] below is not read from an empty
    // vector.
    ASSERT_EQ(o.captures.size(), c.captures);
    if (c.captures) {
      EXPECT_TRUE(o.captures[0].select_all);
      // The keyboard has no place of its own, so the pointer's position becomes the anchor.
      EXPECT_EQ(o.captures[0].anchor_x, 9);
    }
  }
}

TEST(GestureTracker, ACaptureAsksForOwnerChangesAfterThePollBeforeThePress) {
  // The owner count moves at the press (a click collapsing the old selection) and during the
  // drag; the baseline is the count the poll before the press read.
  const Outcome drag = play(std::nullopt, std::nullopt,
                            {{0, 0, 0, false, {}, 4}, {16, 0, 0, false, {}, 5}, {32, 300, 300, true, {}, 6},
                             {48, 350, 300, true, {}, 7}, {64, 380, 310, false, {}, 7}});
  ASSERT_EQ(drag.captures.size(), 1u);
  // The press is seen at 32 ms with the count at 6, and the poll before it read 5, so 5 is the
  // baseline. The anchor is the place of the release, (380, 310), not of the press. Taking 6 or 7
  // instead could miss a selection announced early in the drag.
  EXPECT_EQ(drag.captures[0], (ta::CaptureRequest{5, 380, 310, false}));

  // A double click: the second press selects the word.
  const Outcome twice = play(std::nullopt, std::nullopt,
                             {{0, 0, 0, false, {}, 2}, {16, 50, 60, true, {}, 2}, {32, 50, 60, false, {}, 3},
                              {48, 50, 60, false, {}, 3}, {64, 50, 60, true, {}, 4}, {80, 50, 60, false, {}, 4}});
  ASSERT_EQ(twice.captures.size(), 1u);
  // The counts run 2, 2, 3, 3, 4, 4. The second press comes at 64 ms, and the poll at 48 ms before
  // it read 3. The first press would give 2 and let the first click's own change pass for a new
  // selection.
  EXPECT_EQ(twice.captures[0].baseline, 3u);

  const KeySet ctrl_a{Key::left_control, Key::a};
  const Outcome keys = play(std::nullopt, std::nullopt,
                            {{0, 7, 8, false, {}, 9}, {16, 7, 8, false, ctrl_a, 10}, {32, 7, 8, false, {}, 10}});
  ASSERT_EQ(keys.captures.size(), 1u);
  // For the keys the poll before they went down counts in the same way: it read 9, although the
  // count was already 10 when they were first seen.
  EXPECT_EQ(keys.captures[0], (ta::CaptureRequest{9, 7, 8, true}));
}

TEST(GestureTracker, AMouseCaptureShowsNoTextTwiceButCtrlAAlwaysShows) {
  // One tracker serves the whole table, since it remembers the last text it showed. The order of
  // the steps is therefore part of the test.
  ta::GestureTracker tracker(vx::Clock::time_point{});
  const ta::CaptureRequest mouse{0, 10, 20, false}, keys{0, 30, 40, true};
  const struct {
    const char* name;
    ta::CaptureRequest request;
    std::optional<std::string> text;
    bool shown;
  } steps[] = {
      {"nothing fresh", mouse, std::nullopt, false},
      {"blank", mouse, " \n\t", false},
      {"a word", mouse, "hello", true},
      {"the same word again", mouse, "hello", false},
      {"the same word by Ctrl+A", keys, "hello", true},
      {"another word", mouse, "world", true},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    // The repeated word is held back for the mouse because a click can leave an old selection in
    // place. Ctrl+A is an explicit request, so it shows the same word again.
    auto shown = tracker.captured(s.request, s.text);
    EXPECT_EQ(shown.has_value(), s.shown);
    if (shown) {
      EXPECT_EQ(shown->text, *s.text);
      EXPECT_EQ(shown->anchor_x, s.request.anchor_x);
      EXPECT_EQ(shown->select_all, s.request.select_all);
    }
  }
}

// ---- Fresh selections ----

TEST(FreshPrimary, ReadsOnlyASelectionWhoseOwnerChangedAfterTheBaseline) {
  const struct {
    const char* name;
    std::optional<std::string> before;  // selected before the read starts
    std::optional<std::string> during;  // selected while it waits
    std::optional<std::string> expected;
  } cases[] = {
      {"changed before the release", "we ship today", std::nullopt, "we ship today"},
      {"announced during the wait", std::nullopt, "late words", "late words"},
      {"no change at all", std::nullopt, std::nullopt, std::nullopt},
      {"a password field's marks", "\u25CF\u25CF\u25CF\u25CF", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto clock = std::make_shared<vx::ManualClock>();
    vx::platform::clipboard::FakePrimarySelection primary(clock);
    // The same window selects before and after the baseline, so freshness has to come from the
    // count of changes and not from who owns the selection.
    primary.select(7, "old selection");
    const uint64_t baseline = primary.changes();
    if (c.before) primary.select(7, *c.before);
    // Without a change yet the read waits, and the application answers meanwhile (or not).
    std::thread app([&] {
      // With a change already made the read returns without waiting, so waiting here for a waiter
      // would block and the join below would hang.
      if (c.before) return;
      clock->wait_for_waiters(1);
      // The selection is made before the clock moves, so the read finds it when its wait ends. The
      // 120 ms are the whole wait it was given, which also ends the case where nothing is
      // selected.
      if (c.during) primary.select(7, *c.during);
      clock->advance(120ms);
    });
    auto text = ta::read_fresh_primary(primary, baseline, 120ms);
    app.join();
    EXPECT_EQ(text, c.expected);
  }
}

TEST(Selection, NormalisingTurnsCrLfIntoLfAndTrimsTheEnds) {
  EXPECT_EQ(ta::normalize_selected_text("Hello\r\nWorld  "), "Hello\nWorld");
  // A carriage return without a line feed stays where it is; just the pair is turned into a line
  // feed. The no-break space at the start is trimmed like an ordinary one.
  EXPECT_EQ(ta::normalize_selected_text("\u00A0 a\rb \n"), "a\rb");
  EXPECT_EQ(ta::normalize_selected_text(" \r\n "), "");
}

// ---- Placement ----

Monitor scaled(Monitor m, double scale) {
  // Works on its own copy, so the unscaled monitor can be used in other cases of the same table.
  m.scale = scale;
  return m;
}

TEST(Placement, TheMenuMovesBackFromTheRightAndBottomEdgesOfItsMonitor) {
  const Monitor main = make_monitor("A", {0, 0, 1920, 1080}, true);
  const Monitor left = make_monitor("B", {-1920, 0, 1920, 1080});
  const Monitor small = make_monitor("C", {1920, 0, 1280, 720});
  // The menu is 400 by 400 and a moved one keeps 8 px from the edge: 1920 - 400 - 8 = 1512 and
  // 1080 - 400 - 8 = 672. The margin is not part of the fit: at x = 1520 the menu ends exactly at
  // 1920 and stays. At scale 2 the menu measures 800 but the margin remains 8, so x becomes 1920 -
  // 800 - 8 = 1112. A point on no monitor is left alone, as there is no edge to keep to.
  const struct {
    const char* name;
    std::vector<Monitor> monitors;
    int32_t x, y;  // anchor + 8
    ta::Point expected;
  } cases[] = {
      {"room on both sides", {main}, 1008, 508, {1008, 508}},
      {"too near both edges", {main}, 1708, 908, {1512, 672}},
      {"exactly fitting at the right edge", {main}, 1520, 508, {1520, 508}},
      {"only the bottom too near", {main}, 1000, 900, {1000, 672}},
      {"a monitor left of the primary", {main, left}, -292, 108, {-408, 108}},
      {"the second monitor's edges count", {main, small}, 3000, 600, {2792, 312}},
      {"in the gap beside a smaller monitor", {main, small}, 2000, 900, {2000, 900}},
      {"no monitor list", {}, 1708, 908, {1708, 908}},
      {"a monitor at scale 2", {scaled(main, 2.0)}, 1300, 400, {1112, 272}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ta::place_menu(c.monitors, c.x, c.y), c.expected);
  }
}

TEST(Placement, TheIconSitsBesideTheAnchorInsideItsMonitor) {
  const Monitor main = make_monitor("A", {0, 0, 1920, 1080}, true);
  const Monitor left = make_monitor("B", {-1920, 0, 1920, 1080});
  // The icon goes 4 px right of the anchor and 13 px above it, and keeps 4 px from the edges. At x
  // = 1886 it would end at 1886 + 4 + 26 = 1916, which just fits; at 1887 it flips to 1887 - 4 -
  // 26 = 1857. Vertically it is pushed inside rather than flipped: 10 - 13 = -3 becomes 4. The 13
  // px do not grow with the size, so the 52 px icon also lands at y = 387.
  const struct {
    const char* name;
    std::vector<Monitor> monitors;
    int32_t ax, ay, size;
    ta::Point expected;
  } cases[] = {
      {"right of the anchor, a little above", {main}, 500, 400, 26, {504, 387}},
      {"near the right edge it goes left", {main}, 1887, 400, 26, {1857, 387}},
      {"one pixel further from the edge", {main}, 1886, 400, 26, {1890, 387}},
      {"near the top edge", {main}, 500, 10, 26, {504, 4}},
      {"near the bottom edge", {main}, 500, 1079, 26, {504, 1050}},
      {"on a monitor with a negative origin", {main, left}, -10, 500, 26, {-40, 487}},
      {"on no monitor", {main}, 3000, -50, 26, {3004, -63}},
      {"twice the size at scale 2", {main}, 1880, 400, 52, {1824, 387}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ta::place_icon(c.monitors, c.ax, c.ay, c.size), c.expected);
  }
}

// ---- The menu ----

TEST(MenuScripts, EveryValueIsAJsonLiteral) {
  const auto with_token = ta::menu_scripts("http://127.0.0.1:9/api/v1", "tok\"en", "He said \"hi\"\\ \u2028next",
                                           std::string("md\nline"), std::nullopt);
  // The order matters: the values are set before the last script starts the page's code, which
  // reads them. That call is guarded because the page may not have defined the function yet.
  // Quotes and backslashes are escaped so a selection cannot end its literal early, and U+2028
  // because older JavaScript treats it as a line end inside a string.
  const std::array<std::string, 6> expected = {
      "window.__API_URL__=\"http://127.0.0.1:9/api/v1\";",
      "window.__ACCESS_TOKEN__=\"tok\\\"en\";",
      "window.__selectedText=\"He said \\\"hi\\\"\\\\ \\u2028next\";",
      "window.__selectedTextMarkdown=\"md\\nline\";",
      "window.__selectedTextHtml=null;",
      "if(window.__initTextAssistant)window.__initTextAssistant();",
  };
  EXPECT_EQ(with_token, expected);

  const auto no_token = ta::menu_scripts("b", "", "é</script>", std::nullopt, std::string("<p>x</p>"));
  // A missing token is an empty string, whereas missing Markdown or HTML is null, so the page can
  // tell "none" from "empty" for those two.
  EXPECT_EQ(no_token[1], "window.__ACCESS_TOKEN__=\"\";");
  // Non-ASCII letters go in unchanged.
  EXPECT_EQ(no_token[2], "window.__selectedText=\"é</script>\";");
  EXPECT_EQ(no_token[3], "window.__selectedTextMarkdown=null;");
  // Only the start is compared, which leaves open how the markup itself is escaped.
  EXPECT_EQ(no_token[4].rfind("window.__selectedTextHtml=\"", 0), 0u);
}

// An assistant on fakes, with the program's windows on a fake shell.
struct Rig {
  vx::shell::FakeApp app;
  // Shared by the runtime and the primary selection, so one advance moves both. It must stay
  // declared before them, because their initialisers read it.
  std::shared_ptr<vx::ManualClock> clock = std::make_shared<vx::ManualClock>();
  vx::ManualRuntime runtime{clock};
  std::shared_ptr<vx::platform::input::FakeInput> input = std::make_shared<vx::platform::input::FakeInput>();
  std::shared_ptr<vx::platform::foreground::FakeForeground> foreground =
      std::make_shared<vx::platform::foreground::FakeForeground>();
  std::shared_ptr<vx::platform::clipboard::FakeClipboard> clipboard =
      std::make_shared<vx::platform::clipboard::FakeClipboard>();
  std::shared_ptr<vx::platform::clipboard::FakePrimarySelection> primary =
      std::make_shared<vx::platform::clipboard::FakePrimarySelection>(clock);
  std::shared_ptr<vx::platform::screen::FakeScreen> screen = std::make_shared<vx::platform::screen::FakeScreen>();
  // Bodies handed to start_thread are kept here and not run. A started monitor therefore does not
  // poll by itself, and a test can count how many were asked for.
  std::vector<std::function<void()>> threads;
  std::vector<std::string> terminals;
  std::shared_ptr<ta::TextAssistant> assistant;

  Rig() {
    ta::TextAssistantServices s;
    s.runtime = &runtime;
    s.clock = clock;
    s.input = input;
    s.foreground = foreground;
    s.clipboard = clipboard;
    // The same fake serves for writing and reading, so what the assistant writes is what it later
    // reads back.
    s.clipboard_reader = clipboard;
    s.primary = primary;
    s.screen = screen;
    s.access_token = [](vx::shell::App&) -> vx::Result<std::string> { return std::string("access-1"); };
    s.api_base = "http://127.0.0.1:9/api/v1";
    s.start_thread = [this](std::function<void()> body) {
      threads.push_back(std::move(body));
      return true;
    };
    // Window 66 stands for a terminal; the other ids used in the tests count as ordinary
    // applications.
    s.is_terminal = [this](vx::platform::foreground::WindowId w) { return w == 66; };
    assistant = std::make_shared<ta::TextAssistant>(std::move(s));
    app.manage(assistant);
  }
  std::shared_ptr<vx::shell::FakeWindow> window(std::string_view label) { return app.fake_window(label); }
  // Stores a selection as a mouse capture would, with select_all false, so the menu tests need
  // neither a pointer nor a monitor.
  void select(std::string text, int32_t x = 0, int32_t y = 0) {
    ta::store_selection(*assistant, std::move(text), x, y, false, {});
  }
};

// Drops the script runs from the recorded operations, so a test can compare moves, sizes and
// visibility without listing the scripts.
std::vector<std::string> operations_except_scripts(const vx::shell::FakeWindow& w) {
  std::vector<std::string> out;
  for (auto& op : w.operations()) {
    if (op.rfind("eval", 0) != 0) out.push_back(op);
  }
  return out;
}

TEST(MenuDisplay, ShowsTheStoredSelectionBesideItsAnchorAndRecordsTheMenu) {
  Rig rig;
  rig.screen->set_monitors({make_monitor("A", {0, 0, 1920, 1080}, true)});
  ta::precreate_windows(rig.app, *rig.assistant);
  // The menu is wanted 8 px from the anchor, at (1708, 908). That is too near both edges of a 1920
  // by 1080 monitor, so it ends up at (1512, 672).
  rig.select("  Hello\r\nWorld  ", 1700, 900);
  ta::expand_to_menu(rig.app, *rig.assistant);

  auto menu = rig.window(ta::kMenuWindow);
  ASSERT_TRUE(menu);
  const auto scripts = menu->scripts();
  ASSERT_EQ(scripts.size(), 6u);
  EXPECT_EQ(scripts[1], "window.__ACCESS_TOKEN__=\"access-1\";");
  // The page gets the selection untouched here, with its spaces and CR LF. The Markdown value
  // below is the normalised text, as no other Markdown was captured.
  EXPECT_EQ(scripts[2], "window.__selectedText=\"  Hello\\r\\nWorld  \";");
  EXPECT_EQ(scripts[3], "window.__selectedTextMarkdown=\"Hello\\nWorld\";");
  // The position is set before the window is shown, so the menu does not appear at its old place
  // first.
  EXPECT_EQ(operations_except_scripts(*menu),
            (std::vector<std::string>{"set_position 1512,672", "show", "set_always_on_top true"}));
  EXPECT_EQ(rig.assistant->menu_bounds.get(), (ta::WindowRect{1512, 672, 400, 400}));
  EXPECT_FALSE(rig.assistant->icon_bounds.get());
}

TEST(MenuDisplay, ABlankSelectionOnlyHidesTheIcon) {
  Rig rig;
  ta::precreate_windows(rig.app, *rig.assistant);
  // Recorded by hand, as if the icon were on screen, so that the test can see the record cleared.
  rig.assistant->icon_bounds.set(ta::WindowRect{1, 2, 26, 26});
  rig.select(" \t\r\n ");
  ta::expand_to_menu(rig.app, *rig.assistant);
  EXPECT_TRUE(rig.window(ta::kMenuWindow)->scripts().empty());
  EXPECT_FALSE(rig.assistant->menu_bounds.get());
  EXPECT_FALSE(rig.assistant->icon_bounds.get());
  // A selection of white space leaves nothing to work on: the icon goes away, and the menu
  // receives no scripts and no bounds.
  EXPECT_EQ(rig.window(ta::kIconWindow)->operations(), std::vector<std::string>{"hide"});
}

// ---- Windows and their bookkeeping ----

TEST(AssistantWindows, AreBuiltHiddenUnfocusableAndOnlyWhenMissing) {
  Rig rig;
  // An icon window with another address already exists. Its address must survive, which shows that
  // building skips a label already in use.
  ASSERT_TRUE(rig.app.create_window({.label = std::string(ta::kIconWindow), .url = "/other"}));
  ta::precreate_windows(rig.app, *rig.assistant);
  EXPECT_EQ(rig.window(ta::kIconWindow)->options().url, "/other");
  auto menu = rig.window(ta::kMenuWindow);
  ASSERT_TRUE(menu);
  const auto& o = menu->options();
  EXPECT_EQ(o.url, "/text-assistant/menu.html");
  EXPECT_EQ(o.title, "Vexamora Assistant");
  EXPECT_EQ(o.size, (vx::shell::LogicalSize{400, 400}));
  // Joined with OR, so a single option that is on fails the check. Not taking the focus matters
  // most: a focused menu would draw the keyboard away from the application that holds the
  // selection.
  EXPECT_FALSE(o.visible || o.focused || o.focusable || o.decorations || o.resizable || o.minimizable ||
               o.maximizable || o.closable);
  EXPECT_TRUE(o.transparent && o.always_on_top && o.skip_taskbar && o.utility && o.shadow);

  // A second application without windows, since the icon in the first was made by the test and
  // says nothing about the assistant's own options.
  vx::shell::FakeApp other;
  ta::precreate_windows(other, *rig.assistant);
  const auto& icon = other.fake_window(ta::kIconWindow)->options();
  EXPECT_EQ(icon.url, "/text-assistant/icon.html");
  // Equal smallest and largest sizes pin the icon at 26 by 26.
  EXPECT_EQ(icon.min_size, (vx::shell::LogicalSize{26, 26}));
  EXPECT_EQ(icon.max_size, (vx::shell::LogicalSize{26, 26}));
  EXPECT_FALSE(icon.shadow || icon.focusable);
}

TEST(AssistantWindows, HidingRecordsTheWindowsHiddenEvenWithoutThem) {
  Rig rig;
  // No windows exist in this test, just their records. They must be cleared all the same, or later
  // presses near these rectangles would count as presses on the icon or the menu.
  rig.assistant->icon_bounds.set(ta::WindowRect{1, 2, 26, 26});
  rig.assistant->menu_bounds.set(ta::WindowRect{3, 4, 400, 400});
  rig.assistant->menu_dragging = true;
  ta::hide_windows(rig.app, *rig.assistant);
  EXPECT_FALSE(rig.assistant->icon_bounds.get());
  EXPECT_FALSE(rig.assistant->menu_bounds.get());
  EXPECT_FALSE(rig.assistant->menu_dragging);
}

TEST(AssistantWindows, TheMenuDragAndItsBounds) {
  Rig rig;
  auto missing = ta::drag_menu(rig.app, *rig.assistant);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "menu window not found");
  // A missing window fails before the drag is marked, so the tracker does not go on believing in a
  // drag that cannot happen.
  EXPECT_FALSE(rig.assistant->menu_dragging);

  ta::precreate_windows(rig.app, *rig.assistant);
  auto menu = rig.window(ta::kMenuWindow);
  (void)menu->set_position({70, 80});
  // The fake refuses the next drag, which shows what is recorded before the window system is
  // asked.
  menu->fail_next("start_dragging", "no pointer to drag with");
  auto refused = ta::drag_menu(rig.app, *rig.assistant);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "no pointer to drag with");
  // The mark and the bounds are set ahead of the attempt and stay after its failure. A poll during
  // the drag thus already finds them.
  EXPECT_TRUE(rig.assistant->menu_dragging);
  EXPECT_EQ(rig.assistant->menu_bounds.get(), (ta::WindowRect{70, 80, 400, 400}));

  // The window was moved and hidden by other means: a refresh keeps the last rectangle.
  (void)menu->set_position({90, 95});
  ta::refresh_menu_bounds(rig.app, *rig.assistant);
  EXPECT_EQ(rig.assistant->menu_bounds.get(), (ta::WindowRect{70, 80, 400, 400}));
  (void)menu->show();
  // The window is visible now, so its real position (90, 95) replaces the recorded one.
  ta::refresh_menu_bounds(rig.app, *rig.assistant);
  EXPECT_EQ(rig.assistant->menu_bounds.get(), (ta::WindowRect{90, 95, 400, 400}));
}

TEST(AssistantWindows, StartWaits700MsThenBuildsTheWindowsAndOneMonitor) {
  Rig rig;
  ta::start_text_assistant(rig.app, rig.assistant);
  // The second call must not add another monitor; the single thread counted below proves it.
  ta::start_text_assistant(rig.app, rig.assistant);
  // Lets the start task reach its wait, so that the advances below are counted from there.
  rig.runtime.run_until_idle();
  EXPECT_FALSE(rig.app.get_window(ta::kMenuWindow));
  // 699 ms is one short of the delay, and the following 1 ms completes the 700.
  rig.clock->advance(699ms);
  rig.runtime.run_until_idle();
  EXPECT_FALSE(rig.app.get_window(ta::kIconWindow));
  rig.clock->advance(1ms);
  rig.runtime.run_until_idle();
  EXPECT_TRUE(rig.app.get_window(ta::kIconWindow));
  EXPECT_TRUE(rig.app.get_window(ta::kMenuWindow));
  EXPECT_EQ(rig.threads.size(), 1u);
  // The window-event hook reaches the assistant.
  auto hook = rig.app.state<vx::lib::MenuBoundsHook>();
  ASSERT_TRUE(hook);
  // The hook passes a position alone; the size is filled in as the menu's 400 by 400.
  hook->set_menu_bounds(-5, 6);
  EXPECT_EQ(rig.assistant->menu_bounds.get(), (ta::WindowRect{-5, 6, 400, 400}));
}

// ---- The monitor ----

TEST(SelectionMonitor, ADragShowsTheIconForTheFreshSelectionWithoutAnyKeys) {
  Rig rig;
  rig.screen->set_monitors({make_monitor("A", {0, 0, 1920, 1080}, true)});
  ta::precreate_windows(rig.app, *rig.assistant);
  rig.foreground->add_window(40, 400);
  rig.foreground->set_active(40);
  ta::SelectionMonitor monitor(rig.app, rig.assistant);
  // A poll with the button up comes first: it gives the tracker the owner count from before the
  // press, which becomes the baseline.
  monitor.cycle();
  rig.input->set_pointer(vx::platform::input::Pointer{300, 300, true});
  monitor.cycle();
  // Selected before the release is polled, so the capture finds a new owner at once and does not
  // wait on the manual clock, which nothing advances here.
  rig.primary->select(40, "we ship today");
  rig.input->set_pointer(vx::platform::input::Pointer{380, 310, false});
  monitor.cycle();
  // The monitor posts its window work to the event loop; until it is pumped, the icon has not been
  // touched.
  rig.app.pump();

  // The text came from the primary selection alone: no copy keys were sent and the clipboard was
  // not written.
  EXPECT_TRUE(rig.input->sent().empty());
  EXPECT_TRUE(rig.clipboard->writes().empty());
  auto icon = rig.window(ta::kIconWindow);
  // The release at (380, 310) puts the icon at 380 + 4 = 384 and 310 - 13 = 297.
  EXPECT_EQ(operations_except_scripts(*icon),
            (std::vector<std::string>{"set_size 26x26", "set_position 384,297", "show", "set_always_on_top true"}));
  EXPECT_EQ(rig.assistant->icon_bounds.get(), (ta::WindowRect{384, 297, 26, 26}));
  auto record = rig.assistant->selection.get();
  EXPECT_EQ(record.selected_text, "we ship today");
  EXPECT_EQ(record.target_window, 40u);
  EXPECT_EQ(record.anchor_x, 380);
  EXPECT_FALSE(record.select_all);

  // A click elsewhere hides the icon.
  rig.input->set_pointer(vx::platform::input::Pointer{600, 600, true});
  monitor.cycle();
  rig.input->set_pointer(vx::platform::input::Pointer{600, 600, false});
  monitor.cycle();
  rig.app.pump();
  EXPECT_FALSE(rig.assistant->icon_bounds.get());
}

// The program takes its windows down once the runtime has stopped: the monitor must have ended by
// then, or its next poll posts to a shell that is gone.
TEST(SelectionMonitor, EndsWhenItsRuntimeStops) {
  // Real threads and real time, because the question is whether stopping the pool ends a monitor
  // that is running.
  vx::PoolRuntime pool;
  vx::shell::FakeApp app;
  std::atomic<int> polls{0};
  ta::TextAssistantServices s;
  s.runtime = &pool;
  s.input = std::make_shared<vx::platform::input::FakeInput>();
  // The loop runs as a blocking task of the pool, so the stop below has to wait for it and fails
  // if it does not end.
  s.start_thread = [&pool](std::function<void()> body) {
    pool.spawn_blocking(std::move(body));
    return true;
  };
  // Counts the pauses between polls, then sleeps through the pool, whose stop can cut the pause
  // short.
  s.monitor_sleep = [&](vx::Clock::duration d) {
    ++polls;
    pool.sleep(d);
  };
  auto assistant = std::make_shared<ta::TextAssistant>(std::move(s));
  ta::spawn_selection_monitor(app, assistant);
  // Waits up to 5 s, in steps of 10 ms, for a third pause. By then the loop has gone round more
  // than once and is not just starting.
  for (int i = 0; i < 500 && polls.load() <= 2; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_GT(polls.load(), 2) << "the monitor did not start";

  // The bound only keeps a broken build from hanging.
  EXPECT_TRUE(pool.stop(5s)) << "the monitor still ran after the stop";
}

// Resting while a reading could still change loses the gesture: a held button's release, a held
// Control's Ctrl+A, or the moves of a shown menu.
TEST(SelectionMonitor, RestsOnlyWhileNothingIsHeldShownOrHappening) {
  Rig rig;
  auto watch = std::make_shared<vx::platform::input::FakeActivityWatch>();
  // Set before the monitor is built. Resting depends on being told of activity, so the monitor
  // needs a watch to rest on.
  rig.assistant->services.activity = watch;
  ta::SelectionMonitor monitor(rig.app, rig.assistant);
  EXPECT_FALSE(monitor.may_rest()) << "before the first poll";
  monitor.cycle();
  EXPECT_TRUE(monitor.may_rest());
  // The announcement alone, without a poll, must forbid a rest: otherwise an event between the
  // poll and the rest would be slept through.
  watch->announce();
  EXPECT_FALSE(monitor.may_rest()) << "something happened since the poll";
  monitor.cycle();
  EXPECT_TRUE(monitor.may_rest());

  const struct {
    const char* name;
    vx::platform::input::Pointer pointer;
    KeySet keys;
    bool menu;
  } held[] = {
      {"the button held", {300, 300, true}, {}, false},
      {"Control held", {}, {Key::left_control}, false},
      {"the menu shown", {}, {}, true},
  };
  // The cases share one monitor, so each has to let go and reach the resting state again before
  // the next one starts.
  for (const auto& c : held) {
    SCOPED_TRACE(c.name);
    rig.input->set_pointer(c.pointer);
    rig.input->set_keys(c.keys);
    if (c.menu) rig.assistant->menu_bounds.set(ta::WindowRect{0, 0, 400, 400});
    // Three polls in a row, because the first one sees a change and would refuse a rest for that
    // reason alone. The later ones see the same reading and must refuse because something is still
    // held or shown.
    for (int i = 0; i < 3; ++i) {
      monitor.cycle();
      EXPECT_FALSE(monitor.may_rest()) << "poll " << i << ", with no activity announced";
    }
    // Let go where it was held: a click, which reads no selection.
    rig.input->set_pointer(vx::platform::input::Pointer{c.pointer.x, c.pointer.y, false});
    rig.input->set_keys({});
    rig.assistant->menu_bounds.set(std::nullopt);
    monitor.cycle();
    rig.app.pump();
    EXPECT_TRUE(monitor.may_rest()) << "once it is let go";
  }
}

// A wake-up is polled at once and once more; a rest, like a pause, ends when the runtime stops.
TEST(SelectionMonitor, AWakeUpIsPolledTwiceAndARestEndsWithTheRuntime) {
  // The monitor loop runs for real here, unlike in the test above, which steps it by hand.
  vx::PoolRuntime pool;
  vx::shell::FakeApp app;
  auto input = std::make_shared<vx::platform::input::FakeInput>();
  auto watch = std::make_shared<vx::platform::input::FakeActivityWatch>();
  ta::TextAssistantServices s;
  s.runtime = &pool;
  s.input = input;
  s.activity = watch;
  s.start_thread = [&pool](std::function<void()> body) {
    pool.spawn_blocking(std::move(body));
    return true;
  };
  auto assistant = std::make_shared<ta::TextAssistant>(std::move(s));
  ta::spawn_selection_monitor(app, assistant);
  // The bounds only keep a broken build from hanging.
  auto rested = [&](int times) {
    // Polls for up to 5 s, 1000 times 5 ms, and gives up with false instead of blocking the test.
    for (int i = 0; i < 1000 && watch->waits() < times; ++i) std::this_thread::sleep_for(5ms);
    return watch->waits() >= times;
  };
  ASSERT_TRUE(rested(1)) << "the monitor never rested";
  // Read while the monitor rests, so the count stands still and the difference below belongs to
  // the wake-up alone.
  const int polls = input->key_reads();
  watch->announce();
  ASSERT_TRUE(rested(2)) << "the monitor did not rest again after the wake-up";
  // Exactly two: fewer would miss a change that shows up just after the wake-up, and more would
  // mean that the monitor keeps polling with nothing to see.
  EXPECT_EQ(input->key_reads() - polls, 2);
  EXPECT_TRUE(pool.stop(5s)) << "the resting monitor still ran after the stop";
}

TEST(SelectionMonitor, CtrlATakesTheActiveApplicationsSelectionButNotTheProgramsOwnKeys) {
  const KeySet ctrl_a{Key::left_control, Key::a};
  const struct {
    const char* name;
    bool sent_by_program;
    bool owner_active;  // the selection is held by the active window's process
    bool shown;
  } cases[] = {
      {"the user's Ctrl+A on a field already all selected", false, true, true},
      {"the replace engine's Ctrl+A", true, true, false},
      {"a selection held by another application", false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    ta::precreate_windows(rig.app, *rig.assistant);
    // The second number is the process that owns the window. A selection is accepted by process,
    // so the two windows need different ones.
    rig.foreground->add_window(40, 400);
    rig.foreground->add_window(50, 500);
    rig.foreground->set_active(40);
    // Selected before the keys: Ctrl+A announces no new owner.
    rig.primary->select(c.owner_active ? 40 : 50, "all of it");
    ta::SelectionMonitor monitor(rig.app, rig.assistant);
    // One poll without keys, so the Ctrl+A that follows is seen as newly pressed.
    monitor.cycle();
    rig.input->set_keys(ctrl_a);
    if (c.sent_by_program) {
      // The keys the engine sends pass the assistant's gate, as its Ctrl+A does while the monitor looks.
      rig.input->on_sequence([&](const std::string&) { monitor.cycle(); });
      (void)rig.assistant->services.input->send_ctrl_chord('a');
    } else {
      monitor.cycle();
    }
    rig.input->set_keys({});
    // A capture that finds no new owner waits for one on the clock first: the test moves it on.
    std::atomic<bool> done{false};
    // The poll that sees the release may wait on the manual clock, so it runs on its own thread
    // while this one advances the time.
    std::thread poll([&] {
      monitor.cycle();
      done = true;
    });
    while (!done) {
      // Advances just when somebody waits. The case that captures nothing has no waiter, and its
      // loop ends through done.
      if (rig.clock->waiters() > 0) rig.clock->advance(120ms);
      std::this_thread::yield();
    }
    poll.join();
    rig.app.pump();
    EXPECT_EQ(rig.assistant->icon_bounds.get().has_value(), c.shown);
    if (c.shown) EXPECT_TRUE(rig.assistant->selection.get().select_all);
  }
}

// ---- The hotkey capture ----

TEST(HotkeyCapture, WaitsForTheKeysThenProbesTheClipboardAndPutsItBack) {
  const KeySet alt{Key::left_alt};
  const struct {
    const char* name;
    std::vector<KeySet> keys;  // readings before the keys are up
    int pauses;
  } waits[] = {
      {"nothing held", {}, 0},
      {"Alt held for two seconds", std::vector<KeySet>(200, alt), 47},
      {"S let go after three looks", {KeySet{Key::s}, KeySet{Key::s}, KeySet{Key::s}}, 3},
  };
  for (const auto& w : waits) {
    SCOPED_TRACE(w.name);
    Rig rig;
    rig.foreground->add_window(40, 400);
    rig.foreground->set_active(40);
    rig.input->queue_keys(w.keys);
    // An image rather than text, so putting the clipboard back has to restore its formats and not
    // just a string.
    rig.clipboard->hold({{{"image/png", "image/png", {1, 2, 3}}}});
    // Plays the application: it answers the Ctrl+C by putting its selection on the clipboard.
    rig.input->on_sequence([&](const std::string&) { (void)rig.clipboard->set_text("copied words"); });
    const auto before = rig.clock->now();
    std::optional<ta::Captured> captured = ta::capture_selection(*rig.assistant);
    ASSERT_TRUE(captured);
    EXPECT_EQ(captured->text, "copied words");
    // After the pauses for the keys come 120 ms for the copy to arrive, so the case with three
    // pauses takes 45 + 120 = 165 ms.
    EXPECT_EQ(rig.clock->now() - before, w.pauses * 15ms + 120ms);
    EXPECT_EQ(rig.input->sent(), std::vector<std::string>{"ctrl+c"});
    // The image the user had is back, not the marker nor the copy.
    EXPECT_EQ(rig.clipboard->contents(),
              (vx::platform::clipboard::ClipContent{vx::platform::clipboard::Snapshot{{{"image/png", "image/png", {1, 2, 3}}}}}));
  }
}

TEST(HotkeyCapture, TakesTheActiveWindowsPrimaryAndNeverCopiesInATerminal) {
  // Windows 40 and 41 belong to the same process, so a primary selection held by 41 counts as the
  // active application's and no copy is needed. Window 50 belongs to another, so its words are
  // passed over and the copy is tried. In a terminal Ctrl+C would interrupt the running program,
  // so the capture ends without text there.
  const struct {
    const char* name;
    uint32_t active;
    std::optional<uint32_t> primary_owner;
    bool app_copies;
    std::optional<std::string> expected;
    bool ctrl_c;
  } cases[] = {
      {"PRIMARY of the active application", 40, 41, false, "primary words", false},
      {"PRIMARY of another application", 40, 50, true, "copied words", true},
      {"nothing copied: the marker stays unseen", 40, std::nullopt, false, std::nullopt, true},
      {"a terminal gets no Ctrl+C", 66, std::nullopt, true, std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    rig.foreground->add_window(40, 400);
    rig.foreground->add_window(41, 400);
    rig.foreground->add_window(50, 500);
    rig.foreground->add_window(66, 600);
    rig.foreground->set_active(c.active);
    if (c.primary_owner) rig.primary->select(*c.primary_owner, "primary words");
    (void)rig.clipboard->set_text("kept text");
    if (c.app_copies) rig.input->on_sequence([&](const std::string&) { (void)rig.clipboard->set_text("copied words"); });
    auto captured = ta::capture_selection(*rig.assistant);
    // When the application does not copy, the clipboard still holds the probe's marker. That must
    // come out as no text, and not as a selection.
    EXPECT_EQ(captured ? std::optional(captured->text) : std::nullopt, c.expected);
    EXPECT_EQ(!rig.input->sent().empty(), c.ctrl_c);
    auto now = rig.clipboard->read_text();
    // The user's text is back in each case, whether or not a copy was tried.
    EXPECT_EQ(now, "kept text");
  }
}

TEST(HotkeyTrigger, OpensTheMenuBesideTheCursorForACapturedText) {
  Rig rig;
  rig.screen->set_monitors({make_monitor("A", {0, 0, 1920, 1080}, true)});
  rig.foreground->add_window(40, 400);
  rig.foreground->set_active(40);
  // The pointer gives the anchor: 8 px further is (1708, 908), which placement moves back to
  // (1512, 672).
  rig.input->set_pointer(vx::platform::input::Pointer{1700, 900, false});
  rig.primary->select(40, "Hello\r\nWorld  ");
  rig.assistant->icon_bounds.set(ta::WindowRect{1, 2, 26, 26});
  // Runs as a task of the runtime, which is where the trigger may wait; run_until_idle() then
  // carries it through to the menu.
  rig.runtime.spawn([&] { ta::trigger_text_assistant(rig.app, rig.assistant); });
  rig.runtime.run_until_idle();
  EXPECT_EQ(rig.assistant->menu_bounds.get(), (ta::WindowRect{1512, 672, 400, 400}));
  EXPECT_FALSE(rig.assistant->icon_bounds.get());
  auto record = rig.assistant->selection.get();
  EXPECT_EQ(record.selected_text, "Hello\r\nWorld  ");
  // The raw text is kept beside the normalised one, which has LF line ends and no trailing spaces.
  EXPECT_EQ(record.selected_text_markdown, "Hello\nWorld");
  EXPECT_EQ(record.anchor_x, 1700);

  // A blank selection changes nothing.
  rig.primary->select(40, " \n ");
  rig.runtime.spawn([&] { ta::trigger_text_assistant(rig.app, rig.assistant); });
  rig.runtime.run_until_idle();
  // The record still holds the earlier text, so an empty trigger does not wipe a selection that an
  // open menu is working on.
  EXPECT_EQ(rig.assistant->selection.get().selected_text, "Hello\r\nWorld  ");
}

// ---- Copy ----

TEST(CopyResult, WritesHtmlWithItsTextOnlyWhenTheHtmlIsNotBlank) {
  using vx::platform::clipboard::ClipContent;
  using vx::platform::clipboard::ClipHtml;
  // HTML that is just white space counts as none, and plain text is written. Empty text beside
  // real HTML is kept as its empty alternative. If the HTML write is refused, the text is written
  // by itself, so the user still gets something to paste.
  const struct {
    const char* name;
    std::string text;
    std::optional<std::string> html;
    bool html_write_fails;
    ClipContent expected;
  } cases[] = {
      {"no HTML", "plain", std::nullopt, false, std::string("plain")},
      {"blank HTML", "plain", " \n\t ", false, std::string("plain")},
      {"HTML and empty text", "", "<b>x</b>", false, ClipHtml{"<b>x</b>", ""}},
      {"HTML and text", "x", "<b>x</b>", false, ClipHtml{"<b>x</b>", "x"}},
      {"a refused HTML write", "x", "<b>x</b>", true, std::string("x")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    vx::platform::clipboard::FakeClipboard clipboard;
    // Fails a single write: the HTML attempt uses it up and the plain text after it succeeds.
    if (c.html_write_fails) clipboard.fail_next("busy");
    ta::put_result_on_clipboard(&clipboard, c.text, c.html);
    EXPECT_EQ(clipboard.contents(), c.expected);
  }
}

TEST(CopyResult, HidesBothWindowsAndAnswersNullAlsoWhenTheClipboardIsBusy) {
  Rig rig;
  ta::precreate_windows(rig.app, *rig.assistant);
  rig.assistant->icon_bounds.set(ta::WindowRect{1, 2, 26, 26});
  rig.assistant->menu_bounds.set(ta::WindowRect{3, 4, 400, 400});
  // Two failures are queued, one for the HTML write and one for the plain text that follows it, so
  // that nothing reaches the clipboard.
  rig.clipboard->fail_next("busy");
  rig.clipboard->fail_next("busy");
  // Starts as an error, so a task that did not run cannot pass for a successful answer.
  vx::lib::CommandResult answer = vx::Err{std::string("not run")};
  rig.runtime.spawn([&] { answer = ta::copy_result(rig.app, rig.assistant, "t", std::string("<i>t</i>")); });
  rig.runtime.run_until_idle();
  ASSERT_TRUE(answer);
  // A busy clipboard is not reported to the caller: the answer is null as after a successful copy,
  // and the windows are hidden too.
  EXPECT_TRUE(answer->is_null());
  EXPECT_FALSE(rig.assistant->icon_bounds.get());
  EXPECT_FALSE(rig.assistant->menu_bounds.get());
  EXPECT_FALSE(rig.clipboard->contents());
}

}  // namespace
