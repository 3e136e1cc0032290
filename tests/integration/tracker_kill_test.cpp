// Killing the tracker at any moment loses no sample: the tracking driver (the real start, sampling
// loop, queue and sync worker, a tick every half second) is SIGKILLed 20 times at seeded moments
// while the stand-in holds every record upload for a while, so kills land in ticks, in pictures
// being written and in uploads waiting for their answer. A last run drains the queue and is
// stopped with SIGTERM. Then every log line is whole, every queued sample reached the service,
// and the service got at most one record more than queued per kill (the job in flight).
#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "integration/desktop.hpp"
#include "integration/shell_test_support.hpp"
#include "integration/stand_in.hpp"
#include "integration/stand_in_watermarks.hpp"
#include "shell/fake_app.hpp"
#include "support/json.hpp"
#include "tokens/session.hpp"
#include "tokens/storage.hpp"

namespace vxtest {
namespace {

namespace fs = std::filesystem;

constexpr int kKills = 20;
constexpr unsigned kSeed = 19;
constexpr const char* kRecordPath = "/api/v1/sync/log";

struct QueueRow {
  std::string job_type;
  std::string payload;
  std::string status;
};

std::vector<QueueRow> queue_rows(const fs::path& db_path) {
  std::vector<QueueRow> rows;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(db_path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK) {
    sqlite3_busy_timeout(db, 5000);
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT job_type, payload, status FROM upload_queue ORDER BY id", -1, &stmt,
                           nullptr) == SQLITE_OK) {
      auto text = [&](int i) { return std::string(reinterpret_cast<const char*>(sqlite3_column_text(stmt, i))); };
      while (sqlite3_step(stmt) == SQLITE_ROW) rows.push_back({text(0), text(1), text(2)});
    }
    sqlite3_finalize(stmt);
  }
  sqlite3_close(db);
  return rows;
}

// A sample as the service and the queue both name it: its time stamp and whether it went with a
// picture (each picture of a tick is one row and one record).
std::string sample_key(const vx::json::Value& record, bool with_picture) {
  const vx::json::Value* ts = record.find("ts");
  return (ts ? vx::json::write_compact(*ts) : std::string("?")) + (with_picture ? " picture" : " log");
}

std::map<std::string, int> received_records(const StandIn& service) {
  std::map<std::string, int> received;
  for (const std::string& body : service.posted_bodies(kRecordPath)) {
    const auto record = vx::json::parse(body);
    if (record && record->is_object()) ++received[sample_key(*record, record->find("image_url") != nullptr)];
  }
  return received;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST(TrackerKills, SeededKillsLoseNoSampleAndResendAtMostTheJobInFlight) {
  ASSERT_TRUE(has_display()) << "integration tests need a display: run tools/test";
  const fs::path home = fresh_dir("vx-tracker-kills");
  StandIn service(home, /*test_controls=*/true);
  ASSERT_FALSE(service.origin().empty()) << service.output();
  const DemoSession session = demo_sign_in(service);
  ASSERT_FALSE(session.access_token.empty()) << service.output();

  // Signed in, as the program leaves its data folder.
  const fs::path data = home / "data";
  fs::create_directories(data);
  fs::permissions(data, fs::perms::owner_all);
  {
    vx::shell::FakeApp app(data);
    ASSERT_TRUE(vx::tokens::save_user_id(app, session.user_id));
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch()).count();
    ASSERT_TRUE(vx::tokens::save_tokens(
        app, {session.access_token, session.refresh_token, static_cast<std::uint64_t>(now + 900), session.user_id}));
  }
  // Every record upload waits a while for its answer, so kills often find one in flight.
  auto slow = service.post("/_test/faults", vx::json::Value::object(
                                                {{"path", kRecordPath}, {"delay_ms", 150}, {"count", 1000}}));
  ASSERT_TRUE(slow && slow->status == 201);

  const std::string epoch = std::to_string(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
  const fs::path driver_log = home / "driver.txt";
  auto driver = [&] {
    return std::make_unique<Process>(std::vector<std::string>{
        "/usr/bin/env", "VEXAMORA_SERVICE_URL=" + service.origin(), "/bin/sh", "-c",
        "exec '" VEXAMORA_TRACKER_DRIVER "' '" + data.string() + "' " + epoch + " 2>>'" + driver_log.string() + "'"});
  };

  std::mt19937 rng(kSeed);
  std::uniform_int_distribution<int> run_ms(200, 2500);
  for (int kill = 0; kill < kKills; ++kill) {
    auto run = driver();
    std::this_thread::sleep_for(std::chrono::milliseconds(run_ms(rng)));
    run->signal(SIGKILL);
    ASSERT_EQ(run->wait(), 128 + SIGKILL) << read_file(driver_log);
  }

  // The last run drains what the others left, queues samples of its own, and is stopped as the
  // program is.
  const fs::path db = data / "sync_queue.db";
  const std::size_t rows_before = queue_rows(db).size();
  auto last = driver();
  const bool drained = wait_until(
      [&] {
        const auto rows = queue_rows(db);
        return rows.size() > rows_before + 1 && std::none_of(rows.begin(), rows.end(), [](const QueueRow& r) {
          return r.status == "pending";
        });
      },
      std::chrono::seconds(90));
  last->signal(SIGTERM);
  EXPECT_EQ(last->wait(std::chrono::seconds(5)), 0) << read_file(driver_log);
  ASSERT_TRUE(drained) << "the queue never emptied\n" << read_file(driver_log);

  // Every line is one whole record.
  const auto lines = lines_of(read_file(data / "activity_log.jsonl"));
  ASSERT_FALSE(lines.empty());
  for (const std::string& line : lines) {
    const auto record = vx::json::parse(line);
    ASSERT_TRUE(record && record->is_object() && record->find("ts")) << "a torn line: " << line;
  }

  // Every queued sample reached the service; each record beyond the queued ones is a job that a
  // kill cut off after the service had taken it.
  const auto rows = queue_rows(db);
  const auto received = received_records(service);
  std::map<std::string, int> queued;
  std::map<std::string, int> done;
  int pictures = 0;
  for (const QueueRow& row : rows) {
    EXPECT_NE(row.status, "failed_permanent") << row.payload;
    const auto payload = vx::json::parse(row.payload);
    ASSERT_TRUE(payload) << row.payload;
    pictures += row.job_type == "screenshot";
    const std::string key = sample_key(*payload, row.job_type == "screenshot");
    ++queued[key];
    // A row still pending was added after the drain was seen and is not yet due.
    if (row.status == "done") ++done[key];
  }
  int extras = 0;
  for (const auto& [key, count] : queued) {
    const auto it = received.find(key);
    const int got = it == received.end() ? 0 : it->second;
    // Looked up without adding: a key in `done` means a row of that sample is done.
    const int finished = done.count(key) ? done.at(key) : 0;
    EXPECT_GE(got, finished) << key << " done " << finished << " times, received " << got;
    extras += std::max(0, got - count);
  }
  for (const auto& [key, got] : received) {
    if (!queued.count(key)) extras += got;
  }
  EXPECT_LE(extras, kKills);
  std::printf("%zu rows (%d with a picture), %d records beyond them after %d kills\n", rows.size(), pictures, extras,
              kKills);
  // Kills fell in both kinds of tick.
  EXPECT_GT(pictures, 0);
  EXPECT_GT(static_cast<int>(rows.size()), pictures);

  // A line is written after its sample is queued: every sample a line shows was received.
  for (const std::string& line : lines) {
    const auto record = vx::json::parse(line);
    const vx::json::Value* screens = record->find("screens");
    const bool idle = record->find("idle") && record->find("idle")->as_bool().value_or(false);
    if (!idle && (!screens || !screens->is_array() || screens->as_array()->empty())) continue;
    const std::string key = sample_key(*record, !idle);
    if (done.count(key)) EXPECT_TRUE(received.count(key)) << line;
    else EXPECT_TRUE(queued.count(key)) << "a sample was written but never queued: " << line;
  }
  if (::testing::Test::HasFailure()) {
    std::printf("kept for a look: %s\n", home.c_str());
    return;
  }
  std::error_code ec;
  fs::remove_all(home, ec);
}

}  // namespace
}  // namespace vxtest
