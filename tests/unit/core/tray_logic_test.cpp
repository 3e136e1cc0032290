/*
 * Drives the tray logic against a fake app, a fake tray and a runtime whose clock moves when a
 * test advances it. Tests build a Harness, and most then send the Ready event, which builds the
 * tray from the harness's services and, on failure, leaves a retry timer on the runtime. From
 * there they act through icon clicks, menu selections or page commands, and check the recorded
 * window operations, emitted events and log lines. The logger is shared by the whole process, so
 * each harness installs its own capturing sink and resets the logger when it goes.
 */
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "lib/commands.hpp"
#include "lib/dispatcher.hpp"
#include "platform/tray/fake_tray.hpp"
#include "shell/fake_app.hpp"
#include "support/log.hpp"
#include "tray/product_icon.hpp"
#include "tray/tray.hpp"

namespace {

using vx::json::Value;
using vx::log::Level;
using vx::platform::tray::ButtonState;
using vx::platform::tray::FakeTray;
using vx::platform::tray::IconEvent;
using vx::platform::tray::MenuItem;
using vx::platform::tray::MouseButton;
using vx::tray::kLogTarget;
using vx::tray::RunEvent;

// The text of the failed build follows this prefix directly, so the trailing space is part of the
// expected message.
constexpr const char* kUnavailable = "System tray unavailable, continuing without it: ";

// Holds the fakes and the services under test. The sleep and report callbacks capture this, so a
// harness has to stay where it was constructed: in a copy they would still write to the first
// object's vectors.
struct Harness {
  vx::shell::FakeApp app;
  vx::ManualRuntime runtime;
  std::shared_ptr<FakeTray> tray = std::make_shared<FakeTray>();
  std::shared_ptr<vx::log::CapturingSink> logs = std::make_shared<vx::log::CapturingSink>();
  std::vector<std::chrono::milliseconds> sleeps;
  std::vector<std::string> reports;
  vx::tray::TrayServices services;

  // The default arguments carry no --minimized, so a plain harness keeps main untouched on Ready
  // and main_ops() starts empty.
  explicit Harness(std::vector<std::string> args = {"/usr/bin/vexamora"}) {
    // Makes the constructing thread the event-loop thread, which is why advance() can run a retry
    // to its end without pumping the app.
    app.become_main_thread();
    EXPECT_TRUE(app.create_window(vx::shell::WindowOptions{.label = "main"}).ok());
    // Drops whatever logger is in place before the sink goes in, so that logs holds the records of
    // this harness alone.
    vx::log::reset_logger_for_tests();
    vx::log::install_logger(logs);
    services = vx::tray::TrayServices::defaults(tray, std::move(args), &runtime);
    // Notes the requested wait and returns at once. Tests stay fast, and an empty list proves that
    // nothing blocked the event loop.
    services.sleep = [this](std::chrono::milliseconds d) { sleeps.push_back(d); };
    services.report_message = [this](const std::string& m) { reports.push_back(m); };
  }
  ~Harness() { vx::log::reset_logger_for_tests(); }

  void ready() { vx::tray::handle_run_event(app, services, RunEvent::Ready); }
  // Moves time on and runs what fell due (the event-loop thread is this one).
  void advance(std::chrono::milliseconds d) {
    // The clock moves first: a timer that falls due exactly at the new time then runs in the same
    // call.
    runtime.manual_clock().advance(d);
    runtime.run_until_idle();
  }
  std::shared_ptr<vx::shell::FakeWindow> main() { return app.fake_window("main"); }
  // Dereferences the window unchecked, so main must still exist when this is called.
  std::vector<std::string> main_ops() { return main()->operations(); }

  // Log lines of the tray's target, as "LEVEL message".
  std::vector<std::string> tray_logs() const {
    std::vector<std::string> out;
    for (const auto& r : logs->records()) {
      if (r.target == kLogTarget) out.push_back(std::string(vx::log::level_name(r.level)) + " " + r.message);
    }
    return out;
  }

  // Calls the command as the page would and answers the reply as compact JSON or the failure text.
  std::string command(const std::string& name, std::string_view args) {
    // A new dispatcher serves each call. What has to last between calls, such as the logging item,
    // lives in the app's state and not here.
    vx::lib::Dispatcher dispatcher(app, runtime);
    vx::lib::register_commands(dispatcher);
    // The runtime is not run in this helper, so it suits commands that answer inside handle(). If
    // no answer comes by then, this marker is what the test sees.
    std::string out = "<no reply>";
    auto parsed = vx::json::parse(args);
    EXPECT_TRUE(parsed.ok());
    dispatcher.handle(vx::shell::Call{name, *parsed, "main", [&](vx::shell::Reply r) {
                                        if (auto* j = std::get_if<vx::shell::JsonReply>(&r))
                                          out = vx::json::write_compact(j->value);
                                        else if (auto* f = std::get_if<vx::shell::FailureReply>(&r))
                                          out = "failure: " + f->message;
                                      }});
    return out;
  }
};

// Builds the same "LEVEL message" form as tray_logs(), so the two can be compared as whole
// strings.
std::string level_line(Level level, const std::string& message) {
  return std::string(vx::log::level_name(level)) + " " + message;
}

TEST(TrayBuild, PublishesTheIconWithTooltipAndTheMenuInDisplayOrder) {
  Harness h;
  h.ready();

  auto built = h.tray->built();
  ASSERT_TRUE(built);
  EXPECT_EQ(built->id, "vexamora-tray");
  EXPECT_EQ(built->tooltip, "Vexamora");
  // The left click has to stay free of the menu, because its release is what restores main in the
  // IconClick tests.
  EXPECT_FALSE(built->menu_on_left_click);
  ASSERT_TRUE(built->icon);
  EXPECT_EQ(built->icon->rgba, vx::tray::product_icon().rgba);

  struct Entry {
    MenuItem::Kind kind;
    std::string id, text;
  };
  const std::vector<Entry> want = {
      {MenuItem::Kind::Item, "show_hide", "Show / Hide Vexamora"},
      {MenuItem::Kind::Separator, "", ""},
      {MenuItem::Kind::Item, "area_screenshot", "Area Screenshot (Alt+Q)"},
      {MenuItem::Kind::Item, "full_screenshot", "Full Screenshot (Alt+A)"},
      {MenuItem::Kind::Separator, "", ""},
      {MenuItem::Kind::Item, "toggle_logging", "Start Logging"},
      {MenuItem::Kind::Separator, "", ""},
      {MenuItem::Kind::Item, "quit", "Quit Vexamora"},
  };
  // Fatal on purpose: the loop indexes the built menu by the expected size and would read past the
  // end of a shorter one.
  ASSERT_EQ(built->menu.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(built->menu[i].kind, want[i].kind) << i;
    EXPECT_EQ(built->menu[i].id, want[i].id) << i;
    EXPECT_EQ(built->menu[i].text, want[i].text) << i;
    EXPECT_TRUE(built->menu[i].enabled) << i;
  }
  // Compares the complete list, so a second or unexpected line from the tray's target fails the
  // test as well.
  EXPECT_EQ(h.tray_logs(), std::vector<std::string>{level_line(Level::Info, "✅ System tray icon created")});
  EXPECT_TRUE(vx::tray::tray_exists(h.app));
  EXPECT_TRUE(h.main_ops().empty()) << "no --minimized: main is left alone";
}

TEST(TrayBuild, ProductIconIsAnOpaqueMarkWithTransparentCornersAtEverySize) {
  for (uint32_t size : {32u, 64u, 128u, 256u}) {
    SCOPED_TRACE(size);
    // Size 32 goes through the call without a size, which covers both entry points in one loop.
    const auto icon = size == 32 ? vx::tray::product_icon() : vx::tray::product_icon_at(size);
    ASSERT_TRUE(icon.valid());
    EXPECT_EQ(icon.width, size);
    EXPECT_EQ(icon.height, size);
    // Points given on the 32-pixel grid, scaled to this size.
    auto pixel = [&](uint32_t x, uint32_t y) {
      // Each grid cell becomes k by k pixels, and k / 2 moves the sample to the cell's middle,
      // away from blended edges. At size 64, point (16, 4) has k = 2, row 9 and column 33, so its
      // four RGBA bytes start at (9 * 64 + 33) * 4 = 2436.
      const uint32_t k = size / 32;
      return &icon.rgba[((y * k + k / 2) * icon.width + x * k + k / 2) * 4];
    };
    EXPECT_EQ(pixel(0, 0)[3], 0) << "corner outside the rounded square";
    EXPECT_EQ(pixel(16, 4)[3], 255);
    // Channel 0 is red. A dark value here and 255 at the V's point tell background and mark apart
    // without fixing the exact background colour.
    EXPECT_LT(pixel(16, 4)[0], 128) << "background, not the mark";
    EXPECT_EQ(pixel(16, 21)[0], 255) << "the V's point is white";
  }
  EXPECT_EQ(vx::tray::product_icon().rgba, vx::tray::product_icon_at(32).rgba);
}

// One run of build failures and its outcome. The attempts count includes the first build: "third"
// has two failures and so three attempts, while "never" has four failures and stops at four
// attempts without a tray.
struct RetryCase {
  const char* name;
  std::vector<std::string> failures;
  int attempts;
  bool built;
  std::vector<std::string> logs;  // of the tray's target
};

class TrayRetries : public testing::TestWithParam<RetryCase> {};

// Walks the clock from attempt to attempt. With failures, builds fall at 0, 500, 1000 and 1500
// milliseconds, and the run ends at the first success or after the fourth try.
TEST_P(TrayRetries, RetriesHalfASecondApartOnTimersAndHidesMainOnlyOnceBuilt) {
  using std::chrono::milliseconds;
  const RetryCase& c = GetParam();
  Harness h({"/usr/bin/vexamora", "--minimized"});
  // Each call queues one failure with its own text, so the log shows which attempt's error was
  // kept. For "never" that is the fourth one.
  for (const auto& f : c.failures) h.tray->fail_builds(1, f);
  h.ready();

  // The ready event returns after the first attempt: the event loop never sleeps on the tray.
  EXPECT_EQ(h.tray->build_attempts(), 1);
  EXPECT_TRUE(h.sleeps.empty());
  for (int next = 2; next <= c.attempts; ++next) {
    SCOPED_TRACE(next);
    // 499 and then 1 millisecond close in on the delay from both sides: a retry at 499 or at 501
    // would fail one of the two counts.
    h.advance(milliseconds(499));
    EXPECT_EQ(h.tray->build_attempts(), next - 1) << "too early";
    EXPECT_TRUE(*h.main()->is_visible()) << "main is shown while the tray is awaited";
    h.advance(milliseconds(1));
    EXPECT_EQ(h.tray->build_attempts(), next);
  }
  // Ten seconds is twenty retry delays, enough to show any timer left behind after success or
  // after giving up.
  h.advance(milliseconds(10'000));
  EXPECT_EQ(h.tray->build_attempts(), c.attempts) << "no attempt after the last";
  EXPECT_EQ(vx::tray::tray_exists(h.app), c.built);
  // The list is exact, so it also shows that failed attempts with a retry still ahead write
  // nothing: "third" logs the same two lines as "first".
  EXPECT_EQ(h.tray_logs(), c.logs);
  EXPECT_EQ(*h.main()->is_visible(), !c.built) << "--minimized hides main only when the tray exists";
  EXPECT_TRUE(h.sleeps.empty());
}

const std::string kHiding = level_line(Level::Info, "🔇 Launched with --minimized flag, hiding main window");
const std::string kCreated = level_line(Level::Info, "✅ System tray icon created");

// "fourth" succeeds on the last attempt allowed, and "never" fails on that same attempt.
// "never_warning" differs from "never" in its last text alone: the warning sign in it lowers the
// log level from Error to Warn. In the built rows the created line precedes the hiding line,
// because main is hidden after the tray exists.
INSTANTIATE_TEST_SUITE_P(
    Attempts, TrayRetries,
    testing::Values(
        RetryCase{"first", {}, 1, true, {kCreated, kHiding}},
        RetryCase{"third", {"no watcher 1", "no watcher 2"}, 3, true, {kCreated, kHiding}},
        RetryCase{"fourth", {"e1", "e2", "e3"}, 4, true, {kCreated, kHiding}},
        RetryCase{"never",
                  {"e1", "e2", "e3", "No StatusNotifierWatcher on the session bus"},
                  4,
                  false,
                  {level_line(Level::Error, std::string(kUnavailable) + "No StatusNotifierWatcher on the session bus")}},
        RetryCase{"never_warning",
                  {"e1", "e2", "e3", "⚠ no host"},
                  4,
                  false,
                  {level_line(Level::Warn, std::string(kUnavailable) + "⚠ no host")}}),
    [](const testing::TestParamInfo<RetryCase>& info) { return info.param.name; });

TEST(TrayBuild, ARetryIsHandedToTheEventLoopThread) {
  Harness h;
  h.tray->fail_builds(1, "no watcher yet");
  // The thread ends at once, but the app now takes it for the event loop, so the test's own thread
  // no longer counts as the place to build.
  std::thread([&] { h.app.become_main_thread(); }).join();  // the event loop is another thread now
  h.ready();
  h.advance(std::chrono::milliseconds(500));
  EXPECT_EQ(h.tray->build_attempts(), 1) << "the timer built on the runtime's thread";
  // The due timer had queued one task for the event loop. Pumping stands in for that loop and runs
  // the second attempt, which succeeds because one failure was queued.
  EXPECT_EQ(h.app.pump(), 1u);
  EXPECT_EQ(h.tray->build_attempts(), 2);
  EXPECT_TRUE(vx::tray::tray_exists(h.app));
}

TEST(TrayBuild, WithoutADefaultIconGivesUpAtOnceAndRegistersNoLoggingItem) {
  Harness h({"/usr/bin/vexamora", "--minimized"});
  h.services.default_icon = [] { return std::optional<vx::platform::tray::Icon>(); };
  h.ready();

  EXPECT_EQ(h.tray->build_attempts(), 0);
  // No timer is left, so a missing icon ends the matter at once, unlike a failed build, which is
  // retried.
  EXPECT_EQ(h.runtime.pending(), 0u);
  EXPECT_EQ(h.tray_logs(), std::vector<std::string>{level_line(
                               Level::Error, std::string(kUnavailable) + "Failed to load default window icon")});
  EXPECT_EQ(h.app.state<vx::tray::TrayLoggingItem>(), nullptr);
  // --minimized was given, yet main stays: with no tray icon, hiding it would leave the user no
  // icon to bring it back with.
  EXPECT_TRUE(*h.main()->is_visible());
}

TEST(TrayBuild, ReadyAgainWithTheTrayInPlaceOnlyAppliesTheMinimizedFlag) {
  Harness h({"/usr/bin/vexamora", "--minimized"});
  h.ready();
  // The first Ready has hidden main. It is shown again so that the second hide can be observed.
  ASSERT_TRUE(h.main()->show().ok());
  h.ready();
  EXPECT_EQ(h.tray->build_attempts(), 1);
  EXPECT_FALSE(*h.main()->is_visible());
}

TEST(TrayBuild, IgnoresEveryRunEventButReady) {
  Harness h;
  for (auto e : {RunEvent::ExitRequested, RunEvent::Exit, RunEvent::Other})
    vx::tray::handle_run_event(h.app, h.services, e);
  EXPECT_EQ(h.tray->build_attempts(), 0);
  EXPECT_FALSE(vx::tray::tray_exists(h.app));
}

// Arguments as the program receives them, and whether main is to be hidden for them.
struct ArgsCase {
  std::vector<std::string> args;
  bool hides;
};

class MinimizedFlag : public testing::TestWithParam<ArgsCase> {};

TEST_P(MinimizedFlag, HidesMainOnceForTheExactArgument) {
  Harness h;
  // Called directly, without Ready, so the tray's log holds at most the hiding line and no line
  // about a built icon.
  vx::tray::apply_minimized_flag(h.app, GetParam().args);
  const auto hides = GetParam().hides ? std::vector<std::string>{"hide"} : std::vector<std::string>{};
  EXPECT_EQ(h.main_ops(), hides);
  EXPECT_EQ(h.tray_logs(), GetParam().hides ? std::vector<std::string>{kHiding} : std::vector<std::string>{});
}

// The whole argument has to match, case included, so "--minimized=1" and "--Minimized" do nothing.
// The first position counts too, and a repeated flag still gives a single "hide".
INSTANTIATE_TEST_SUITE_P(
    Args, MinimizedFlag,
    testing::Values(ArgsCase{{"vexamora", "--minimized"}, true}, ArgsCase{{"vexamora", "--minimized", "--minimized"}, true},
                    ArgsCase{{"--minimized"}, true}, ArgsCase{{"vexamora"}, false},
                    ArgsCase{{"vexamora", "--Minimized"}, false}, ArgsCase{{"vexamora", "-minimized"}, false},
                    ArgsCase{{"vexamora", "---minimized"}, false}, ArgsCase{{"vexamora", "--minimized=1"}, false}));

TEST(MinimizedFlag, AFailedHideOrAMissingMainIsIgnored) {
  Harness h;
  // The next hide is refused. The error leaves main visible and adds no log line of its own.
  h.main()->fail_next("hide", "gone");
  vx::tray::apply_minimized_flag(h.app, {"vexamora", "--minimized"});
  EXPECT_TRUE(*h.main()->is_visible());
  ASSERT_TRUE(h.main()->destroy().ok());
  // The hiding line is written even with no window to hide, which is why it is expected twice
  // below.
  vx::tray::apply_minimized_flag(h.app, {"vexamora", "--minimized"});
  EXPECT_EQ(h.tray_logs(), (std::vector<std::string>{kHiding, kHiding}));
}

// One icon event and whether it brings main back.
struct IconCase {
  const char* name;
  IconEvent event;
  bool restores;
};

class IconClick : public testing::TestWithParam<IconCase> {};

TEST_P(IconClick, OnlyTheLeftButtonsReleaseRestoresMain) {
  Harness h;
  h.ready();
  // Main is both minimized and hidden, so show and unminimize each have something to undo and a
  // skipped step shows in the final state.
  ASSERT_TRUE(h.main()->minimize().ok());
  ASSERT_TRUE(h.main()->hide().ok());
  // The two setup operations are already recorded. Cutting the list at this count leaves what the
  // click did, in order.
  const size_t before = h.main_ops().size();

  h.tray->click(GetParam().event);

  const auto ops = h.main_ops();
  const std::vector<std::string> after(ops.begin() + static_cast<long>(before), ops.end());
  const std::vector<std::string> restore = {"show", "unminimize", "set_focus"};
  EXPECT_EQ(after, GetParam().restores ? restore : std::vector<std::string>());
  EXPECT_EQ(*h.main()->is_minimized(), !GetParam().restores);
  EXPECT_EQ(h.main()->focused(), GetParam().restores) << "restored before the focus request, so it takes the focus";
}

// The rows differ from "left_up" in one field each: the button, the state or the kind.
// "double_left", "enter" and "move" all carry the left button and Up, so they show that the kind
// is checked too.
INSTANTIATE_TEST_SUITE_P(
    Events, IconClick,
    testing::Values(
        IconCase{"left_up", {IconEvent::Kind::Click, MouseButton::Left, ButtonState::Up}, true},
        IconCase{"left_down", {IconEvent::Kind::Click, MouseButton::Left, ButtonState::Down}, false},
        IconCase{"right_up", {IconEvent::Kind::Click, MouseButton::Right, ButtonState::Up}, false},
        IconCase{"middle_up", {IconEvent::Kind::Click, MouseButton::Middle, ButtonState::Up}, false},
        IconCase{"double_left", {IconEvent::Kind::DoubleClick, MouseButton::Left, ButtonState::Up}, false},
        IconCase{"enter", {IconEvent::Kind::Enter, MouseButton::Left, ButtonState::Up}, false},
        IconCase{"move", {IconEvent::Kind::Move, MouseButton::Left, ButtonState::Up}, false}),
    [](const testing::TestParamInfo<IconCase>& info) { return info.param.name; });

TEST(IconClick, RestoresEvenWhenAStepFailsAndDoesNothingWithoutMain) {
  Harness h;
  h.ready();
  ASSERT_TRUE(h.main()->hide().ok());
  // A refused show is not recorded as an operation, so the list below lacks it while the two later
  // steps are still there.
  h.main()->fail_next("show", "refused");
  h.tray->click({IconEvent::Kind::Click, MouseButton::Left, ButtonState::Up});
  EXPECT_EQ(h.main_ops(), (std::vector<std::string>{"hide", "unminimize", "set_focus"}));

  ASSERT_TRUE(h.main()->destroy().ok());
  h.tray->click({IconEvent::Kind::Click, MouseButton::Left, ButtonState::Up});  // must not fail
}

// A minimized window still counts as visible, so the item hides it. Restoring is for a hidden one.
TEST(ShowHideItem, HidesAVisibleOrMinimizedMainAndRestoresAHiddenOne) {
  struct Case {
    const char* name;
    std::vector<std::string> setup;
    std::vector<std::string> then;
    bool visible_after;
  };
  const std::vector<Case> cases = {
      {"visible", {}, {"hide"}, false},
      {"minimized", {"minimize"}, {"hide"}, false},
      {"hidden", {"hide"}, {"show", "unminimize", "set_focus"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    h.ready();
    // Any setup word other than "hide" minimizes. Each word adds one recorded operation, which
    // lets the setup size serve as the cut-off below.
    for (const auto& op : c.setup) ASSERT_TRUE(op == "hide" ? h.main()->hide().ok() : h.main()->minimize().ok());
    h.tray->select("show_hide");
    const auto ops = h.main_ops();
    EXPECT_EQ(std::vector<std::string>(ops.begin() + static_cast<long>(c.setup.size()), ops.end()), c.then);
    EXPECT_EQ(*h.main()->is_visible(), c.visible_after);
  }
}

TEST(ShowHideItem, DoesNothingWithoutMain) {
  Harness h;
  h.ready();
  ASSERT_TRUE(h.main()->destroy().ok());
  h.tray->select("show_hide");
  EXPECT_EQ(h.app.get_window("main"), nullptr);
}

TEST(LoggingItem, EmitsTheToggleEventAndLeavesTheTextToThePage) {
  Harness h;
  h.ready();
  h.tray->select("toggle_logging");
  const auto emitted = h.app.emitted();
  ASSERT_EQ(emitted.size(), 1u);
  EXPECT_EQ(emitted[0].target, "");
  EXPECT_EQ(emitted[0].event, "tray-toggle-logging");
  EXPECT_TRUE(emitted[0].payload.is_null());
  // The click sends the event and no more. The text changes later, when the page calls
  // update_tray_logging_status with its new state.
  EXPECT_EQ(h.tray->item_text("toggle_logging"), "Start Logging");
}

TEST(QuitItem, EmitsTheQuitEventThenWaitsThenExitsWithZero) {
  Harness h;
  h.ready();
  std::vector<std::string> order;
  // This sleep looks at the app at the moment of the wait, which shows the order of event, wait
  // and exit. The changed services are then passed straight to the menu handler, so the test does
  // not depend on what the built tray holds.
  h.services.sleep = [&](std::chrono::milliseconds d) {
    EXPECT_EQ(d, std::chrono::milliseconds(400));
    EXPECT_EQ(h.app.emitted().size(), 1u) << "the event goes out before the wait";
    EXPECT_FALSE(h.app.exit_code()) << "the exit comes after the wait";
    order.push_back("wait");
  };
  vx::tray::handle_tray_menu_event(h.app, h.services, "quit");

  // Proves that the wait ran exactly once. Without it, the checks inside the callback could be
  // skipped unnoticed.
  EXPECT_EQ(order, std::vector<std::string>{"wait"});
  const auto emitted = h.app.emitted();
  ASSERT_EQ(emitted.size(), 1u);
  EXPECT_EQ(emitted[0].event, "analytics");
  EXPECT_EQ(vx::json::write_compact(emitted[0].payload), R"({"name":"desktop_app_quit","props":{}})");
  EXPECT_EQ(h.app.exit_code(), 0);
}

TEST(MenuItems, AnUnknownIdDoesNothing) {
  Harness h;
  h.ready();
  h.tray->select("settings");
  h.tray->select("");
  // The checks cover the ways the known items act: emitting an event, changing the window,
  // starting a task and exiting.
  EXPECT_TRUE(h.app.emitted().empty());
  EXPECT_TRUE(h.main_ops().empty());
  EXPECT_EQ(h.runtime.pending(), 0u);
  EXPECT_FALSE(h.app.exit_code());
}

// A menu item, the screenshot type it asks for, the flow's outcome, and what follows. Success
// gives an Info line and no report. Failure gives a log line and a report with the same text minus
// the leading cross. A warning sign in the failure makes the line Warn, though the cross stays.
struct ShotCase {
  const char* item;
  const char* type;
  vx::Result<std::string> outcome;
  std::vector<std::string> logs;
  std::vector<std::string> reports;
};

TEST(ScreenshotItems, RunTheFlowAsATaskAndLogAndReportItsOutcome) {
  const std::string na = vx::lib::not_available("take_screenshot");
  const std::vector<ShotCase> cases = {
      {"area_screenshot", "area", vx::Err{na},
       {level_line(Level::Error, "❌ Tray area screenshot failed: " + na)},
       {"Tray area screenshot failed: " + na}},
      {"full_screenshot", "full", vx::Err{na},
       {level_line(Level::Error, "❌ Tray full screenshot failed: " + na)},
       {"Tray full screenshot failed: " + na}},
      {"area_screenshot", "area", std::string("Area overlay windows opened. Click and drag to select an area."),
       {level_line(Level::Info, "📸 Tray area screenshot: Area overlay windows opened. Click and drag to select an area.")},
       {}},
      {"full_screenshot", "full", std::string("Overlay windows opened. Click on any monitor to capture."),
       {level_line(Level::Info, "📸 Tray full screenshot: Overlay windows opened. Click on any monitor to capture.")},
       {}},
      {"full_screenshot", "full", vx::Err{std::string("⚠️ Screenshot already in progress")},
       {level_line(Level::Warn, "❌ Tray full screenshot failed: ⚠️ Screenshot already in progress")},
       {"Tray full screenshot failed: ⚠️ Screenshot already in progress"}},
  };
  for (const auto& c : cases) {
    // Each row has a log line, which front() needs, and that line tells apart the rows that share
    // an item.
    SCOPED_TRACE(std::string(c.item) + " " + c.logs.front());
    Harness h;
    std::vector<std::string> calls;
    if (!c.outcome || c.outcome.value() != na) {
      h.services.take_screenshot = [&](vx::shell::App&, std::string_view type, std::string_view trigger) {
        calls.push_back(std::string(type) + " " + std::string(trigger));
        return c.outcome;
      };
    }
    h.ready();
    // Building the tray has already logged its own line, which this count keeps out of the
    // comparison.
    const size_t before = h.tray_logs().size();
    h.tray->select(c.item);
    EXPECT_EQ(h.tray_logs().size(), before) << "the menu handler returns before the flow runs";
    // The selection queued the flow as a task, and it runs here together with its logging and
    // reporting.
    h.runtime.run_until_idle();

    const auto logs = h.tray_logs();
    EXPECT_EQ(std::vector<std::string>(logs.begin() + static_cast<long>(before), logs.end()), c.logs);
    EXPECT_EQ(h.reports, c.reports);
    if (!calls.empty()) {
      EXPECT_EQ(calls, std::vector<std::string>{std::string(c.type) + " system_tray"});
    }
  }
}

TEST(UpdateTrayLoggingStatus, SetsTheItemTextAndAlwaysAnswersNull) {
  Harness h;
  h.ready();
  // The repeated true shows that setting the same state twice is harmless, and the last step
  // leaves "Stop Logging" for the refusal below.
  const std::vector<std::pair<const char*, const char*>> steps = {
      {R"({"isLogging":true})", "Stop Logging"},
      {R"({"isLogging":true})", "Stop Logging"},
      {R"({"isLogging":false})", "Start Logging"},
      {R"({"isLogging":true})", "Stop Logging"},
  };
  for (const auto& [args, text] : steps) {
    EXPECT_EQ(h.command("update_tray_logging_status", args), "null") << args;
    EXPECT_EQ(h.tray->item_text("toggle_logging"), text) << args;
  }
  // Index 5 is the logging entry: show_hide, separator, the two screenshots and a separator take 0
  // to 4.
  EXPECT_EQ(h.tray->built()->menu[5].enabled, true);

  // A refused text change does not reach the page: the answer is still null and the old text stays
  // in place.
  h.tray->fail_next_set_text("menu call refused");
  EXPECT_EQ(h.command("update_tray_logging_status", R"({"isLogging":false})"), "null");
  EXPECT_EQ(h.tray->item_text("toggle_logging"), "Stop Logging");
}

TEST(UpdateTrayLoggingStatus, WithoutATrayOrWithAPoisonedItemIsANoOp) {
  {
    Harness h;  // before the ready event
    EXPECT_EQ(h.command("update_tray_logging_status", R"({"isLogging":true})"), "null");
  }
  {
    Harness h;
    // The clock is not advanced, so one attempt has run and the tray is still awaited when the
    // command comes.
    h.tray->fail_builds(4, "no watcher");
    h.ready();
    EXPECT_EQ(h.command("update_tray_logging_status", R"({"isLogging":true})"), "null");
    EXPECT_FALSE(h.tray->item_text("toggle_logging"));
  }
  {
    Harness h;
    h.ready();
    auto item = h.app.state<vx::tray::TrayLoggingItem>();
    ASSERT_NE(item, nullptr);
    // The exception leaves the block while the guard holds the lock, and releasing it during
    // unwinding marks the item as poisoned. The command then leaves the text alone.
    try {
      auto guard = item->item.lock();
      throw std::runtime_error("failed while holding the item");
    } catch (const std::runtime_error&) {
    }
    ASSERT_TRUE(item->item.is_poisoned());
    EXPECT_EQ(h.command("update_tray_logging_status", R"({"isLogging":true})"), "null");
    EXPECT_EQ(h.tray->item_text("toggle_logging"), "Start Logging");
  }
}

TEST(UpdateTrayLoggingStatus, ReplacesThePendingDeclarationButStillReadsItsArgument) {
  Harness h;
  EXPECT_EQ(h.command("update_tray_logging_status", R"({"isLogging":false})"), "null");
  // rfind with position 0 tests for a prefix, which leaves the wording of the error open. No tray
  // exists here, so a missing or mistyped argument is refused even when there is nothing to
  // update.
  EXPECT_EQ(h.command("update_tray_logging_status", "{}").rfind("failure: ", 0), 0u);
  EXPECT_EQ(h.command("update_tray_logging_status", R"({"isLogging":"yes"})").rfind("failure: ", 0), 0u);
}

}  // namespace
