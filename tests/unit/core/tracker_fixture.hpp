/*
 * Builds the services a tracker needs from callbacks that record their calls in the fixture's
 * fields, so a test can compare the order of steps as a plain list of strings. The error and hook
 * fields are looked at when a callback runs, so they can be set after the tracker is built. Time
 * stands still until a test moves the clock, and tasks run only when the test runs the runtime.
 * The callbacks hold a pointer to the fixture, so a tracker must not call them after the fixture
 * is gone.
 */
#pragma once
// A tracker on fakes: an app with its own data folder, a manual runtime and clock, fake input,
// foreground and load, and a recorded queue, worker, clean-up and picture step.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "platform/foreground/fake_foreground.hpp"
#include "platform/input/fake_input.hpp"
#include "platform/load/fake_load.hpp"
#include "shell/fake_app.hpp"
#include "support/log.hpp"
#include "support/runtime.hpp"
#include "tracker/service/tracking.hpp"

namespace vxtest {

namespace fs = std::filesystem;

// A row as the fake queue received it; file_path is empty for a "log" row.
struct QueuedRow {
  std::string job_type;
  std::string user_id;
  std::string payload;
  std::string file_path;
};

class TrackerFixture : public ::testing::Test {
 public:
  static fs::path make_temp_dir() {
    // mkdtemp writes the chosen name over the six X characters in place, so it needs this writable
    // string, which then holds the real path.
    std::string pattern = (fs::temp_directory_path() / "vx-tracker-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp");
    return pattern;
  }

  TrackerFixture() {
    // 16 GiB in total and 4 GiB free, so 75% in use. The ull suffix keeps the shift out of int,
    // where 16 << 30 would overflow.
    load->total = 16ull << 30;
    load->available = 4ull << 30;
    load->cpu = 12.5f;
    foreground->set_foreground_window(vx::platform::foreground::ForegroundWindow{"Code", "main.cpp", {-8, 0, 1920, 1080}});
    input->set_pointer(vx::platform::input::Pointer{100, 200});
  }
  ~TrackerFixture() override { fs::remove_all(tmp); }

  void SetUp() override {
    // The logger is shared by the whole process, so it is reset on both sides of a test; a sink
    // left installed would collect the records of the next one.
    vx::log::reset_logger_for_tests();
    // Every record, the tick summaries (which the program's reporting filter drops) included.
    vx::log::install_logger(sink, [](vx::log::Level, std::string_view) { return vx::log::FilterDecision::Send; });
  }
  void TearDown() override { vx::log::reset_logger_for_tests(); }

  vx::tracker::SamplingDevices devices() {
    vx::tracker::SamplingDevices d;
    d.input = input;
    d.foreground = foreground;
    // The count shows how many readers have been asked for, which the tests use to tell how many
    // sampling tasks have begun. The readers share one set of figures, so a test can change the
    // load while a task runs.
    d.make_load_reader = [this] {
      ++load_readers;
      return std::make_unique<vx::platform::load::FakeLoadReader>(load);
    };
    d.save_screenshots = [this](const fs::path& dir, const std::string& payload,
                                const vx::tracker::AddScreenshotRow& add_row) {
      events.push_back("screenshots");
      picture_payloads.push_back(payload);
      EXPECT_EQ(dir, data);
      // Called before any row is added, so a hook can still change `pictures` or set row_error for
      // this same step.
      if (on_screenshots) on_screenshots();
      std::vector<vx::tracker::ScreenCapture> out;
      for (const auto& s : pictures) {
        if (add_row) {
          // A picture whose row is refused is left out of the result, while the others go on.
          // Without add_row, all pictures are returned and no rows are written.
          if (vx::Status added = add_row(payload, (data / "screenshots" / s.img).string()); !added) continue;
        }
        out.push_back(s);
      }
      return out;
    };
    d.warm_up = [this] {
      events.push_back("warm-up");
      // Stores the reader count at this moment: 0 means that the warm-up came before the first
      // load reader was made.
      readers_at_warm_up.push_back(load_readers);
      if (on_warm_up) on_warm_up();
    };
    return d;
  }

  // Each call gives a new set of callbacks over the same fixture state, so trackers built from
  // separate calls write to the same lists.
  vx::tracker::TrackerServices services() {
    vx::tracker::TrackerServices s;
    s.runtime = &runtime;
    s.devices = devices();
    s.open_queue = [this](const fs::path& db) -> vx::Result<vx::tracker::UploadQueue> {
      events.push_back("open queue");
      EXPECT_EQ(db, data / "sync_queue.db");
      if (queue_error) return vx::Err{*queue_error};
      return queue();
    };
    s.start_worker = [this](vx::shell::App&, const fs::path& db, const fs::path& dir, const std::string& user) {
      events.push_back("worker " + user);
      EXPECT_EQ(db, data / "sync_queue.db");
      EXPECT_EQ(dir, data);
    };
    s.run_cleanup = [this](const fs::path& dir, const std::optional<fs::path>& db) {
      // Whether a database path was passed is kept in the event's text; the path itself is not
      // compared.
      events.push_back(db ? "cleanup with queue" : "cleanup without queue");
      EXPECT_EQ(dir, data);
      if (on_cleanup) on_cleanup();
    };
    s.report_error = [this](const std::string& message) { reported.push_back(message); };
    return s;
  }

  vx::tracker::UploadQueue queue() {
    return vx::tracker::UploadQueue{
        [this](const std::string& user, const std::string& payload) -> vx::Status {
          // Checked on each call, so a test can make rows fail midway and work again later; a
          // refused row is not stored.
          if (row_error) return vx::Err{*row_error};
          rows.push_back({"log", user, payload, ""});
          return {};
        },
        [this](const std::string& user, const std::string& payload, const std::string& file) -> vx::Status {
          if (row_error) return vx::Err{*row_error};
          rows.push_back({"screenshot", user, payload, file});
          return {};
        }};
  }

  void write_session(const std::string& id) {
    // The fixture only names the data folder and does not create it, and a stream cannot open a
    // file in a missing folder.
    fs::create_directories(data);
    std::ofstream(data / "session.id") << id;
  }

  std::vector<std::string> log_lines() const {
    std::ifstream in(data / "activity_log.jsonl");
    std::vector<std::string> out;
    std::string line;
    while (std::getline(in, line)) out.push_back(line);
    return out;
  }

  // Messages of one target, in order.
  std::vector<std::string> messages(std::string_view target) const {
    std::vector<std::string> out;
    for (const auto& r : sink->records()) {
      if (r.target == target) out.push_back(r.message);
    }
    return out;
  }

  // Runs what is due, then moves the clock by `d` and runs what came due.
  void advance(vx::Clock::duration d) {
    // Lets a task that has just been started take its first sample and begin its wait at the
    // present time. Without this, its first run would come after the jump, and its wait would
    // count from there.
    runtime.run_until_idle();
    clock->advance(d);
    runtime.run_until_idle();
  }

  // The members below are initialised in this order, and several need an earlier one: data needs
  // tmp, app needs data, and runtime needs clock.
  fs::path tmp = make_temp_dir();
  fs::path data = tmp / "data";
  vx::shell::FakeApp app{data};
  std::shared_ptr<vx::ManualClock> clock = std::make_shared<vx::ManualClock>();
  vx::ManualRuntime runtime{clock};
  std::shared_ptr<vx::platform::input::FakeInput> input = std::make_shared<vx::platform::input::FakeInput>();
  std::shared_ptr<vx::platform::foreground::FakeForeground> foreground =
      std::make_shared<vx::platform::foreground::FakeForeground>();
  std::shared_ptr<vx::platform::load::FakeLoadFigures> load = std::make_shared<vx::platform::load::FakeLoadFigures>();
  std::shared_ptr<vx::log::CapturingSink> sink = std::make_shared<vx::log::CapturingSink>();

  int load_readers = 0;
  std::vector<std::string> events;
  std::vector<std::string> reported;
  std::vector<QueuedRow> rows;
  std::vector<std::string> picture_payloads;
  std::vector<vx::tracker::ScreenCapture> pictures;
  std::vector<int> readers_at_warm_up;
  std::function<void()> on_warm_up;
  std::function<void()> on_screenshots;
  std::function<void()> on_cleanup;
  std::optional<std::string> queue_error;
  std::optional<std::string> row_error;
};

}  // namespace vxtest
