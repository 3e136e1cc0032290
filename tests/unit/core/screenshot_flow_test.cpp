/*
 * Drives a screenshot request from its checks to the overlays on screen and back to hidden
 * windows, with a fake app, a fake screen and a manual clock. A request passes the visible-overlay
 * check and the busy and debounce checks, signals its start, captures the distinct monitors into a
 * cache, and then opens or reuses one window per monitor. The exits, the raw-data call and
 * precreation work on the same Screenshots state, so a test often runs several in turn. Pauses
 * advance the clock instead of sleeping, which makes elapsed times exact. The concurrency tests
 * use real threads on that shared state.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "lib/commands.hpp"
#include "lib/dispatcher.hpp"
#include "platform/screen/fake_screen.hpp"
#include "screenshot/compare_state.hpp"
#include "screenshot/monitors.hpp"
#include "screenshot/overlay_commands.hpp"
#include "screenshot/overlay_windows.hpp"
#include "screenshot/precreate.hpp"
#include "screenshot/take_screenshot_flow.hpp"
#include "shell/fake_app.hpp"
#include "support/log.hpp"

namespace {

using namespace std::chrono_literals;
using vx::platform::screen::FakeScreen;
using vx::platform::screen::make_monitor;
using vx::platform::screen::Monitor;
using vx::platform::screen::Rect;
using vx::screenshot::Screenshots;
using vx::screenshot::UniqueMonitor;
using vx::shell::FakeApp;
using vx::shell::FakeWindow;

constexpr const char* kTarget = "vexamora_lib::screenshot";
constexpr const char* kAreaOk = "Area overlay windows opened. Click and drag to select an area.";
constexpr const char* kFullOk = "Overlay windows opened. Click on any monitor to capture.";
// The flag and the debounce both answer with this text, so a test that needs to know which one
// refused has to look at the log.
constexpr const char* kBusy = "Screenshot already in progress";

// Monitor i starts at i times the width, so with the default size monitor 1 is at x = 40. Tests
// use that value to make the capture of one monitor fail.
std::vector<Monitor> side_by_side(int count, uint32_t w = 40, uint32_t h = 30) {
  std::vector<Monitor> out;
  for (int i = 0; i < count; ++i) out.push_back(make_monitor("M" + std::to_string(i), Rect{int32_t(i * w), 0, w, h}));
  return out;
}

// Fails the capture of every rectangle starting at one x.
class FailingScreen final : public vx::platform::screen::Screen {
 public:
  explicit FailingScreen(std::shared_ptr<FakeScreen> inner) : inner_(std::move(inner)) {}
  vx::Result<std::vector<Monitor>> monitors() override { return inner_->monitors(); }
  vx::Result<vx::platform::screen::Image> capture(const Rect& area) override {
    // The hook runs before the failure check, so it also sees captures that are about to fail.
    if (on_capture) on_capture();
    if (fail_x && area.x == *fail_x) return vx::Err{std::string("screen went away")};
    return inner_->capture(area);
  }
  // Unlike the fake's one-shot failures, this stays in force until it is changed, so it holds over
  // several runs.
  std::optional<int32_t> fail_x;
  std::function<void()> on_capture;

 private:
  std::shared_ptr<FakeScreen> inner_;
};

// One app, screen and Screenshots state per test, with every outside service replaced by a lambda.
// The lambdas capture this harness and outlive the constructor, so it must stay where it was
// built, and test threads have to be joined before it goes.
struct Harness {
  std::shared_ptr<vx::ManualClock> clock = std::make_shared<vx::ManualClock>();
  FakeApp app;
  std::shared_ptr<FakeScreen> fake;
  std::shared_ptr<FailingScreen> screen;
  std::shared_ptr<vx::log::CapturingSink> logs = std::make_shared<vx::log::CapturingSink>();
  // Guards the pauses and the reports, which services may append to from several test threads.
  std::mutex mu;
  std::vector<std::chrono::milliseconds> pauses;
  std::vector<std::string> reports;
  // Delayed work is only stored here. A test calls it by hand, so the delay can be checked without
  // waiting for it.
  std::vector<std::pair<vx::Clock::duration, std::function<void()>>> timers;
  std::optional<std::string> user_id = "user-1";
  vx::Result<std::string> token = std::string("tok-1");
  // Runs inside the flow when it reads the user id: the moment between capture and windows.
  std::function<void()> during_flow;
  // The process id separates test programs running side by side, and the counter separates
  // harnesses within one of them.
  std::filesystem::path temp = std::filesystem::temp_directory_path() /
                               ("vx-shot-" + std::to_string(::getpid()) + "-" + std::to_string(counter()++));
  std::shared_ptr<Screenshots> s;

  static std::atomic<int>& counter() {
    static std::atomic<int> n{0};
    return n;
  }

  explicit Harness(std::vector<Monitor> monitors = side_by_side(1)) {
    fake = std::make_shared<FakeScreen>(std::move(monitors));
    screen = std::make_shared<FailingScreen>(fake);
    vx::log::reset_logger_for_tests();
    vx::log::install_logger(logs);
    std::filesystem::create_directories(temp);
    vx::screenshot::ScreenshotServices services;
    services.screen = screen;
    services.clock = clock;
    // Stands in for sleeping: the length is recorded, and the clock then moves by it so that code
    // measuring time sees the pause. The lock is released before the clock is touched.
    services.pause = [this](vx::Clock::duration d) {
      {
        std::lock_guard lock(mu);
        pauses.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(d));
      }
      clock->advance(d);
    };
    services.later = [this](vx::Clock::duration d, std::function<void()> work) {
      timers.emplace_back(d, std::move(work));
    };
    services.access_token = [this](vx::shell::App&) { return token; };
    services.user_id = [this](vx::shell::App&) {
      // The hook is taken out before it runs, so it fires once. A request made inside the hook
      // cannot start it again, and a test may set a new hook while the old one is still blocked.
      if (auto hook = std::exchange(during_flow, nullptr)) hook();
      return user_id;
    };
    services.report_error = [this](const std::string& m) {
      std::lock_guard lock(mu);
      reports.push_back(m);
    };
    services.temp_dir = temp;
    services.api_base = "https://service.test/api/v1";
    s = std::make_shared<Screenshots>(std::move(services));
    app.manage(s);
  }
  ~Harness() {
    vx::log::reset_logger_for_tests();
    // The compare state is not part of Screenshots, so a new harness does not reset it. Left in
    // place, it would make the next test's run behave as if a compare were pending.
    vx::screenshot::clear_compare_state(app);
    std::error_code ec;
    std::filesystem::remove_all(temp, ec);
  }

  // The default trigger is a given value; passing nullopt tests a caller that named none, which is
  // reported as "unknown".
  vx::Result<std::string> take(std::string_view type, std::optional<std::string_view> trigger = "app_ui") {
    return vx::screenshot::take_screenshot(app, *s, type, trigger);
  }
  std::shared_ptr<FakeWindow> window(std::string_view label) { return app.fake_window(label); }
  // A window that does not exist, or whose visibility cannot be read, counts as not visible.
  bool visible(std::string_view label) {
    auto w = window(label);
    return w && w->is_visible().value_or(false);
  }
  // The lock lasts for this one expression, so the value may be out of date by the time it is used
  // while other threads are running.
  bool in_progress() { return s->state.in_progress.lock()->on; }
  size_t precreated_area() { return *s->state.precreated_area_overlays.lock(); }
  size_t precreated_full() { return *s->state.precreated_full_overlays.lock(); }
  std::vector<uint64_t> cached() {
    std::vector<uint64_t> out;
    for (const auto& [i, _] : *s->state.cache.lock()) out.push_back(i);
    return out;
  }
  bool logged(std::string_view message) { return logs->contains(vx::log::Level::Info, kTarget, message); }
  size_t lines_with(std::string_view part) {
    size_t n = 0;
    for (const auto& m : logs->messages()) n += m.find(part) != std::string::npos;
    return n;
  }
  std::vector<vx::shell::EmittedEvent> starts() {
    std::vector<vx::shell::EmittedEvent> out;
    for (auto& e : app.emitted()) {
      if (e.event == "screenshot-capture-started") out.push_back(e);
    }
    return out;
  }
};

TEST(Monitors, DedupeKeepsTheFirstOfEachGeometryWithItsListIndex) {
  // With all four values missing, the geometry reads as zero, so two such monitors look like
  // duplicates of each other.
  Monitor unreadable{"U", std::nullopt, std::nullopt, std::nullopt, std::nullopt};
  struct Case {
    const char* name;
    std::vector<Monitor> list;
    std::vector<uint64_t> kept;
  };
  // The kept numbers are positions in the original list and are not renumbered: after a mirrored
  // pair the third monitor is still 2. Labels and capture calls depend on that index.
  const Case cases[] = {
      {"empty", {}, {}},
      {"mirrored pair then a third",
       {make_monitor("A", {0, 0, 1920, 1080}), make_monitor("B", {0, 0, 1920, 1080}), make_monitor("C", {1920, 0, 1280, 1024})},
       {0, 2}},
      {"same size elsewhere is distinct", {make_monitor("A", {0, 0, 800, 600}), make_monitor("B", {800, 0, 800, 600})}, {0, 1}},
      {"two unreadable count as one", {unreadable, make_monitor("A", {0, 0, 10, 10}), unreadable}, {0, 1}},
  };
  for (const auto& c : cases) {
    std::vector<uint64_t> kept;
    for (const auto& [i, _] : vx::screenshot::dedupe_monitors(c.list)) kept.push_back(i);
    EXPECT_EQ(kept, c.kept) << c.name;
  }
  FakeScreen screen({unreadable, make_monitor("A", {0, 0, 10, 10})});
  auto unique = vx::screenshot::enumerate_unique_monitors(screen);
  ASSERT_TRUE(unique.ok());
  // The first number is the list index, followed by position and size. The unreadable monitor
  // stays in the list with zeros.
  EXPECT_EQ(*unique, (std::vector<UniqueMonitor>{{0, 0, 0, 0, 0}, {1, 0, 0, 10, 10}}));
  screen.fail_next_monitors("no RandR");
  EXPECT_EQ(vx::screenshot::enumerate_unique_monitors(screen).error(), "Failed to get monitors: no RandR");
  screen.set_monitors({});
  EXPECT_EQ(vx::screenshot::enumerate_unique_monitors(screen).error(), "No monitors detected");
}

TEST(OverlayWindows, LabelRulesCompareLeadingBytes) {
  using namespace vx::screenshot;
  struct Case {
    const char* label;
    bool area, full, compare;
  };
  // The match is on the start of the label and is case-sensitive. "area-overlay-0" contains
  // "overlay-0" but is not a full overlay. The overlay prefixes include the final dash, so
  // "overlay" alone fails, while "compare-widget" needs none.
  const Case cases[] = {
      {"area-overlay-0", true, false, false}, {"area-overlay-", true, false, false},
      {"overlay-0", false, true, false},      {"overlay-12", false, true, false},
      {"overlay", false, false, false},       {"Overlay-0", false, false, false},
      {"Area-overlay-0", false, false, false}, {"compare-widget", false, false, true},
      {"compare-widget-0", false, false, true}, {"compare-widge", false, false, false},
      {"main", false, false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_area_overlay_label(c.label), c.area) << c.label;
    EXPECT_EQ(is_full_overlay_label(c.label), c.full) << c.label;
    EXPECT_EQ(is_compare_widget_label(c.label), c.compare) << c.label;
  }
  FakeApp app;
  for (const char* label : {"area-overlay-0", "area-overlay-1", "overlay-0", "editor"}) {
    ASSERT_TRUE(app.create_window({.label = label, .visible = false}).ok());
  }
  // The label to keep is compared exactly. In capitals it matches no window, so both area overlays
  // are listed.
  EXPECT_EQ(collect_area_overlay_labels(app.windows(), "area-overlay-1"), std::vector<std::string>{"area-overlay-0"});
  EXPECT_EQ(collect_area_overlay_labels(app.windows(), "AREA-OVERLAY-1").size(), 2u);
  // A window counts as active when it has an overlay label and is visible. The hidden overlay
  // fails here, and the visible editor fails below.
  EXPECT_FALSE(is_active_overlay_window("overlay-0", *app.get_window("overlay-0")));
  (void)app.get_window("overlay-0")->show();
  (void)app.get_window("editor")->show();
  EXPECT_TRUE(is_active_overlay_window("overlay-0", *app.get_window("overlay-0")));
  EXPECT_FALSE(is_active_overlay_window("editor", *app.get_window("editor")));
}

TEST(OverlayWindows, BuildersMakeHiddenFramelessOverlaysAndRefuseATakenLabel) {
  FakeApp app;
  auto area = vx::screenshot::create_area_overlay(app, 3, false);
  ASSERT_TRUE(area.ok());
  const auto& o = app.fake_window("area-overlay-3")->options();
  // The area page learns its monitor from the address. The full page's address has no number,
  // since it is told by script once it is shown.
  EXPECT_EQ(o.url, "area-overlay/dist/index.html?monitor=3");
  EXPECT_EQ(o.title, "Area Selection Overlay");
  EXPECT_FALSE(o.visible || o.focused || o.decorations || o.resizable || o.minimizable || o.maximizable || o.closable);
  EXPECT_TRUE(o.transparent && o.always_on_top && o.skip_taskbar);
  EXPECT_EQ(o.devtools, false);
  auto full = vx::screenshot::create_full_overlay(app, 3, true);
  ASSERT_TRUE(full.ok());
  const auto& f = app.fake_window("overlay-3")->options();
  EXPECT_EQ(f.url, "full-overlay/dist/index.html");
  // Both flags follow the last argument: true here, false for the area overlay above.
  EXPECT_TRUE(f.visible && f.focused);
  EXPECT_EQ(f.devtools, std::nullopt);
  // Labels are unique in the app. A window under this label exists even though it is hidden, so
  // the build is refused and the first window stays.
  auto again = vx::screenshot::create_area_overlay(app, 3, true);
  ASSERT_FALSE(again.ok());
  EXPECT_TRUE(again.error().starts_with("Failed to create area overlay window: ")) << again.error();
}

// The sweep goes through fixed names numbered 0 to 7, so 8 is left alone.
TEST(OverlayWindows, TempFileSweepRemovesOnlyItsEightNames) {
  Harness h;
  for (const char* name : {"vexamora-overlay-0.raw", "vexamora-overlay-7.raw", "vexamora-overlay-8.raw"}) {
    std::ofstream(h.temp / name) << "x";
  }
  vx::screenshot::remove_overlay_temp_files(h.temp);
  EXPECT_FALSE(std::filesystem::exists(h.temp / "vexamora-overlay-0.raw"));
  EXPECT_FALSE(std::filesystem::exists(h.temp / "vexamora-overlay-7.raw"));
  EXPECT_TRUE(std::filesystem::exists(h.temp / "vexamora-overlay-8.raw"));
}

TEST(TakeScreenshot, FirstRequestOfAYoungClockPassesAndCapturesBeforeAnyWindowShows) {
  Harness h(side_by_side(2));
  // The manual clock starts at the steady clock's epoch: "first use less 10 s" lies before it.
  auto r = h.take("area", std::nullopt);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(*r, kAreaOk);
  // The cache is keyed by monitor index and still holds the pixels after the run, because the
  // pages fetch them later.
  EXPECT_EQ(h.cached(), (std::vector<uint64_t>{0, 1}));
  EXPECT_FALSE(h.in_progress());
  EXPECT_EQ(h.precreated_area(), 2u);
  for (const char* label : {"area-overlay-0", "area-overlay-1"}) {
    EXPECT_TRUE(h.visible(label)) << label;
    EXPECT_EQ(h.window(label)->options().always_on_top, true);
  }
  // Created on the fly, hidden, then placed before the show.
  EXPECT_EQ(h.window("area-overlay-1")->operations(),
            (std::vector<std::string>{"set_position 40,0", "set_size 40x30", "eval", "eval", "eval", "eval", "show",
                                      "set_focus", "set_always_on_top true"}));
  auto starts = h.starts();
  ASSERT_EQ(starts.size(), 1u);
  // The caller named no trigger, so the event says "unknown".
  EXPECT_EQ(vx::json::write_compact(starts[0].payload),
            R"({"monitor_count":2,"screenshot_type":"area","trigger_source":"unknown"})");
  EXPECT_TRUE(h.logged("⏱️ Opening HTML overlay for area screenshot"));
  EXPECT_TRUE(h.logged("🔓 Screenshot operation ended (in_progress = false)"));
}

// The first request is at 0 ms. The steps below add up to 100 ms (refused by the flag), 300 ms
// (refused by the debounce) and 550 ms (past the 500 ms limit). At 650 ms it is refused again,
// because the request at 550 ms became the new start of the interval.
TEST(TakeScreenshot, RefusalTimeline) {
  Harness h;
  // 100 ms into a run that is still capturing, a second request is refused by the flag.
  std::optional<vx::Result<std::string>> second;
  h.during_flow = [&] {
    h.clock->advance(100ms);
    // This is a call from inside the first run on the same thread. It would hang if the flow held
    // the state's lock while reading the user id.
    second = h.take("area");
  };
  ASSERT_TRUE(h.take("area").ok());
  ASSERT_TRUE(second);
  EXPECT_EQ(second->error(), kBusy);
  EXPECT_TRUE(h.logged("⚠️ Screenshot already in progress, ignoring duplicate call"));

  // While its overlay shows, a request is refused before the flag is looked at.
  const auto flag_before = *h.s->state.in_progress.lock();
  EXPECT_EQ(h.take("full").error(), "An overlay is already active. Please close it first.");
  EXPECT_TRUE(h.logged(R"(⚠️ Overlay already active: ["area-overlay-0"]. Ignoring new screenshot request.)"));
  EXPECT_EQ(h.s->state.in_progress.lock()->last_run, flag_before.last_run);

  // Closed again, 300 ms after the first: the debounce refuses and leaves its mark alone.
  vx::screenshot::exit_area_overlay(h.app, *h.s);
  h.clock->advance(200ms);
  // The log shows 300 ms and not 200, so the refused request at 100 ms did not move the mark.
  EXPECT_EQ(h.take("area").error(), kBusy);
  EXPECT_TRUE(h.logged("⚠️ Debounced: Screenshot call within 500ms of previous call (elapsed: 300ms)"));
  EXPECT_FALSE(h.in_progress());
  // 550 ms after the first request.
  h.clock->advance(250ms);
  auto third = h.take("Area");
  // The type is compared exactly, so a capital letter is enough to refuse it. The check comes
  // after the debounce, which is why this request had to wait.
  EXPECT_EQ(third.error(), "Unsupported screenshot type: Area. Supported types: 'full', 'area'");
  EXPECT_FALSE(h.in_progress());
  EXPECT_EQ(h.starts().size(), 1u);  // no start signal for the unsupported type
  // The unsupported request still moved the mark.
  h.clock->advance(100ms);
  EXPECT_EQ(h.take("area").error(), kBusy);
}

TEST(TakeScreenshot, EachOverlayGetsItsScriptsInOrder) {
  Harness h(side_by_side(1, 1920, 1080));
  h.user_id.reset();
  // A token that cannot be read does not stop the run: the page gets an empty one. A missing user
  // id becomes "unknown" with a warning.
  h.token = vx::Err{std::string("No tokens stored. Please log in.")};
  ASSERT_TRUE(h.take("area").ok());
  EXPECT_EQ(h.window("area-overlay-0")->scripts(),
            (std::vector<std::string>{
                R"(window.__API_URL__ = "https://service.test/api/v1")",
                R"(window.__ACCESS_TOKEN__ = "";)",
                "if(window.__resetOverlay) window.__resetOverlay()",
                R"(if(window.__showOverlay) window.__showOverlay(0, 1920, 1080, "unknown", false, false))",
            }));
  EXPECT_TRUE(h.logs->contains(vx::log::Level::Warn, kTarget, "⚠️ No User ID found for screenshot! Using 'unknown'"));

  vx::screenshot::exit_area_overlay(h.app, *h.s);
  // Far enough past the 500 ms debounce for the next request to be accepted.
  h.clock->advance(1s);
  // The id holds an apostrophe, a backslash, a double quote and a line break. It goes into the
  // script as a JSON string, so the last three are escaped and the apostrophe stays. The token
  // does not appear in the full overlay's scripts.
  h.user_id = "o'brien\\x\"\n";
  h.token = std::string("tok\"1");
  ASSERT_TRUE(h.take("full").ok());
  EXPECT_EQ(h.window("overlay-0")->scripts(),
            (std::vector<std::string>{
                R"(window.__API_URL__ = "https://service.test/api/v1")",
                "if(window.__resetFullOverlay) window.__resetFullOverlay()",
                R"(if(window.__initFullOverlay) window.__initFullOverlay(0, "o'brien\\x\"\n"))",
            }));
  // A full overlay is shown before its page is told which monitor it covers.
  EXPECT_EQ(h.window("overlay-0")->operations(),
            (std::vector<std::string>{"set_position 0,0", "set_size 1920x1080", "eval", "eval", "show", "set_focus",
                                      "set_always_on_top true", "eval"}));
}

TEST(TakeScreenshot, PendingCompareRemovesItsWidgetsBeforeTheCaptureAndEachAreaOverlay) {
  Harness h(side_by_side(2));
  vx::screenshot::store_compare_state({"QUJD", "First", "copy", 4, 4});
  ASSERT_TRUE(h.app.create_window({.label = "compare-widget-0"}).ok());
  std::vector<bool> widget_on_screen;
  // Called once per monitor just before its pixels are read. False both times means the widget was
  // already gone and cannot end up in either image.
  h.screen->on_capture = [&] { widget_on_screen.push_back(h.app.get_window("compare-widget-0") != nullptr); };
  ASSERT_TRUE(h.take("area").ok());
  EXPECT_EQ(widget_on_screen, (std::vector<bool>{false, false}));
  EXPECT_EQ(h.app.get_window("compare-widget-0"), nullptr);
  // One pause comes before the capture and one for each of the two area overlays: 1 + 2 = 3.
  EXPECT_EQ(h.pauses, (std::vector<std::chrono::milliseconds>{50ms, 50ms, 50ms}));
  // The last argument tells the page that a compare is pending. It is false in the run without
  // one.
  EXPECT_TRUE(h.window("area-overlay-1")->scripts().back().ends_with(R"("user-1", false, true))"));
  EXPECT_TRUE(vx::screenshot::compare_pending());
}

TEST(TakeScreenshot, AFailedCaptureSkipsOnlyItsAreaOverlay) {
  Harness h(side_by_side(2));
  // Monitor 1 starts at 40, so its capture fails while monitor 0 is captured as usual.
  h.screen->fail_x = 40;
  ASSERT_EQ(*h.take("area"), kAreaOk);
  EXPECT_TRUE(h.visible("area-overlay-0"));
  EXPECT_EQ(h.window("area-overlay-1"), nullptr);
  // The stored number is that of the distinct monitors, not of the windows opened. With 1 stored,
  // the next run would take it for a changed layout.
  EXPECT_EQ(h.precreated_area(), 2u);
  EXPECT_TRUE(h.logged("❌ Failed to capture monitor 1: screen went away"));
  EXPECT_TRUE(h.logged("⚠️ No cached screenshot for monitor 1, skipping"));
  EXPECT_EQ(h.reports, std::vector<std::string>{"Failed to capture monitor 1 (area): screen went away"});

  vx::screenshot::exit_area_overlay(h.app, *h.s);
  h.clock->advance(1s);
  // Full overlays are opened without a cached image, so both monitors get one although the capture
  // of the second failed again.
  ASSERT_EQ(*h.take("full"), kFullOk);
  EXPECT_TRUE(h.visible("overlay-0"));
  EXPECT_TRUE(h.visible("overlay-1"));
  EXPECT_EQ(h.reports.back(), "Failed to capture monitor 1 (full): screen went away");

  // Nothing captured at all: still the success text, and no window.
  vx::screenshot::exit_overlay(h.app, *h.s);
  h.clock->advance(1s);
  // The one monitor left sits at the failing position, so the cache stays empty.
  h.fake->set_monitors({make_monitor("X", {40, 0, 40, 30})});
  EXPECT_EQ(*h.take("area"), kAreaOk);
  EXPECT_EQ(h.lines_with("✅ Opened 0 overlay window(s)"), 1u);
}

TEST(TakeScreenshot, MonitorListFailuresEndTheRun) {
  Harness h;
  // The start signal reads the list once (failing: count 0), the capture reads it again.
  h.fake->fail_next_monitors("display gone");
  // Two failures are queued because one read uses up one. With a single failure the capture would
  // get a good list and the run would succeed.
  h.fake->fail_next_monitors("display gone");
  EXPECT_EQ(h.take("area").error(), "Failed to get monitors: display gone");
  // The start event is sent even though its own read of the list failed; the count is then 0.
  EXPECT_EQ(vx::json::write_compact(h.starts().at(0).payload),
            R"({"monitor_count":0,"screenshot_type":"area","trigger_source":"app_ui"})");
  EXPECT_FALSE(h.in_progress());
  h.clock->advance(1s);
  h.fake->set_monitors({});
  // An empty trigger is a given value and is passed on as it is, not replaced by "unknown".
  EXPECT_EQ(h.take("full", "").error(), "No monitors detected");
  EXPECT_EQ(*h.starts().at(1).payload.find("trigger_source")->as_string(), "");
  EXPECT_FALSE(h.in_progress());
}

// The stored count is compared with the current number of monitors. When they differ, the old
// windows are dropped and new ones are built.
TEST(TakeScreenshot, ALayoutChangeRebuildsTheOverlaysOnTheirMonitors) {
  Harness h(side_by_side(1));
  ASSERT_TRUE(vx::screenshot::create_area_overlay(h.app, 0, false).ok());
  *h.s->state.precreated_area_overlays.lock() = 1;
  h.fake->set_monitors(side_by_side(2));
  ASSERT_TRUE(h.take("area").ok());
  EXPECT_TRUE(h.logged("⚠️ Monitor config changed (precreated=1, current=2), recreating windows..."));
  // One pause for the rebuild. It moves the manual clock, and that is where the "[200ms]" in the
  // next log lines comes from.
  EXPECT_EQ(h.pauses, std::vector<std::chrono::milliseconds>{200ms});
  EXPECT_TRUE(h.logged("⏱️ [200ms] Creating window 0 on the fly"));
  EXPECT_FALSE(h.logs->contains(vx::log::Level::Info, kTarget, "⏱️ [200ms] Reusing pre-created window 0"));
  for (const char* label : {"area-overlay-0", "area-overlay-1"}) EXPECT_TRUE(h.visible(label)) << label;
  EXPECT_EQ(h.window("area-overlay-0")->operations().front(), "set_position 0,0");
  EXPECT_EQ(h.precreated_area(), 2u);

  // Reused on the next run: moved and sized, not rebuilt.
  vx::screenshot::exit_area_overlay(h.app, *h.s);
  h.clock->advance(1s);
  auto before = h.window("area-overlay-1");
  ASSERT_TRUE(h.take("area").ok());
  // The same window object, so it was reused and not replaced by another one under the same label.
  EXPECT_EQ(h.window("area-overlay-1"), before);
  // Both lines come from the second run, since the first built its windows. The count of opened
  // lines below covers both runs.
  EXPECT_EQ(h.lines_with("Reusing pre-created window"), 2u);
  EXPECT_EQ(h.lines_with("✅ Opened 2 overlay window(s)"), 2u);
}

TEST(TakeScreenshot, WindowsFollowTheListThePixelsCameFrom) {
  Harness h(side_by_side(2));
  // The layout changes between the capture and the windows: the windows keep the captured one.
  h.during_flow = [&] { h.fake->set_monitors({make_monitor("Big", {0, 0, 100, 100})}); };
  ASSERT_TRUE(h.take("area").ok());
  EXPECT_TRUE(h.visible("area-overlay-1"));
  // The size is that of the captured monitor, not the 100 by 100 of the new list. A window sized
  // from the new list would not fit the cached pixels.
  EXPECT_EQ(h.window("area-overlay-1")->inner_size().value(), (vx::shell::PhysicalSize{40, 30}));
  EXPECT_TRUE(h.window("area-overlay-1")->scripts().back().find("(1, 40, 30,") != std::string::npos);
}

TEST(TakeScreenshot, ScriptFailuresAreDroppedUntilTheShowCallFails) {
  Harness h(side_by_side(2));
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(vx::screenshot::create_area_overlay(h.app, i, false).ok());
  *h.s->state.precreated_area_overlays.lock() = 2;
  // Address, token and reset scripts fail silently; the show call's failure ends the run.
  for (int i = 0; i < 4; ++i) h.window("area-overlay-1")->fail_next("eval", "page gone");
  // Of the four failures queued for monitor 1, three fall to the scripts that are ignored and the
  // fourth to the show call. Monitor 0 was finished before that and stays on screen.
  EXPECT_EQ(h.take("area").error(), "Failed to inject overlay data: page gone");
  EXPECT_TRUE(h.visible("area-overlay-0"));
  EXPECT_FALSE(h.visible("area-overlay-1"));
  EXPECT_FALSE(h.in_progress());
  EXPECT_EQ(h.precreated_area(), 2u);  // not stored by a failed run; it was 2 already

  // The first overlay is still visible and would make the next request be refused, so it is hidden
  // first.
  vx::screenshot::force_close_all_overlays(h.app, *h.s);
  h.clock->advance(1s);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(vx::screenshot::create_full_overlay(h.app, i, false).ok());
  *h.s->state.precreated_full_overlays.lock() = 2;
  // The full overlay's scripts are address, reset and init, so the third failure hits the one that
  // matters. Init runs after the show, which leaves this window visible, and monitor 1 is not
  // reached.
  for (int i = 0; i < 3; ++i) h.window("overlay-0")->fail_next("eval", "page gone");
  EXPECT_EQ(h.take("full").error(), "Failed to inject full overlay data: page gone");
  EXPECT_TRUE(h.visible("overlay-0"));  // shown before its data
  EXPECT_FALSE(h.visible("overlay-1"));
}

// The windows are a mix of area and full overlays, a compare widget and an unrelated editor. After
// each way of closing, the test checks what changed and what was left alone.
TEST(ExitAndHide, EachTouchesOnlyItsOwnWindows) {
  Harness h(side_by_side(3));
  ASSERT_TRUE(h.take("area").ok());
  vx::screenshot::store_compare_state({"QUJD", "First", "copy", 4, 4});
  for (const char* label : {"overlay-0", "compare-widget-0", "editor"}) {
    ASSERT_TRUE(h.app.create_window({.label = label}).ok());
  }
  std::ofstream(h.temp / "vexamora-overlay-2.raw") << "x";

  vx::screenshot::hide_other_area_overlays(h.app, "area-overlay-1");
  EXPECT_TRUE(h.visible("area-overlay-1"));
  EXPECT_FALSE(h.visible("area-overlay-0"));
  EXPECT_FALSE(h.visible("area-overlay-2"));
  // The hidden windows are also reset, so an old selection does not come back when they are
  // reused.
  EXPECT_EQ(h.window("area-overlay-0")->scripts().back(), "if(window.__resetOverlay) window.__resetOverlay()");
  EXPECT_TRUE(h.logged("🫥 Hidden other overlay: area-overlay-2"));
  EXPECT_FALSE(h.logged("🫥 Hidden other overlay: area-overlay-1"));

  const auto scripts_before = h.window("area-overlay-1")->scripts().size();
  vx::screenshot::exit_area_overlay(h.app, *h.s);
  EXPECT_FALSE(h.visible("area-overlay-1"));
  // Leaving area mode only hides the windows, unlike hiding the others, which sends a reset. The
  // reset for these comes at the start of the next run.
  EXPECT_EQ(h.window("area-overlay-1")->scripts().size(), scripts_before);  // no script
  EXPECT_TRUE(h.logged("🫥 Hiding 3 area overlay window(s)"));
  EXPECT_EQ(h.cached().size(), 3u);  // the cache and the compare survive
  EXPECT_TRUE(vx::screenshot::compare_pending());
  EXPECT_FALSE(std::filesystem::exists(h.temp / "vexamora-overlay-2.raw"));
  EXPECT_TRUE(h.visible("overlay-0") && h.visible("compare-widget-0") && h.visible("editor"));

  vx::screenshot::exit_overlay(h.app, *h.s);
  EXPECT_FALSE(h.visible("overlay-0"));
  EXPECT_EQ(h.window("overlay-0")->scripts(),
            std::vector<std::string>{"if(window.__resetFullOverlay) window.__resetFullOverlay()"});
  EXPECT_TRUE(h.logged("🫥 Hiding 1 full overlay window(s)"));
  // Leaving the full overlay empties the cache, whereas leaving the area overlay kept it.
  EXPECT_TRUE(h.cached().empty());
  EXPECT_TRUE(h.visible("compare-widget-0") && h.visible("editor"));

  (void)h.window("overlay-0")->show();
  (void)h.window("area-overlay-2")->show();
  // Sets the flag by hand, as a run that never finished would leave it. The forced close is what
  // clears it.
  h.s->state.in_progress.lock()->on = true;
  vx::screenshot::force_close_all_overlays(h.app, *h.s);
  EXPECT_FALSE(h.in_progress());
  EXPECT_FALSE(h.visible("overlay-0") || h.visible("area-overlay-2"));
  EXPECT_TRUE(h.visible("compare-widget-0") && h.visible("editor"));
  // The count takes in overlays that were already hidden: only two of these four were visible.
  EXPECT_TRUE(h.logged(R"(🚨 Force closing 4 overlay window(s): ["area-overlay-0", "area-overlay-1", "area-overlay-2", "overlay-0"])"));
  EXPECT_TRUE(h.logged("🫥 Force hidden full overlay window: overlay-0"));
  EXPECT_TRUE(h.logged("🫥 Force hidden area overlay window: area-overlay-2"));
  // Three area overlays, one full overlay, the widget and the editor.
  EXPECT_EQ(h.app.windows().size(), 6u);  // hidden, never destroyed

  // Building this harness replaces the shared logger, so the first one's sink gets no more lines;
  // checks on its log have to come before.
  Harness empty;
  vx::screenshot::force_close_all_overlays(empty.app, *empty.s);
  EXPECT_TRUE(empty.logged("ℹ️ No overlay windows found to close"));
  vx::screenshot::exit_overlay(empty.app, *empty.s);
  EXPECT_TRUE(empty.logged("🫥 Hiding 0 full overlay window(s)"));
}

TEST(RawData, SharesTheCachedBytesAndNamesAMissingMonitor) {
  // A and B cover the same area, so index 1 is dropped as a duplicate and has no cached image,
  // while C keeps index 2.
  Harness h({make_monitor("A", {0, 0, 4, 3}), make_monitor("B", {0, 0, 4, 3}), make_monitor("C", {4, 0, 2, 2})});
  ASSERT_TRUE(h.take("area").ok());
  auto bytes = vx::screenshot::overlay_raw_data(*h.s, 0);
  ASSERT_TRUE(bytes.ok());
  EXPECT_EQ((*bytes)->size(), 4u * 3u * 4u);
  // Compares the shared pointers and not the bytes, so a copy with equal content would fail.
  EXPECT_EQ(*bytes, h.s->state.cache.lock()->at(0).rgba);  // the cache's buffer, not a copy
  const auto px = FakeScreen::pixel_at(3, 2, 0);
  // The last pixel, at column 3 of row 2 in a width of 4: (2 * 4 + 3) * 4 = byte 44 of 48. A wrong
  // row length would put another pixel there.
  EXPECT_TRUE(std::equal(px.begin(), px.end(), (*bytes)->begin() + (2 * 4 + 3) * 4));
  EXPECT_EQ(vx::screenshot::overlay_raw_data(*h.s, 1).error(), "No cached screenshot for monitor 1");
  vx::screenshot::force_close_all_overlays(h.app, *h.s);
  EXPECT_EQ(vx::screenshot::overlay_raw_data(*h.s, 0).error(), "No cached screenshot for monitor 0");
  // A reply still being sent keeps its bytes after the cache lets go of them.
  EXPECT_EQ((*bytes)->size(), 48u);
}

TEST(Concurrency, OfTwoRequestsReleasedTogetherOnePasses) {
  for (int round = 0; round < 20; ++round) {
    Harness h;
    // Holds both threads until both have arrived, so that their checks overlap as far as possible.
    // The rounds repeat it because one run could miss a bad order.
    std::barrier start(2);
    // Both start as errors, so a slot that was not filled is not counted as a success. Each thread
    // writes its own element, which needs no lock.
    std::array<vx::Result<std::string>, 2> results{vx::Err{std::string()}, vx::Err{std::string()}};
    std::vector<std::thread> threads;
    for (int i = 0; i < 2; ++i) {
      threads.emplace_back([&, i] {
        start.arrive_and_wait();
        results[i] = h.take("full");
      });
    }
    for (auto& t : threads) t.join();
    // The clock stands still, so the loser is refused even when the winner has already finished:
    // no time has passed for the debounce.
    EXPECT_EQ(int(results[0].ok()) + int(results[1].ok()), 1);
    for (auto& r : results) {
      if (!r.ok()) {
        // Which text the loser gets depends on whether the winner already shows a window when the
        // loser checks.
        EXPECT_TRUE(r.error() == kBusy || r.error().starts_with("An overlay is already active")) << r.error();
      }
    }
    EXPECT_FALSE(h.in_progress());
  }
}

// Run A is stopped in the middle, the forced close clears its flag, and run B sets the flag anew.
// When A ends, it must recognise that the flag is no longer its own, or a third request could
// start while B is still running.
TEST(Concurrency, ARunOutlivingAForcedClearLeavesTheNewerRunsFlag) {
  Harness h;
  std::promise<void> a_paused, a_go, b_paused, b_go;
  // Setting the first promise tells the test that the run has got this far; waiting on the second
  // holds it there until the test lets go.
  h.during_flow = [&] {
    a_paused.set_value();
    a_go.get_future().wait();
  };
  std::thread a([&] { EXPECT_TRUE(h.take("area").ok()); });
  a_paused.get_future().wait();
  vx::screenshot::force_close_all_overlays(h.app, *h.s);  // a stuck run cleared by force
  // Moves past A's debounce mark, without which B would be refused.
  h.clock->advance(1s);
  // Can be replaced while A is still inside the old hook, because the harness moved that one out
  // before calling it.
  h.during_flow = [&] {
    b_paused.set_value();
    b_go.get_future().wait();
  };
  std::thread b([&] { EXPECT_TRUE(h.take("full").ok()); });
  b_paused.get_future().wait();
  // A finishes first, while B is still held, so the check below sees the flag after A's clean-up
  // and before B's.
  a_go.set_value();
  a.join();
  EXPECT_TRUE(h.in_progress());  // still the newer run's
  b_go.set_value();
  b.join();
  EXPECT_FALSE(h.in_progress());
}

TEST(Concurrency, ManyCallersKeepTheStateConsistent) {
  Harness h(side_by_side(2));
  std::atomic<int> opened{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 40; ++i) {
        // Each thread goes through the four steps from its own starting point: two requests, then
        // the two exits, then a forced close with a read. Threads with an odd number ask for full
        // overlays and the others for area overlays.
        switch ((t + i) % 4) {
          case 0:
          case 1:
            if (h.take((t % 2) ? "full" : "area").ok()) ++opened;
            // Longer than the debounce, so requests keep being accepted in between; without it
            // almost all of them would be refused.
            h.clock->advance(600ms);
            break;
          case 2:
            vx::screenshot::exit_area_overlay(h.app, *h.s);
            vx::screenshot::exit_overlay(h.app, *h.s);
            break;
          default:
            vx::screenshot::force_close_all_overlays(h.app, *h.s);
            (void)vx::screenshot::overlay_raw_data(*h.s, 0);
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  // How many succeed depends on the thread order, so the test asks for at least one and otherwise
  // checks the final state.
  EXPECT_GT(opened.load(), 0);
  EXPECT_FALSE(h.in_progress());
  vx::screenshot::force_close_all_overlays(h.app, *h.s);
  // A visibility that cannot be read counts as visible here, so it fails the test.
  for (const auto& w : h.app.windows()) EXPECT_FALSE(w->is_visible().value_or(true)) << w->label();
}

TEST(Precreation, BuildsOneHiddenOverlayOfEachKindPerDistinctMonitor) {
  // A and B are mirrored, so overlays are expected for 0 and 2 only.
  Harness h({make_monitor("A", {0, 0, 40, 30}), make_monitor("B", {0, 0, 40, 30}), make_monitor("C", {40, 0, 20, 10})});
  vx::screenshot::start_overlay_precreation(h.app, h.s);
  // Only the timers exist at this point. The two kinds have their own delays, and no window is
  // built until the work is called below.
  ASSERT_EQ(h.timers.size(), 2u);
  EXPECT_EQ(h.timers[0].first, 500ms);
  EXPECT_EQ(h.timers[1].first, 600ms);
  // A capture made an overlay first: that build fails and is left out of the count.
  ASSERT_TRUE(h.app.create_window({.label = "area-overlay-2"}).ok());
  for (auto& [_, work] : h.timers) work();
  // Of the two area overlays one build failed, so 1 is stored. Both full overlays were built.
  EXPECT_EQ(h.precreated_area(), 1u);
  EXPECT_EQ(h.precreated_full(), 2u);
  EXPECT_TRUE(h.logs->contains(vx::log::Level::Error, kTarget,
                               "  ❌ Failed to pre-create window 2: Failed to create area overlay window: a window with "
                               "label `area-overlay-2` already exists"))
      << testing::PrintToString(h.logs->messages());
  EXPECT_TRUE(h.logged("  ✅ Pre-created hidden full overlay window overlay-2 (20x10 at 40,0)"));
  EXPECT_EQ(h.window("area-overlay-1"), nullptr);
  // Monitor 0 is 40 by 30, so its pixels take 40 * 30 * 4 = 4800 bytes, the amount reserved in the
  // operations below.
  auto area = h.window("area-overlay-0");
  EXPECT_FALSE(area->is_visible().value());
  // Neither a token nor a user id is given this early; those scripts come with the request itself.
  EXPECT_EQ(area->scripts(), (std::vector<std::string>{"window.__DEV_MODE__ = false",
                                                       R"(window.__API_URL__ = "https://service.test/api/v1")",
                                                       "if(window.__warmOverlay) window.__warmOverlay(40, 30)"}));
  // Room for its pixels kept, then painted once out of sight after its page's warm-up, on its monitor.
  EXPECT_EQ(area->operations(), (std::vector<std::string>{"set_position 0,0", "set_size 40x30", "eval", "eval",
                                                          "reserve_raw_replies 4800", "eval", "paint_out_of_sight"}));
  EXPECT_EQ(h.window("overlay-0")->scripts(),
            std::vector<std::string>{R"(window.__API_URL__ = "https://service.test/api/v1")"});

  // An enumeration failure keeps the counts.
  h.fake->fail_next_monitors("gone");
  vx::screenshot::precreate_area_overlays(h.app, *h.s);
  // Still the count from before: a failed read must not reset it to 0, or the next request would
  // take it for a changed layout.
  EXPECT_EQ(h.precreated_area(), 1u);
  EXPECT_TRUE(h.logs->contains(vx::log::Level::Warn, kTarget, "⚠️ Failed to get monitors for precreation: Failed to get monitors: gone"));
}

TEST(Commands, TakeScreenshotReadsItsArgumentsAndPassesTheTriggerOn) {
  Harness h;
  vx::ManualRuntime runtime(h.clock);
  vx::lib::Dispatcher d(h.app, runtime);
  vx::lib::register_commands(d);
  std::vector<vx::shell::Reply> replies;
  // Sends a command the way a page does and returns the first reply. at() throws when there is
  // none, so a lost reply fails the test at once.
  auto call = [&](const char* command, const char* args) {
    replies.clear();
    d.handle({command, *vx::json::parse(args), "main", [&](vx::shell::Reply r) { replies.push_back(std::move(r)); }});
    runtime.run_until_idle();
    return replies.at(0);
  };
  auto failure = [&](const char* command, const char* args) {
    auto r = call(command, args);
    auto* f = std::get_if<vx::shell::FailureReply>(&r);
    return f ? f->message : std::string("<no failure>");
  };
  // Arguments are checked before the flow starts, so the mark read below is still 0 and the bad
  // call does not hold back the next one.
  EXPECT_EQ(failure("take_screenshot", R"({"screenshotType":42})"),
            "invalid args `screenshotType` for command `take_screenshot`: invalid type: integer `42`, expected a string");
  EXPECT_EQ(h.s->state.in_progress.lock()->last_run, 0u);
  // A null trigger counts as a missing one. This command runs the same flow and gives the same
  // success text, but logs under its own name.
  auto ok = call("take_screenshot_with_save", R"({"screenshotType":"full","triggerSource":null})");
  ASSERT_TRUE(std::holds_alternative<vx::shell::JsonReply>(ok));
  EXPECT_EQ(vx::json::write_compact(std::get<vx::shell::JsonReply>(ok).value), std::string("\"") + kFullOk + "\"");
  EXPECT_TRUE(h.logged("take_screenshot_with_save called with type: full"));
  EXPECT_EQ(*h.starts().at(0).payload.find("trigger_source")->as_string(), "unknown");
  EXPECT_EQ(failure("take_screenshot", R"({"screenshotType":"area"})"),
            "An overlay is already active. Please close it first.");
  auto raw = call("get_overlay_raw_data", R"({"index":0})");
  ASSERT_TRUE(std::holds_alternative<vx::shell::RawReply>(raw));
  // Pixels go back as raw bytes and not as JSON: 40 by 30 at four bytes each.
  EXPECT_EQ(std::get<vx::shell::RawReply>(raw).bytes->size(), 40u * 30u * 4u);
  EXPECT_EQ(failure("get_overlay_raw_data", R"({"index":1})"), "No cached screenshot for monitor 1");
  // Arguments the command does not know are ignored, and a command without a result answers null.
  auto exited = call("exit_overlay", R"({"ignored":true})");
  EXPECT_EQ(vx::json::write_compact(std::get<vx::shell::JsonReply>(exited).value), "null");
  EXPECT_FALSE(h.visible("overlay-0"));
  // The error names both the command and the key that is missing, in the camel-case form the page
  // sends.
  EXPECT_EQ(failure("hide_other_area_overlays", "{}"),
            "invalid args `keepLabel` for command `hide_other_area_overlays`: command hide_other_area_overlays "
            "missing required key keepLabel");
}

}  // namespace
