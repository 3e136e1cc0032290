// Compare mode on the fake shell: the first capture kept, one widget per distinct monitor placed in
// layout units, existing widgets left alone, and the clear.
#include <gtest/gtest.h>

#include "lib/commands.hpp"
#include "lib/dispatcher.hpp"
#include "platform/screen/fake_screen.hpp"
#include "screenshot/compare_state.hpp"
#include "shell/fake_app.hpp"
#include "support/log.hpp"

namespace {

using vx::platform::screen::FakeScreen;
using vx::platform::screen::make_monitor;
using vx::platform::screen::Monitor;
using vx::platform::screen::Rect;
using vx::shell::FakeApp;

// logged() matches only entries written under this target, so the same text logged from elsewhere
// does not count.
constexpr const char* kTarget = "vexamora_lib::screenshot";

// Overrides the scale that make_monitor sets; the rectangle stays in device pixels and is not
// multiplied by it.
Monitor scaled(std::string name, Rect rect, double scale) {
  Monitor m = make_monitor(std::move(name), rect);
  m.scale = scale;
  return m;
}

// Refuses to build the windows it is told to.
class RefusingApp final : public FakeApp {
 public:
  // Fails only for the label held in `refused` and passes other windows on to the fake. The
  // failure is a returned error, whose text the caller is expected to put in its warning.
  vx::Result<vx::shell::WindowPtr> create_window(const vx::shell::WindowOptions& options) override {
    if (options.label == refused) return vx::Err{std::string("the window system said no")};
    return FakeApp::create_window(options);
  }
  std::string refused;
};

// One app wired like the real program, with a fake screen and captured logs. Members are
// initialised in declaration order, so the app and runtime must stay above the dispatcher that is
// built from them.
struct Harness {
  RefusingApp app;
  vx::ManualRuntime runtime;
  vx::lib::Dispatcher dispatcher{app, runtime};
  std::shared_ptr<FakeScreen> screen;
  std::shared_ptr<vx::log::CapturingSink> logs = std::make_shared<vx::log::CapturingSink>();

  explicit Harness(std::vector<Monitor> monitors) : screen(std::make_shared<FakeScreen>(std::move(monitors))) {
    vx::log::reset_logger_for_tests();
    // The capturing sink goes in before the wiring and the services, so that whatever they log
    // lands in `logs`.
    vx::log::install_logger(logs);
    vx::lib::register_commands(dispatcher);
    vx::screenshot::ScreenshotServices services;
    services.screen = screen;
    services.clock = std::make_shared<vx::ManualClock>();
    app.manage(std::make_shared<vx::screenshot::Screenshots>(std::move(services)));
    // The compare state is read through functions that take no app, so it outlives a harness. It
    // is cleared here and again in the destructor to keep one test's capture out of the next.
    vx::screenshot::clear_compare_state(app);
    // The clear above writes a log line of its own; dropping it lets tests compare the complete
    // list of messages.
    logs->clear();
  }
  ~Harness() {
    // Runs while the app and the sink are still alive, since members are destroyed only after this
    // body has finished.
    vx::screenshot::clear_compare_state(app);
    vx::log::reset_logger_for_tests();
  }

  // Sends one command as the "main" window and returns its answer as text: compact JSON, or
  // "error: " and the message for a failure.
  std::string reply(const std::string& command, std::string_view args_json = "{}") {
    std::vector<vx::shell::Reply> replies;
    auto args = vx::json::parse(args_json);
    EXPECT_TRUE(args.ok()) << args_json;
    EXPECT_TRUE(dispatcher.handle(
        vx::shell::Call{command, *args, "main", [&](vx::shell::Reply r) { replies.push_back(std::move(r)); }}));
    // A command on a task answers only once the runtime has run. Draining it here also ensures
    // that the callback, which refers to the local `replies`, is used before that vector goes
    // away.
    runtime.run_until_idle();
    // An ASSERT cannot be used in a function that returns a value, so the empty case is handled
    // separately below.
    EXPECT_EQ(replies.size(), 1u);
    if (replies.empty()) return "<none>";
    if (auto* f = std::get_if<vx::shell::FailureReply>(&replies[0])) return "error: " + f->message;
    // std::get throws for a reply of another type, so this helper suits only commands that answer
    // in JSON.
    return vx::json::write_compact(std::get<vx::shell::JsonReply>(replies[0]).value);
  }
  // The mode is given as raw JSON text: a quoted string, the word null, or nothing at all to leave
  // the key out. That lets one helper cover all three forms.
  std::string store(std::string_view mode_json = "", std::string_view label = "First") {
    std::string args = R"({"base64Data":"QUJD","label":")" + std::string(label) + R"(","width":640,"height":480)";
    if (!mode_json.empty()) args += R"(,"mode":)" + std::string(mode_json);
    return reply("store_compare_first_screenshot", args + "}");
  }
  std::vector<std::string> widgets() {
    std::vector<std::string> out;
    for (const auto& w : app.windows()) out.push_back(w->label());
    return out;
  }
  bool logged(vx::log::Level level, std::string_view message) { return logs->contains(level, kTarget, message); }
};

// Monitors with the same rectangle count as one. "A again" repeats the first and gets no widget,
// yet "left" is still number 3: labels follow the place in the monitor list, not the number of
// widgets made.
TEST(CompareMode, StoresTheFirstCaptureAndOpensOneFixedWidgetPerDistinctMonitor) {
  Harness h({make_monitor("A", {0, 0, 1920, 1080}), make_monitor("B", {1920, 0, 2560, 1440}),
             make_monitor("A again", {0, 0, 1920, 1080}), make_monitor("left", {-1920, 0, 1920, 1080})});
  EXPECT_EQ(h.store(R"("upload")"), "null");
  EXPECT_TRUE(
      h.logged(vx::log::Level::Info, "✅ Stored first compare screenshot (640x480, label='First', mode='upload')"));
  EXPECT_EQ(h.reply("get_compare_state"),
            R"({"pending":true,"first_blob_base64":"QUJD","first_label":"First","first_width":640,)"
            R"("first_height":480,"mode":"upload"})");
  EXPECT_EQ(h.widgets(), (std::vector<std::string>{"compare-widget-0", "compare-widget-1", "compare-widget-3"}));

  // Each is the monitor's origin plus 20 at scale 1, so 1920 becomes 1940 and -1920 becomes -1900.
  const vx::shell::PhysicalPosition expected[] = {{20, 20}, {1940, 20}, {-1900, 20}};
  const char* labels[] = {"compare-widget-0", "compare-widget-1", "compare-widget-3"};
  for (int i = 0; i < 3; ++i) {
    const auto& o = h.app.fake_window(labels[i])->options();
    EXPECT_EQ(o.position, expected[i]) << labels[i];
    EXPECT_EQ(o.url, "compare-widget/index.html");
    EXPECT_EQ(o.title, "Compare Pending");
    // Equal size, minimum and maximum hold the widget at 420 by 45 even though it is marked
    // resizable.
    EXPECT_EQ(o.size, (vx::shell::LogicalSize{420, 45}));
    EXPECT_EQ(o.min_size, (vx::shell::LogicalSize{420, 45}));
    EXPECT_EQ(o.max_size, (vx::shell::LogicalSize{420, 45}));
    EXPECT_TRUE(o.resizable);
    EXPECT_FALSE(o.minimizable || o.maximizable || o.closable || o.decorations || o.focused);
    EXPECT_TRUE(o.transparent && o.always_on_top && o.skip_taskbar && o.visible);
    // The widget must not take the focus, neither through its options nor through a call after it
    // is created.
    EXPECT_FALSE(h.app.fake_window(labels[i])->focused());
  }
  for (int index : {0, 1, 3}) {
    EXPECT_TRUE(h.logged(vx::log::Level::Info, "✅ Compare widget shown on monitor " + std::to_string(index)));
  }
}

// The inset is 20 layout units: on a monitor at scale 2 that is 40 device pixels.
TEST(CompareMode, WidgetsSitTwentyLayoutUnitsInsideScaledMonitors) {
  Harness h({scaled("hi", {0, 0, 3840, 2160}, 2.0), scaled("mid", {3840, 0, 2880, 1620}, 1.5),
             scaled("left", {-1920, -200, 1920, 1080}, 1.0)});
  EXPECT_EQ(h.store(), "null");
  EXPECT_EQ(h.app.fake_window("compare-widget-0")->options().position, (vx::shell::PhysicalPosition{40, 40}));
  // At scale 1.5 the inset is 30 device pixels, giving 3840 + 30 = 3870 across and 30 down. The
  // origin itself is not scaled.
  EXPECT_EQ(h.app.fake_window("compare-widget-1")->options().position, (vx::shell::PhysicalPosition{3870, 30}));
  // A negative origin is moved inwards in the same way: -1920 + 20 = -1900 and -200 + 20 = -180.
  EXPECT_EQ(h.app.fake_window("compare-widget-2")->options().position, (vx::shell::PhysicalPosition{-1900, -180}));
}

// The match is exact, with no trimming and no folding of case, and anything else falls back to
// "copy" without an error, including a null or absent mode.
TEST(CompareMode, ModesOtherThanUploadAndExcelAreStoredAsCopy) {
  Harness h({make_monitor("A", {0, 0, 100, 100})});
  const std::pair<const char*, const char*> cases[] = {
      {R"("Upload")", "copy"},
      {R"("COPY")", "copy"},
      {R"(" excel")", "copy"},
      {R"("stitch")", "copy"},
      {R"("")", "copy"},
      {"null", "copy"},
      {"", "copy"},
      {R"("upload")", "upload"},
      {R"("excel")", "excel"},
      {R"("copy")", "copy"},
  };
  for (const auto& [mode, stored] : cases) {
    EXPECT_EQ(h.store(mode), "null") << mode;
    EXPECT_EQ(vx::screenshot::compare_state()->mode, stored) << mode;
  }
  // Empty strings and zero sizes are stored as they are. Pending depends on a capture having been
  // stored, not on what it contains.
  EXPECT_EQ(h.reply("store_compare_first_screenshot", R"({"base64Data":"","label":"","width":0,"height":0})"), "null");
  EXPECT_EQ(
      h.reply("get_compare_state"),
      R"({"pending":true,"first_blob_base64":"","first_label":"","first_width":0,"first_height":0,"mode":"copy"})");
  // 4294967296 is one more than the largest u32, so the argument is refused before the command's
  // body runs.
  EXPECT_EQ(h.reply("store_compare_first_screenshot", R"({"base64Data":"","label":"","width":4294967296,"height":0})"),
            "error: invalid args `width` for command `store_compare_first_screenshot`: invalid value: integer "
            "`4294967296`, expected u32");
  EXPECT_EQ(vx::screenshot::compare_state()->first_width, 0u) << "a refused store changes nothing";
}

// A second store replaces the capture, leaves the widgets that are there untouched and adds one for
// a monitor plugged in since.
TEST(CompareMode, ExistingWidgetsAreLeftAloneAndNewMonitorsGetTheirs) {
  Harness h({make_monitor("A", {0, 0, 1920, 1080})});
  EXPECT_EQ(h.store(R"("excel")", "one"), "null");
  auto first = h.app.fake_window("compare-widget-0");
  ASSERT_TRUE(first);
  // The fake records what is done to a window. After this, a list holding only "hide" proves that
  // the second store did not touch the widget.
  ASSERT_TRUE(first->hide());
  h.screen->set_monitors({make_monitor("A", {0, 0, 1920, 1080}), make_monitor("B", {1920, 0, 1920, 1080})});
  // Removes the "shown on monitor 0" line of the first store, which would otherwise break the
  // check that it is not logged again.
  h.logs->clear();
  EXPECT_EQ(h.store(R"("copy")", "two"), "null");
  EXPECT_EQ(h.app.fake_window("compare-widget-0"), first);
  EXPECT_EQ(first->operations(), (std::vector<std::string>{"hide"})) << "not shown, moved or reloaded";
  EXPECT_EQ(h.widgets(), (std::vector<std::string>{"compare-widget-0", "compare-widget-1"}));
  EXPECT_FALSE(h.logged(vx::log::Level::Info, "✅ Compare widget shown on monitor 0"));
  EXPECT_TRUE(h.logged(vx::log::Level::Info, "✅ Compare widget shown on monitor 1"));
  EXPECT_EQ(vx::screenshot::compare_state()->first_label, "two");
}

TEST(CompareMode, UnreadableMonitorsAndRefusedWidgetsAreLoggedButTheCaptureStays) {
  Harness h({make_monitor("A", {0, 0, 100, 100}), make_monitor("B", {100, 0, 100, 100}),
             make_monitor("C", {200, 0, 100, 100})});
  // Affects one reading only: the next store finds the monitors without any reset.
  h.screen->fail_next_monitors("the X server went away");
  EXPECT_EQ(h.store(), "null");
  EXPECT_TRUE(
      h.logged(vx::log::Level::Warn,
               "⚠️ Failed to get monitors for compare widget: Failed to get monitors: the X server went away"));
  EXPECT_TRUE(vx::screenshot::compare_pending());
  EXPECT_TRUE(h.widgets().empty());

  // The refused widget is the middle one, which shows that the loop goes on to monitor 2 after a
  // failure.
  h.app.refused = "compare-widget-1";
  EXPECT_EQ(h.store(), "null");
  EXPECT_TRUE(
      h.logged(vx::log::Level::Warn, "⚠️ Failed to create compare widget on monitor 1: the window system said no"));
  EXPECT_EQ(h.widgets(), (std::vector<std::string>{"compare-widget-0", "compare-widget-2"}));

  h.screen->set_monitors({});
  // The earlier capture is removed first, so the pending state checked below can only come from
  // the store that follows.
  vx::screenshot::clear_compare_state(h.app);
  EXPECT_EQ(h.store(), "null");
  EXPECT_TRUE(h.logged(vx::log::Level::Warn, "⚠️ Failed to get monitors for compare widget: No monitors detected"));
  EXPECT_TRUE(vx::screenshot::compare_pending());
}

TEST(CompareMode, ClearLogsEveryTimeAndTheNextStoreBuildsEveryWidgetAgain) {
  Harness h({make_monitor("A", {0, 0, 100, 100}), make_monitor("B", {100, 0, 100, 100})});
  EXPECT_EQ(h.reply("clear_compare_state"), "null");
  EXPECT_TRUE(h.logged(vx::log::Level::Info, "🗑️ Compare state cleared"));
  // Comparing the whole list also proves that the line about hidden widgets is absent when there
  // were none.
  EXPECT_EQ(h.logs->messages(), (std::vector<std::string>{"🗑️ Compare state cleared"})) << "no widgets, no more";

  EXPECT_EQ(h.store(), "null");
  // Holding the pointer keeps the object alive after its window is gone, so it can still be asked
  // whether it was destroyed. It also prevents a new window from reusing the address, which the
  // last comparison relies on.
  auto old = h.app.fake_window("compare-widget-0");
  h.logs->clear();
  EXPECT_EQ(h.reply("clear_compare_state"), "null");
  // Two widgets are removed but the second line appears once, after the line for the state.
  EXPECT_EQ(h.logs->messages(),
            (std::vector<std::string>{"🗑️ Compare state cleared", "✅ Compare widget(s) hidden"}));
  EXPECT_TRUE(h.widgets().empty());
  EXPECT_TRUE(old->destroyed());
  // The keys stay in the answer with null values, so a reader finds the same shape whether or not
  // a capture is pending.
  EXPECT_EQ(h.reply("get_compare_state"),
            R"({"pending":false,"first_blob_base64":null,"first_label":null,"first_width":null,)"
            R"("first_height":null,"mode":null})");

  EXPECT_EQ(h.store(), "null");
  EXPECT_EQ(h.widgets(), (std::vector<std::string>{"compare-widget-0", "compare-widget-1"}));
  EXPECT_NE(h.app.fake_window("compare-widget-0"), old);
}

}  // namespace
