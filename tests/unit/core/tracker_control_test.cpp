// Tracking control: the four commands' answers and flags, the start sequence's steps and texts
// on every path, and the mends (flag cleared on an early end, one sampling task at a time, the
// lock released when a step throws).
#include <gtest/gtest.h>

#include <stdexcept>

#include "lib/dispatcher.hpp"
#include "tracker/service/commands.hpp"
#include "tracker_fixture.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using vx::log::Level;

// The log target that the tests pass to messages(), which compares it for equality, so tick
// summaries under kTickTarget do not mix with the start sequence's texts.
constexpr std::string_view kService = "vexamora_lib::tracker::service";

class TrackerControlTest : public vxtest::TrackerFixture {
 protected:
  // The app gets the same shared tracker that the tests call directly, so a start through
  // `tracker` and a later command act on one set of flags. The body runs after the members below
  // are initialised, so both the tracker and the dispatcher exist here.
  TrackerControlTest() {
    app.manage(tracker);
    vx::tracker::register_tracker_commands(dispatcher);
  }

  // The command's answer as compact JSON; the commands never fail.
  std::string call(const std::string& command) {
    // The callback captures this local by reference, so the reply has to arrive before call()
    // returns; pumping the app below gives it the chance to.
    std::vector<vx::shell::Reply> replies;
    EXPECT_TRUE(dispatcher.handle(vx::shell::Call{command, vx::json::Value::object(), "main",
                                                  [&](vx::shell::Reply r) { replies.push_back(std::move(r)); }}));
    app.pump();
    // Not an ASSERT, because those macros return without a value and cannot stand in a function
    // that has a result. The empty case is handled by hand on the next line, before replies[0] is
    // read.
    EXPECT_EQ(replies.size(), 1u) << command;
    if (replies.empty()) return "<no reply>";
    // The prefix makes a failure differ from every JSON answer the tests expect. Text answers keep
    // their JSON quotes, which is why the expected values are raw strings such as "Tracking
    // started" with the quotes inside.
    if (auto* f = std::get_if<vx::shell::FailureReply>(&replies[0])) return "ERR " + f->message;
    return vx::json::write_compact(std::get<vx::shell::JsonReply>(replies[0]).value);
  }

  // Gives the user id in the last line of the activity log, after letting a waiting task take its
  // sample. A missing log file reads as no lines, so "<no task>" means that nothing was sampled.
  std::string task_user() {
    runtime.run_until_idle();
    const auto lines = log_lines();
    if (lines.empty()) return "<no task>";
    auto record = vx::tracker::read_activity_line(lines.back());
    return record ? record->user_id : "<unreadable line>";
  }

  // The callbacks made by services() capture the fixture, whose base part is complete before this
  // member is initialised.
  std::shared_ptr<vx::tracker::Tracker> tracker = std::make_shared<vx::tracker::Tracker>(services());
  vx::lib::Dispatcher dispatcher{app, runtime};
};

TEST_F(TrackerControlTest, CommandsAnswerFixedValuesAndKeepBothFlags) {
  struct Step {
    const char* command;
    const char* answer;
    bool tracking_after;
    bool stopped_after;
  };
  // The rows run in order on one tracker, so each row starts from the flags the row before it
  // left. The second start in a row checks that the answer and both flags stay the same when
  // tracking is already on.
  const Step steps[] = {
      // A new process: both off.
      {"get_tracking_status", "false", false, false},
      {"get_user_manually_stopped_logging", "false", false, false},
      // A stop with tracking off still answers and marks the manual stop.
      {"stop_activity_tracking", R"("Tracking stopped")", false, true},
      {"start_activity_tracking", R"("Tracking started")", true, false},
      {"start_activity_tracking", R"("Tracking started")", true, false},
      {"stop_activity_tracking", R"("Tracking stopped")", false, true},
      {"start_activity_tracking", R"("Tracking started")", true, false},
  };
  write_session("u-1");
  for (const Step& s : steps) {
    EXPECT_EQ(call(s.command), s.answer) << s.command;
    EXPECT_EQ(call("get_tracking_status"), s.tracking_after ? "true" : "false") << "after " << s.command;
    EXPECT_EQ(call("get_user_manually_stopped_logging"), s.stopped_after ? "true" : "false") << "after " << s.command;
  }
  // The status follows the stop at once, while the task still waits for its next tick.
  runtime.run_until_idle();
  EXPECT_EQ(call("stop_activity_tracking"), R"("Tracking stopped")");
  EXPECT_EQ(call("get_tracking_status"), "false");
}

// Start is called directly and the runtime is left alone until the end, so the first group of
// checks sees the sequence by itself, before the task has run.
TEST_F(TrackerControlTest, AFullStartLogsEveryStepInOrder) {
  write_session("u-1");
  tracker->start_activity_tracking(app);
  const auto q = [](const fs::path& p) { return vx::log::quoted(p); };
  // The whole list is compared, so an extra, missing or moved message fails the test, not just a
  // changed text.
  EXPECT_EQ(messages(kService),
            (std::vector<std::string>{"🚀 Tracking started.", "📁 App data directory: " + q(data),
                                      "✅ Screenshots directory ready: " + q(data / "screenshots"),
                                      "✅ Log file path: " + q(data / "activity_log.jsonl"), "✅ SyncQueue initialized",
                                      "👤 User ID found: u-1"}));
  EXPECT_EQ(events, (std::vector<std::string>{"open queue", "worker u-1", "cleanup with queue"}));
  EXPECT_TRUE(fs::is_directory(data / "screenshots"));
  EXPECT_FALSE(fs::exists(data / "activity_log.jsonl"));  // formed, not created
  // The task starts after the sequence, never inside it.
  EXPECT_EQ(load_readers, 0);
  // The clock has not moved, so the one line shows that the task takes its first sample at once
  // and does not wait out an interval first.
  runtime.run_until_idle();
  EXPECT_EQ(load_readers, 1);
  EXPECT_EQ(log_lines().size(), 1u);
}

TEST_F(TrackerControlTest, StartPathsByWhatIsThere) {
  struct Case {
    const char* what;
    // Runs after the loop has reset the fixture, so what it sets, such as queue_error or a missing
    // data folder, holds for this case's start.
    std::function<void(TrackerControlTest&)> setup;
    std::vector<std::string> events;
    // Compared by prefix, so an entry may stop before text that comes from the system, as the one
    // for the screenshots folder does.
    std::vector<std::string> expected_messages;  // each logged (service target)
    std::vector<std::string> absent_messages;    // none of these logged
    std::string task_user;
    bool tracking_after;
  };
  const Case cases[] = {
      {"user stored, queue opens", [](auto& t) { t.write_session("u-1"); },
       {"open queue", "worker u-1", "cleanup with queue"},
       {"👤 User ID found: u-1"},
       {"⚠️ No User ID found! Sync worker will NOT start.", "⚠️ No User ID found for tracking! Using 'unknown'"},
       "u-1",
       true},
      {"no session file", [](auto&) {},
       {"open queue", "cleanup with queue"},
       {"⚠️ No User ID found! Sync worker will NOT start.", "⚠️ No User ID found for tracking! Using 'unknown'"},
       {},
       "unknown",
       true},
      {"a blank session file", [](auto& t) { t.write_session(" \n"); },
       {"open queue", "cleanup with queue"},
       {"⚠️ No User ID found! Sync worker will NOT start."},
       {},
       "unknown",
       true},
      {"queue fails with a user stored",
       [](auto& t) {
         t.write_session("u-1");
         // A queue that cannot be opened does not end the start: the worker is left out, the
         // clean-up runs without a queue, and the task still samples for u-1.
         t.queue_error = "disk I/O error";
       },
       {"open queue", "cleanup without queue"},
       {"❌ Failed to initialize SyncQueue: disk I/O error"},
       {"👤 User ID found: u-1", "✅ SyncQueue initialized"},
       "u-1",
       true},
      {"the user id goes between the two reads",
       [](auto& t) {
         t.write_session("u-1");
         // The worker's user is read before the clean-up and the task's after it. Removing the
         // file in between gives "worker u-1" but a sampled line for "unknown"; the next case
         // writes the file at the same point and gets no worker but a line for u-2.
         t.on_cleanup = [&t] { fs::remove(t.data / "session.id"); };
       },
       {"open queue", "worker u-1", "cleanup with queue"},
       {"⚠️ No User ID found for tracking! Using 'unknown'"},
       {},
       "unknown",
       true},
      {"the user id comes between the two reads",
       [](auto& t) { t.on_cleanup = [&t] { t.write_session("u-2"); }; },
       {"open queue", "cleanup with queue"},
       {"⚠️ No User ID found! Sync worker will NOT start."},
       {"⚠️ No User ID found for tracking! Using 'unknown'"},
       "u-2",
       true},
      {"no application data folder", [](auto& t) { t.app.set_app_data_dir(std::nullopt); },
       {},
       {"❌ Failed to get app data directory: Failed to get app data dir"},
       {"✅ Log file path: " + vx::log::quoted(data / "activity_log.jsonl")},
       "<no task>",
       false},
      {"the screenshots folder cannot be made",
       [](auto& t) {
         fs::create_directories(t.data);
         // A plain file in the folder's place makes creating the directory fail. The data folder
         // has to be made first, since the loop has just removed it.
         std::ofstream(t.data / "screenshots") << "a file";
       },
       {},
       {"❌ Failed to create screenshots directory: "},
       {"✅ Log file path: " + vx::log::quoted(data / "activity_log.jsonl")},
       "<no task>",
       false},
  };
  // Whether a message starting with `text` was logged.
  auto logged = [this](const std::string& text) {
    for (const auto& m : messages(kService)) {
      // rfind with position 0 can match only at the start of the message, so this is a prefix
      // test.
      if (m.rfind(text, 0) == 0) return true;
    }
    return false;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case on a fresh tracker and folder.
    fs::remove_all(data);
    // Undoes the case that takes the folder away; without this, the cases after it would end early
    // as well.
    app.set_app_data_dir(data);
    events.clear();
    reported.clear();
    queue_error.reset();
    on_cleanup = nullptr;
    sink->clear();
    // Built per case so that the flags start off again. It shares the fixture's recorders, which
    // is why those are emptied above.
    auto fresh = std::make_shared<vx::tracker::Tracker>(services());
    c.setup(*this);
    fresh->start_activity_tracking(app);
    EXPECT_EQ(events, c.events);
    for (const auto& m : c.expected_messages) EXPECT_TRUE(logged(m)) << m;
    for (const auto& m : c.absent_messages) EXPECT_FALSE(logged(m)) << m;
    // This call is what runs the task, so the checks on events and messages above cover the start
    // sequence alone.
    EXPECT_EQ(task_user(), c.task_user);
    EXPECT_EQ(fresh->tracking_status(), c.tracking_after);
    // queue_error still holds what the setup put there, so a report is expected in just the cases
    // that set it. The reported text is the logged one without its leading sign.
    EXPECT_EQ(reported, queue_error ? std::vector<std::string>{"Failed to initialize SyncQueue: " + *queue_error}
                                    : std::vector<std::string>{});
    // Its task ends at its next tick.
    fresh->stop_activity_tracking();
    // Lets the stopped task wake and see the flag. Left waiting, it would still be in the runtime
    // when the next case uses the same folder and clock.
    advance(30s);
  }
}

TEST_F(TrackerControlTest, ASecondStartWhileOnDoesNothingElse) {
  write_session("u-1");
  tracker->start_activity_tracking(app);
  runtime.run_until_idle();
  // A copy, because events goes on growing; if the second start ran any step again, the two lists
  // would differ.
  const auto before = events;
  sink->clear();
  EXPECT_EQ(call("start_activity_tracking"), R"("Tracking started")");
  EXPECT_EQ(messages(kService), std::vector<std::string>{"Tracking already started."});
  EXPECT_EQ(events, before);
  EXPECT_EQ(load_readers, 1);
}

TEST_F(TrackerControlTest, AnEarlyEndLeavesTrackingOffSoTheNextStartWorks) {
  app.set_app_data_dir(std::nullopt);
  // The command gives the same answer although the start ended early, so only the status shows
  // that tracking is off.
  EXPECT_EQ(call("start_activity_tracking"), R"("Tracking started")");
  EXPECT_EQ(call("get_tracking_status"), "false");
  app.set_app_data_dir(data);
  sink->clear();
  EXPECT_EQ(call("start_activity_tracking"), R"("Tracking started")");
  // A flag left on by the failed start would give "Tracking already started." here.
  EXPECT_EQ(messages(kService).front(), "🚀 Tracking started.");
  EXPECT_EQ(call("get_tracking_status"), "true");
}

TEST_F(TrackerControlTest, AStepThatThrowsReleasesTheLockAndLeavesTrackingOff) {
  auto broken = services();
  bool fail = true;
  // Keeps the working callback, since the member it came from is replaced on the next line.
  auto open = broken.open_queue;
  broken.open_queue = [&](const fs::path& db) -> vx::Result<vx::tracker::UploadQueue> {
    // Thrown, not returned as an error: a returned error lets the start go on without a queue,
    // while this ends it and has to leave tracking off.
    if (fail) throw std::runtime_error("out of handles");
    return open(db);
  };
  vx::tracker::Tracker t(std::move(broken));
  t.start_activity_tracking(app);
  // Reading the flag takes the lock again: a lock still held would hang here.
  EXPECT_FALSE(t.tracking_status());
  fail = false;
  t.start_activity_tracking(app);
  EXPECT_TRUE(t.tracking_status());
  runtime.run_until_idle();
  // Two starts but one line: the start that threw left no sampling task behind.
  EXPECT_EQ(log_lines().size(), 1u);
}

TEST_F(TrackerControlTest, StopThenStartWithinOneTickLeavesOneSampler) {
  write_session("u-1");
  tracker->start_activity_tracking(app);
  runtime.run_until_idle();
  ASSERT_EQ(log_lines().size(), 1u);
  // Moves the clock without running the runtime, so the first task stays in its wait while the
  // stop and the start are made.
  clock->advance(10s);
  tracker->stop_activity_tracking();
  tracker->start_activity_tracking(app);  // before the first task has looked at the flag again
  runtime.run_until_idle();
  EXPECT_EQ(log_lines().size(), 2u);
  EXPECT_EQ(load_readers, 2);
  // The first task ends at its next tick (30 s); the second samples at 40 s and 70 s.
  advance(20s);
  advance(10s);
  advance(30s);
  // The four lines come from 0 s, 10 s, 40 s and 70 s. A first task that went on sampling would
  // add one at 30 s.
  EXPECT_EQ(log_lines().size(), 4u);
  const auto stops = messages(kService);
  EXPECT_EQ(std::count(stops.begin(), stops.end(), "🛑 Tracking stopped."), 1);
  // Each task counts its own ticks: the first #1 is the first task's at 0 s, and the second task
  // then logs #1 to #3 at 10 s, 40 s and 70 s.
  EXPECT_EQ(messages(vx::log::kTickTarget),
            (std::vector<std::string>{"📝 Tick #1: Logged activity - Active: Code, Idle: false",
                                      "📝 Tick #1: Logged activity - Active: Code, Idle: false",
                                      "📝 Tick #2: Logged activity - Active: Code, Idle: false",
                                      "📝 Tick #3: Logged activity - Active: Code, Idle: true"}));
}

TEST_F(TrackerControlTest, TheCleanUpNeverOverlapsAnAppend) {
  write_session("u-1");
  // Starts as true so that a clean-up that never runs fails the test too.
  bool log_free_during_cleanup = true;
  on_cleanup = [&] {
    // The start holds the log's lock: an append of an earlier task would wait here.
    std::unique_lock lock(tracker->flags()->log_file_mutex(), std::try_to_lock);
    log_free_during_cleanup = lock.owns_lock();
  };
  tracker->start_activity_tracking(app);
  EXPECT_FALSE(log_free_during_cleanup);
}

}  // namespace
