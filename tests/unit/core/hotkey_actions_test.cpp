// What hotkeys start: the action thread's names, the main window's key presses, and setup's
// hotkey start-up on the fake hotkeys.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "hotkey/manager.hpp"
#include "lib/hotkey_actions.hpp"
#include "lib/hotkey_setup.hpp"
#include "platform/global_hotkeys/fake_global_hotkeys.hpp"
#include "shell/fake_app.hpp"
#include "support/log.hpp"

namespace {

using namespace std::chrono_literals;
using vx::hotkey::HotkeyConfig;
using vx::log::Level;
namespace gh = vx::platform::global_hotkeys;

// Services that record what the actions start; tasks wait until the test runs them.
struct Recorder {
  // Guards tasks, calls and reports, since an action may start on another thread while the test
  // reads them. screenshot_error is read without the lock, so set it while no task is running.
  std::mutex mu;
  std::vector<std::function<void()>> tasks;
  std::vector<std::string> calls;
  std::vector<std::string> reports;
  std::optional<std::string> screenshot_error;

  vx::lib::HotkeyActionServices services() {
    vx::lib::HotkeyActionServices s;
    // Only queues the work. A test can so tell that starting an action returned before its task
    // ran, and can change screenshot_error in between.
    s.spawn = [this](std::function<void()> work) {
      std::lock_guard lock(mu);
      tasks.push_back(std::move(work));
    };
    // Builds one fake screenshot flow. The name is copied into the returned lambda because that
    // outlives this call. The call is recorded before the error is looked at, so a refused
    // screenshot still counts as a call.
    auto flow = [this](const char* name) {
      return [this, name](vx::shell::App&, std::string_view type, std::string_view trigger) -> vx::Result<std::string> {
        record(std::string(name) + " " + std::string(type) + " " + std::string(trigger));
        if (screenshot_error) return vx::Err{*screenshot_error};
        return std::string("opened");
      };
    };
    s.take_screenshot = flow("screenshot");
    s.take_screenshot_with_save = flow("with_save");
    s.close_all_overlays = [this](vx::shell::App&) { record("close overlays"); };
    s.text_assistant = [this](vx::shell::App&) { record("text assistant"); };
    s.report_error = [this](const std::string& m) {
      std::lock_guard lock(mu);
      reports.push_back(m);
    };
    return s;
  }
  void record(std::string call) {
    std::lock_guard lock(mu);
    calls.push_back(std::move(call));
  }
  size_t task_count() {
    std::lock_guard lock(mu);
    return tasks.size();
  }
  // Runs the started tasks; answers what they called.
  std::vector<std::string> run_tasks() {
    std::vector<std::function<void()>> now;
    {
      std::lock_guard lock(mu);
      // Takes the batch out under the lock and runs it after release: the tasks call record, which
      // locks the same non-recursive mutex and would deadlock. Clearing calls makes the answer
      // cover this batch alone; reports are kept and add up.
      now.swap(tasks);
      calls.clear();
    }
    for (auto& t : now) t();
    std::lock_guard lock(mu);
    return calls;
  }
};

// Gives a test its own capturing logger and resets the global one at both ends, so no line carries
// over. has asks for the target vexamora_lib; lines under vexamora_lib::hotkey are looked up
// through the sink itself.
struct Logs {
  std::shared_ptr<vx::log::CapturingSink> sink = std::make_shared<vx::log::CapturingSink>();
  Logs() {
    vx::log::reset_logger_for_tests();
    vx::log::install_logger(sink);
  }
  ~Logs() { vx::log::reset_logger_for_tests(); }
  bool has(Level level, std::string_view text) const { return sink->contains(level, "vexamora_lib", text); }
};

TEST(HotkeyActions, KnownNamesStartTheirTaskWithoutWaiting) {
  struct Row {
    std::string name;
    std::string line;
    std::vector<std::string> calls;
  };
  const Row rows[] = {
      {"close_all_overlays", "🚨 EMERGENCY: ESC pressed - force closing all overlays", {"close overlays"}},
      {"trigger_text_assistant", "✨ Text assistant triggered via Alt+S", {"text assistant"}},
      {"take_screenshot_full", "📸 Taking full screenshot via global hotkey", {"screenshot full global_shortcut"}},
      {"take_screenshot_area", "📸 Taking area screenshot via global hotkey", {"screenshot area global_shortcut"}},
  };
  vx::shell::FakeApp app;
  for (const Row& row : rows) {
    // A new sink and recorder for each row, so a line or task left by an earlier row cannot
    // satisfy this one.
    Logs logs;
    Recorder r;
    vx::lib::start_hotkey_action(app, r.services(), row.name);
    EXPECT_TRUE(logs.has(Level::Info, row.line)) << row.name;
    // Counted before run_tasks, which empties the queue.
    EXPECT_EQ(r.task_count(), 1u) << row.name;
    EXPECT_EQ(r.run_tasks(), row.calls) << row.name;
  }
  // Names must match exactly: another case, a trailing space, an empty name and a mere prefix each
  // log an error and start no task.
  for (const char* unknown : {"Take_screenshot_area", "take_screenshot_area ", "", "close"}) {
    Logs logs;
    Recorder r;
    vx::lib::start_hotkey_action(app, r.services(), unknown);
    EXPECT_TRUE(logs.has(Level::Error, std::string("Unknown action: ") + unknown)) << unknown;
    EXPECT_EQ(r.task_count(), 0u) << unknown;
  }
}

TEST(HotkeyActions, TheThreadTakesNamesUntilEverySenderIsGone) {
  Logs logs;
  Recorder r;
  vx::shell::FakeApp app;
  auto [tx, rx] = vx::channel<std::string>();
  tx.send("take_screenshot_area");
  tx.send("take_screenshot_area");
  tx.send("nothing");
  // Drops the last sender. The dispatcher runs on this thread and returns once the channel is
  // closed and the three buffered names are taken; with a sender left it would wait forever.
  tx = vx::Sender<std::string>();
  vx::lib::run_action_dispatcher(std::move(rx), app, r.services());
  // Two tasks for two quick presses; the flow guards itself, and its refusal is reported.
  r.screenshot_error = "busy";
  EXPECT_EQ(r.run_tasks().size(), 2u);
  EXPECT_TRUE(logs.has(Level::Error, "Unknown action: nothing"));
  EXPECT_TRUE(logs.has(Level::Error, "Failed to take area screenshot: busy"));
  EXPECT_EQ(r.reports, (std::vector<std::string>{"Hotkey area screenshot failed: busy",
                                                  "Hotkey area screenshot failed: busy"}));
}

// The manager's table as the key listener sees it: the four defaults and a few of the test's.
struct Window {
  Logs logs;
  Recorder r;
  vx::shell::FakeApp app;
  vx::hotkey::HotkeyManager manager;

  Window() {
    // The guard is held to the end of the constructor and released there, before the first press
    // needs the table.
    auto table = manager.hotkeys->lock();
    for (const auto& row : vx::lib::kDefaultHotkeys) {
      auto c = vx::lib::default_config(row);
      (*table)->emplace(c.id, c);
    }
    // Three cases the defaults lack: a hotkey without modifiers, one that names Meta, and one that
    // is switched off.
    for (HotkeyConfig c : {HotkeyConfig{"refresh", "R", "F5", {}, "open_editor", true},
                           HotkeyConfig{"meta", "M", "K", {"Ctrl", "Meta"}, "take_screenshot_full", true},
                           HotkeyConfig{"off", "O", "W", {"Alt"}, "take_screenshot_area", false}}) {
      (*table)->emplace(c.id, c);
    }
  }
  // The calls of the started task and the detection line, if any.
  std::pair<std::vector<std::string>, std::string> press(std::string_view payload) {
    // Without this, front() below would answer with the line of an earlier press.
    logs.sink->clear();
    vx::lib::handle_window_keydown(*vx::json::parse(payload), manager, app, r.services());
    // Read before the tasks run, so the line is the one logged for the match and not one from a
    // screenshot that fails later. No line means nothing matched.
    auto lines = logs.sink->messages();
    return {r.run_tasks(), lines.empty() ? "" : lines.front()};
  }
};

// Builds a keydown payload; doubled braces come out as single ones. keys("q", false, true, false)
// gives key "q" with altKey true and the other flags false. The key is inserted as it is, so it
// must need no JSON escaping.
std::string keys(std::string key, bool ctrl, bool alt, bool shift) {
  return vx::fmt(R"({{"key":"{}","ctrlKey":{},"altKey":{},"shiftKey":{},"metaKey":false}})", key, ctrl, alt, shift);
}

TEST(WindowShortcuts, KeyPressesMatchTheFirstEnabledHotkey) {
  struct Row {
    std::string payload;
    std::vector<std::string> calls;
    std::string line;
  };
  const std::string detected = "🎯 Window-level hotkey detected: ";
  // The key is compared without regard to case, and the line shows the configured spelling: "f5"
  // is reported as F5. With no modifiers the joined prefix is empty, which leaves "+F5". The K row
  // matches although its payload says metaKey false, so Meta in a hotkey is not held against the
  // flag. A missing flag, a flag given as a string, a numeric key or an array matches nothing.
  const Row rows[] = {
      {keys("q", false, true, false), {"screenshot area webview_hotkey"}, detected + "Alt+Q for action: take_screenshot_area"},
      {keys("Q", false, true, false), {"screenshot area webview_hotkey"}, detected + "Alt+Q for action: take_screenshot_area"},
      {keys("a", false, true, false), {"screenshot full webview_hotkey"}, detected + "Alt+A for action: take_screenshot_full"},
      // The emergency close and the text assistant run as from their global hotkeys.
      {keys("s", false, true, false), {"text assistant"}, detected + "Alt+S for action: trigger_text_assistant"},
      {keys("Escape", true, false, true), {"close overlays"},
       detected + "Ctrl+Shift+Escape for action: close_all_overlays"},
      {keys("f5", false, false, false), {"with_save area webview_hotkey"}, detected + "+F5 for action: open_editor"},
      {keys("k", true, false, false), {"screenshot full webview_hotkey"},
       detected + "Ctrl+Meta+K for action: take_screenshot_full"},
      // No match: a flag differs, the hotkey is off, or the payload is not as expected.
      {keys("q", false, true, true), {}, ""},
      {keys("F5", false, false, true), {}, ""},
      {keys("w", false, true, false), {}, ""},
      {R"({"key":"q","altKey":true,"shiftKey":false})", {}, ""},
      {R"({"key":"q","ctrlKey":"false","altKey":true,"shiftKey":false})", {}, ""},
      {R"({"key":81,"ctrlKey":false,"altKey":true,"shiftKey":false})", {}, ""},
      {R"(["q",false,true,false])", {}, ""},
  };
  Window w;
  for (const Row& row : rows) {
    auto [calls, line] = w.press(row.payload);
    EXPECT_EQ(calls, row.calls) << row.payload;
    EXPECT_EQ(line, row.line) << row.payload;
  }
}

TEST(WindowShortcuts, FailuresAreLoggedAndReportedAndAPoisonedTableIsIgnored) {
  Window w;
  w.r.screenshot_error = "Screenshot already in progress";
  w.press(keys("q", false, true, false));
  w.press(keys("a", false, true, false));
  w.press(keys("F5", false, false, false));
  EXPECT_TRUE(w.logs.has(Level::Error, "Failed to take screenshot: Screenshot already in progress"));
  // Reports add up over the three presses, in press order. The save flow used by F5 has its own
  // text, without "area" or "full".
  EXPECT_EQ(w.r.reports, (std::vector<std::string>{
                             "Webview hotkey area screenshot failed: Screenshot already in progress",
                             "Webview hotkey full screenshot failed: Screenshot already in progress",
                             "Webview hotkey screenshot failed: Screenshot already in progress",
                         }));
  try {
    // The guard is destroyed while the exception unwinds, and that poisons the table for later
    // locks.
    auto held = w.manager.hotkeys->lock();
    throw std::runtime_error("fails inside");
  } catch (const std::runtime_error&) {
  }
  // The same press matched at the start of this test. Flows record even when they refuse, so empty
  // calls mean that none was started.
  auto [calls, line] = w.press(keys("q", false, true, false));
  EXPECT_TRUE(calls.empty());
  EXPECT_EQ(line, "");
}

// Setup's start-up on the fake hotkeys, with real threads that the test ends and joins.
struct StartUp {
  Logs logs;
  Recorder r;
  std::shared_ptr<gh::FakeGlobalHotkeys> keys = std::make_shared<gh::FakeGlobalHotkeys>();
  std::shared_ptr<vx::ManualClock> clock = std::make_shared<vx::ManualClock>();
  // Optional so that the destructor can end the app, and what it manages, before joining the
  // threads.
  std::optional<vx::shell::FakeApp> app{std::in_place};
  std::vector<std::thread> threads;
  std::vector<long> pauses;  // ms

  vx::lib::HotkeySetupServices services() {
    vx::lib::HotkeySetupServices s;
    s.backend = keys;
    s.clock = clock;
    // Notes the pause and returns at once, so start-up takes no real time and its pauses can be
    // compared exactly.
    s.sleep = [this](vx::Clock::duration d) {
      pauses.push_back(long(std::chrono::duration_cast<std::chrono::milliseconds>(d).count()));
    };
    s.start_thread = [this](std::function<void()> body) { threads.emplace_back(std::move(body)); };
    s.actions = r.services();
    return s;
  }
  // The loop ends by its quit; the others once the manager and the listener are gone with the app.
  ~StartUp() {
    // The join has to come last: a thread whose loop has not quit, or whose channel still has a
    // sender, would never return. Leaving a thread unjoined would terminate the program when the
    // vector is destroyed.
    keys->quit();
    app.reset();
    for (auto& t : threads) t.join();
  }
  // Polls for what another thread does, up to 2000 times 5 ms, so at least 10 seconds before it
  // gives up. done is asked again after the loop, so it must not change anything. A failure leaves
  // this function, not the calling test.
  static void eventually(const std::function<bool()>& done) {
    for (int i = 0; i < 2000 && !done(); ++i) std::this_thread::sleep_for(5ms);
    ASSERT_TRUE(done());
  }
  std::vector<std::string> lines_of(std::string_view target) {
    std::vector<std::string> out;
    for (const auto& rec : logs.sink->records()) {
      if (rec.target == target) out.push_back(rec.message);
    }
    return out;
  }
};

TEST(HotkeySetup, StartsTheThreadsAndRegistersTheDefaultsInOrder) {
  StartUp s;
  // Declared after s, so this reference is gone before the destructor of s waits for the threads
  // that end with the manager.
  auto manager = vx::lib::start_hotkeys(*s.app, s.services());
  EXPECT_EQ(s.app->state<vx::hotkey::HotkeyManager>(), manager);
  // Two pauses of 100 and 200 ms, then four of 100, which fits one for each default hotkey.
  EXPECT_EQ(s.pauses, (std::vector<long>{100, 200, 100, 100, 100, 100}));
  EXPECT_EQ(s.lines_of("vexamora_lib"),
            (std::vector<std::string>{"✅ Default hotkey registered: Alt+Q for area screenshot",
                                      "✅ Default hotkey registered: Alt+A for full screenshot",
                                      "✅ Emergency hotkey registered: Ctrl+Shift+Escape to close stuck overlays",
                                      "✅ Text assistant hotkey registered: Alt+S"}));
  auto hotkey_lines = s.lines_of("vexamora_lib::hotkey");
  auto waiting = std::find(hotkey_lines.begin(), hotkey_lines.end(), "⏳ Waiting for Windows message window to be created...");
  ASSERT_NE(waiting, hotkey_lines.end());
  // The search starts at the waiting line, so this also checks that the ready line comes after it.
  EXPECT_NE(std::find(waiting, hotkey_lines.end(), "✅ Windows message window is ready!"), hotkey_lines.end());

  // Registration is done on another thread and may still be under way when start_hotkeys returns.
  StartUp::eventually([&] { return s.keys->registered().size() == 4; });
  // The ids follow the order of the lines above: 1 is Alt+Q, 3 is Ctrl+Shift+Escape. The three Alt
  // hotkeys share 0x4001.
  EXPECT_EQ(s.keys->registered(), (std::map<int32_t, gh::Combination>{
                                      {1, {0x4001, 0x51}}, {2, {0x4001, 0x41}}, {3, {0x4006, 0x1B}}, {4, {0x4001, 0x53}}}));
  // A press reaches the action thread, which starts its task.
  s.clock->advance(1s);
  s.keys->press({0x4001, 0x41});
  StartUp::eventually([&] { return s.r.task_count() == 1; });
  EXPECT_EQ(s.r.run_tasks(), (std::vector<std::string>{"screenshot full global_shortcut"}));
  // The main window's key presses reach the listener.
  s.app->emit("keydown", *vx::json::parse(keys("Q", false, true, false)));
  // Needs no polling, unlike the press above: the listener runs inside emit, so the task is
  // already queued.
  EXPECT_EQ(s.r.run_tasks(), (std::vector<std::string>{"screenshot area webview_hotkey"}));
}

TEST(HotkeySetup, GoesOnWhenTheWindowCannotBeMade) {
  StartUp s;
  // Has to be set before start_hotkeys, which makes the threads that ask for the window.
  s.keys->fail_window("no display");
  vx::lib::start_hotkeys(*s.app, s.services());
  EXPECT_TRUE(s.logs.has(Level::Info, "✅ Text assistant hotkey registered: Alt+S"));
  EXPECT_TRUE(s.logs.sink->contains(Level::Info, "vexamora_lib::hotkey", "✅ Windows message window is ready!"));
  // The defaults are still logged as registered, because that follows the queued command. The
  // failure shows later, on another thread, when a request meets the closed channel.
  StartUp::eventually([&] {
    return s.logs.sink->contains(Level::Error, "vexamora_lib::hotkey",
                                 "❌ Failed to send registration request: sending on a closed channel");
  });
  EXPECT_NE(s.app->state<vx::hotkey::HotkeyManager>(), nullptr);
}

}  // namespace
