// The worker's passes on a manual clock against a loopback server, its pacing after outages,
// its stop, its start (one per process) and its token read.
#include <gtest/gtest.h>
#include <httplib.h>
#include <sqlite3.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "auth/device_id.hpp"
#include "shell/fake_app.hpp"
#include "support/clock.hpp"
#include "support/http.hpp"
#include "support/log.hpp"
#include "support/runtime.hpp"
#include "support/test_server.hpp"
#include "tokens/context.hpp"
#include "tokens/requests.hpp"
#include "tokens/storage.hpp"
#include "tracker/sync/queue.hpp"
#include "tracker/sync/worker.hpp"

namespace {

namespace fs = std::filesystem;
namespace s = vx::tracker::sync;
using std::chrono::seconds;
using vx::log::Level;
using vx::testing::TestServer;

constexpr std::string_view kSync = "vexamora_lib::tracker::sync";
constexpr std::string_view kTokens = "vexamora_lib::tokens";

// mkdtemp creates a uniquely named folder and writes its name over the X's in place, so the
// pattern has to be a mutable string. The caller owns the folder and removes it.
fs::path make_temp_dir(const char* stem) {
  std::string pattern = (fs::temp_directory_path() / (std::string(stem) + "-XXXXXX")).string();
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp");
  return pattern;
}

// "status retries" of every row, by id.
std::vector<std::string> rows(const fs::path& db) {
  // Reads through a connection of its own, so the tests see what was committed to the file rather
  // than what the queue object believes. If the table is missing, prepare leaves the statement
  // null, stepping it returns no row, and the result is empty.
  std::vector<std::string> out;
  sqlite3* raw = nullptr;
  sqlite3_open(db.c_str(), &raw);
  sqlite3_busy_timeout(raw, 5000);  // the worker may be writing meanwhile
  sqlite3_stmt* stmt = nullptr;
  // SQLite joins the two columns into text itself, so a retry count too large for a 32-bit integer
  // still comes out exactly, as in "failed_permanent 4294967296".
  sqlite3_prepare_v2(raw, "SELECT status || ' ' || retries FROM upload_queue ORDER BY id", -1, &stmt, nullptr);
  while (sqlite3_step(stmt) == SQLITE_ROW) out.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)));
  sqlite3_finalize(stmt);
  sqlite3_close(raw);
  return out;
}

// Gives "missing" for an index past the end, so a polling test can ask for a row without checking
// first how many there are.
std::string row(const fs::path& db, std::size_t index) {
  const auto all = rows(db);
  return index < all.size() ? all[index] : "missing";
}

// Changes the database behind the queue's back, to set up states the queue's own calls don't
// produce here: dropped tables, refusing triggers, rewritten columns.
void exec(const fs::path& db, const std::string& sql) {
  sqlite3* raw = nullptr;
  sqlite3_open(db.c_str(), &raw);
  sqlite3_busy_timeout(raw, 5000);
  char* error = nullptr;
  const int rc = sqlite3_exec(raw, sql.c_str(), nullptr, nullptr, &error);
  // SQLite owns the error text, so it is copied before being freed. The throw waits until the
  // connection is closed; otherwise a failing statement would leak it.
  std::string text = error ? error : "";
  sqlite3_free(error);
  sqlite3_close(raw);
  if (rc != SQLITE_OK) throw std::runtime_error(text);
}

class SyncWorkerTest : public ::testing::Test {
 protected:
  // The folder and database path are declared ahead of the other members, so both are ready when
  // the body opens the queue.
  SyncWorkerTest() : dir(make_temp_dir("vx-worker")), db(dir / "sync_queue.db") {
    auto opened = s::SyncQueue::open(db);
    if (!opened) throw std::runtime_error(opened.error());
    queue.emplace(*opened);
    serve_everything(server);
  }
  // This body runs before the members are destroyed, so the queue still exists while its file is
  // unlinked. POSIX allows removing open files.
  ~SyncWorkerTest() override { fs::remove_all(dir); }
  void SetUp() override {
    // The logger is set through free functions and outlives the fixture. Resetting it on both
    // sides of a test keeps one test's records and sink out of the next.
    vx::log::reset_logger_for_tests();
    vx::log::install_logger(sink);
  }
  void TearDown() override { vx::log::reset_logger_for_tests(); }

  // Healthy answers for each endpoint the worker's passes use here. A test then overrides just the
  // route it wants to break, and restores it with another reply.
  static void serve_everything(TestServer& to) {
    to.reply("POST", "/api/v1/sync/log", 200, "{}", "application/json");
    to.reply("POST", "/api/v1/sync/error", 200, "{}", "application/json");
    to.reply("GET", "/health", 200, R"({"status":"ok"})", "application/json");
    to.reply("GET", "/api/v1/upload/health", 200, R"({"status":"ok","r2_configured":true})", "application/json");
    to.reply("PUT", "/files/k1", 200, "");
    // The signed upload address points back at the same server, so the picture's PUT can be
    // counted and made to fail like the other requests.
    to.reply("GET", "/api/v1/sync/signature", 200,
             R"({"upload_url":")" + to.url("/files/k1?signature=s") + R"(","public_url":"https://cdn.example/k1"})",
             "application/json");
  }

  // The callbacks capture the fixture, so the worker must not outlive it. The worker is declared
  // after the token, the counter and the captured messages, and is therefore destroyed before
  // them.
  s::WorkerServices services(const std::string& origin) {
    s::WorkerServices out;
    out.client = std::make_shared<const vx::http::Client>();
    out.service_origin = origin;
    out.api_base = origin + "/api/v1";
    // Returns the fixture's token as it is at the moment of the call, so a test can sign in or out
    // between passes. The counter shows how often the worker asks.
    out.access_token = [this] {
      ++token_reads;
      return token;
    };
    out.capture_message = [this](std::string_view m) { captured.emplace_back(m); };
    out.clock = clock;
    return out;
  }
  // Replaces any earlier worker, which leaves references returned by previous calls dangling.
  s::SyncWorker& make_worker(const std::string& origin, const std::string& user = "u1") {
    worker.emplace(s::WorkerStart{dir, db, user}, services(origin));
    return *worker;
  }
  s::SyncWorker& make_worker() { return make_worker(server.origin()); }

  // Moves the clock a second before adding, so successive rows get different creation times. A
  // failed assertion here returns only from this helper, not from the calling test.
  void add_log(const std::string& payload = "{}", const std::string& user = "u1") {
    clock->advance(seconds(1));
    ASSERT_TRUE(queue->add_log_job(payload, user, *clock).ok());
  }
  std::vector<std::string> paths() const {
    std::vector<std::string> out;
    for (const auto& r : server.requests()) out.push_back(r.method + " " + r.path);
    return out;
  }
  // Compares the path alone, without the method. The signed upload counts under "/files/k1"
  // although its address carries a query.
  std::size_t count(const std::string& path) const {
    std::size_t n = 0;
    for (const auto& r : server.requests()) n += r.path == path;
    return n;
  }
  // The worker's loop on the manual clock: a pass, then its pause, until `until`.
  void run_until(vx::Clock::time_point until, std::vector<vx::Clock::duration>* pauses = nullptr) {
    while (clock->now() < until) {
      // A zero pause means there may be more work at once, so the loop runs again without moving
      // the clock. It ends only if the worker sooner or later asks for a real pause. A worker must
      // have been made first.
      const auto pause = worker->run_pass();
      if (pauses && pause > vx::Clock::duration::zero()) pauses->push_back(pause);
      // The advance is cut to the time left, so the clock lands exactly on the limit, while the
      // recorded pause stays whole. With 85 s left and a pause of 300 s, 300 is recorded and the
      // clock moves 85 s.
      if (pause > vx::Clock::duration::zero()) clock->advance(std::min(pause, until - clock->now()));
    }
  }

  fs::path dir;
  fs::path db;
  std::optional<s::SyncQueue> queue;
  TestServer server;
  std::shared_ptr<vx::ManualClock> clock = std::make_shared<vx::ManualClock>();
  std::optional<std::string> token = "T1";
  int token_reads = 0;
  std::vector<std::string> captured;
  std::optional<s::SyncWorker> worker;
  std::shared_ptr<vx::log::CapturingSink> sink = std::make_shared<vx::log::CapturingSink>();
};

// The token is read only when there are jobs to send, so an idle worker costs neither a token
// renewal nor a log line.
TEST_F(SyncWorkerTest, AnEmptyQueuePausesWithoutReadingTheTokenOrLogging) {
  auto& w = make_worker();
  EXPECT_EQ(w.run_pass(), s::kSyncIdlePause);
  EXPECT_EQ(token_reads, 0);
  EXPECT_TRUE(sink->records().empty());
  EXPECT_EQ(server.request_count(), 0u);
}

TEST_F(SyncWorkerTest, SevenJobsGoInBatchesOfFiveWithoutAPause) {
  for (int i = 1; i <= 7; ++i) add_log(R"({"n":)" + std::to_string(i) + "}");
  auto& w = make_worker();

  // Five of the seven rows go in the first pass and two in the second. Even the part-filled batch
  // returns zero; only a pass that finds nothing asks for the idle pause.
  EXPECT_EQ(w.run_pass(), vx::Clock::duration::zero());
  EXPECT_EQ(count("/api/v1/sync/log"), 5u);
  EXPECT_EQ(token_reads, 1);
  EXPECT_EQ(w.run_pass(), vx::Clock::duration::zero());
  EXPECT_EQ(count("/api/v1/sync/log"), 7u);
  EXPECT_EQ(w.run_pass(), s::kSyncIdlePause);
  // One read for each pass that had jobs, not one per job: seven jobs in two batches make two
  // reads, and the empty third pass adds none.
  EXPECT_EQ(token_reads, 2);

  EXPECT_EQ(rows(db), std::vector<std::string>(7, "done 0"));
  std::vector<std::string> bodies;
  for (const auto& r : server.requests()) bodies.push_back(r.body);
  EXPECT_EQ(bodies, (std::vector<std::string>{R"({"n":1})", R"({"n":2})", R"({"n":3})", R"({"n":4})", R"({"n":5})",
                                               R"({"n":6})", R"({"n":7})"}));
  EXPECT_TRUE(sink->contains(Level::Info, kSync, "🔄 Processing job: 1 (log) [retry: 0]"));
  EXPECT_TRUE(sink->contains(Level::Info, kSync, "✅ Job 7 done"));
}

// The user is a filter on the queue, not a property of the transfer: another user's row stays
// pending, with no attempt used, until that user is set. The change counts from the next pass.
TEST_F(SyncWorkerTest, OnlyTheCurrentUsersRowsGoAndAHandedOverUserTakesTheirs) {
  add_log(R"({"who":"u1"})", "u1");
  add_log(R"({"who":"u2"})", "u2");
  auto& w = make_worker();

  w.run_pass();
  EXPECT_EQ(rows(db), (std::vector<std::string>{"done 0", "pending 0"}));
  w.set_user_id("u2");
  w.run_pass();
  EXPECT_EQ(rows(db), (std::vector<std::string>{"done 0", "done 0"}));
}

TEST_F(SyncWorkerTest, RowsFromBeforeOwnersAreTheWorkersUsers) {
  // The insert names no owner, which is how a row looks when it was written without one. Such a
  // row must not be stranded, so the worker takes it for its current user.
  exec(db, "INSERT INTO upload_queue (job_type, payload, status, created_at) VALUES ('log', '{}', 'pending', 1)");
  make_worker().run_pass();
  EXPECT_EQ(rows(db), std::vector<std::string>{"done 0"});
}

TEST_F(SyncWorkerTest, OtherJobTypesAreMarkedDoneWithoutARequest) {
  // Queued as a screenshot so that the row carries a file path, then given another type. That lets
  // the test show that finishing an unknown type leaves the file alone.
  ASSERT_TRUE(queue->add_screenshot_job("{}", (dir / "keep.webp").string(), "u1", *clock).ok());
  exec(db, "UPDATE upload_queue SET job_type = 'video'");
  std::ofstream(dir / "keep.webp") << "x";
  make_worker().run_pass();
  EXPECT_EQ(rows(db), std::vector<std::string>{"done 0"});
  EXPECT_EQ(server.request_count(), 0u);
  EXPECT_TRUE(fs::exists(dir / "keep.webp"));
  EXPECT_TRUE(sink->contains(Level::Info, kSync, "🔄 Processing job: 1 (video) [retry: 0]"));
  EXPECT_TRUE(sink->contains(Level::Info, kSync, "✅ Job 1 done"));
}

TEST_F(SyncWorkerTest, AnUploadedPictureGoesOnlyOnceItsRowIsDone) {
  const fs::path picture = dir / "screen0_1.webp";
  std::ofstream(picture) << "webp";
  ASSERT_TRUE(queue->add_screenshot_job("{}", picture.string(), "u1", *clock).ok());
  // The trigger refuses each update of the table, so the upload succeeds but the row cannot be
  // marked done. It also blocks any change to the retry count, hence "pending 0".
  exec(db, "CREATE TRIGGER refuse BEFORE UPDATE ON upload_queue BEGIN SELECT RAISE(ABORT, 'busy'); END");
  auto& w = make_worker();

  w.run_pass();
  EXPECT_EQ(rows(db), std::vector<std::string>{"pending 0"});
  EXPECT_TRUE(fs::exists(picture)) << "the row is still pending: its next upload needs the file";

  exec(db, "DROP TRIGGER refuse");
  w.run_pass();
  EXPECT_EQ(rows(db), std::vector<std::string>{"done 0"});
  EXPECT_FALSE(fs::exists(picture));
  // The picture was sent twice, once for each pass. A job can reach the server more than once;
  // deleting the file before the row is done would make that second upload impossible.
  EXPECT_EQ(count("/files/k1"), 2u);
}

TEST_F(SyncWorkerTest, APictureThatCannotBeRemovedLeavesTheRowDone) {
  const fs::path picture = dir / "screen0_1.webp";
  std::ofstream(picture) << "webp";
  ASSERT_TRUE(queue->add_screenshot_job("{}", picture.string(), "u1", *clock).ok());
  // Once uploaded, a folder takes the file's place: the removal fails.
  server.on("PUT", "/files/k1", [&](const httplib::Request&, httplib::Response& res) {
    // The file has to go first, since a folder cannot be created under a name that a file still
    // holds.
    fs::remove(picture);
    fs::create_directory(picture);
    res.status = 200;
  });

  make_worker().run_pass();

  EXPECT_EQ(rows(db), std::vector<std::string>{"done 0"});
  EXPECT_TRUE(sink->contains(Level::Info, kSync, "✅ Job 1 done"));
  // The expected text is what Linux reports for unlinking a directory. A failed cleanup is only a
  // warning: the row stays done, since trying again would upload the picture a second time.
  EXPECT_TRUE(sink->contains(Level::Warn, kSync,
                             "⚠️ Job 1 succeeded but file cleanup failed: Is a directory (os error 21)"));
}

TEST_F(SyncWorkerTest, AFailedFetchIsLoggedReportedAndPaused) {
  // Dropped after the queue was opened, so opening succeeds and only the fetch fails.
  exec(db, "DROP TABLE upload_queue");
  auto& w = make_worker();
  // A failed fetch takes the idle pause rather than zero; otherwise a broken database would make
  // the loop spin.
  EXPECT_EQ(w.run_pass(), s::kSyncIdlePause);
  ASSERT_EQ(captured.size(), 1u);
  EXPECT_EQ(captured[0], "Failed to get pending sync jobs: no such table: upload_queue");
  EXPECT_TRUE(sink->contains(Level::Error, kSync, "❌ Failed to get pending jobs: no such table: upload_queue"));
}

TEST_F(SyncWorkerTest, AnUnreadableRowIsSetAsideAndTheRestGoOn) {
  add_log("first");
  add_log(R"({"ok":2})");
  add_log(R"({"ok":3})");
  // 4294967296 is 2^32, one more than an unsigned 32-bit counter can hold, though SQLite stores it
  // without trouble.
  exec(db, "UPDATE upload_queue SET retries = 4294967296 WHERE id = 1");
  auto& w = make_worker();

  // Zero, so the remaining rows are not held up by the bad one. Setting it aside changes its
  // status but keeps its retry count, and takes it out of later fetches.
  EXPECT_EQ(w.run_pass(), vx::Clock::duration::zero());
  ASSERT_EQ(captured.size(), 1u);
  EXPECT_EQ(rows(db)[0], "failed_permanent 4294967296");
  w.run_pass();
  EXPECT_EQ(rows(db), (std::vector<std::string>{"failed_permanent 4294967296", "done 0", "done 0"}));
}

TEST_F(SyncWorkerTest, AServiceOutageCostsOneAttemptThenWaitsForTheHealthProbe) {
  for (int i = 0; i < 3; ++i) add_log();
  server.reply("POST", "/api/v1/sync/log", 503, "down");
  server.reply("GET", "/health", 503, "down");
  auto& w = make_worker();

  EXPECT_EQ(w.run_pass(), seconds(5));
  // The first failure ends the batch. The two rows behind it are not tried, so an outage doesn't
  // use up attempts across the whole queue.
  EXPECT_EQ(rows(db), (std::vector<std::string>{"pending 1", "pending 0", "pending 0"}));
  EXPECT_EQ(w.outage(), s::Outage::Service);
  // Before the probe is due nothing is sent; a failed probe doubles the wait.
  clock->advance(seconds(2));
  // Of the 5 s wait 2 s have passed, so the pass returns the remaining 3 s and leaves the backoff
  // as it was.
  EXPECT_EQ(w.run_pass(), seconds(3));
  EXPECT_EQ(count("/health"), 0u);
  clock->advance(seconds(3));
  EXPECT_EQ(w.run_pass(), seconds(10));
  EXPECT_EQ(count("/health"), 1u);
  EXPECT_EQ(count("/api/v1/sync/log"), 1u);

  server.reply("GET", "/health", 200, "ok");
  server.reply("POST", "/api/v1/sync/log", 200, "{}");
  // The longest wait is 300 s, so a run of 301 s is certain to include a due probe, whatever the
  // backoff has reached.
  run_until(clock->now() + seconds(301));
  EXPECT_EQ(rows(db), (std::vector<std::string>{"done 1", "done 0", "done 0"}));
  EXPECT_EQ(w.outage(), s::Outage::None);
  // The one failed attempt was reported; the failed health probe was not.
  EXPECT_EQ(count("/api/v1/sync/error"), 1u);
}

TEST_F(SyncWorkerTest, BackoffDoublesToFiveMinutesAndASuccessResetsIt) {
  add_log();
  server.reply("POST", "/api/v1/sync/log", 503, "down");
  server.reply("GET", "/health", 503, "down");
  auto& w = make_worker();

  std::vector<vx::Clock::duration> pauses;
  run_until(clock->now() + seconds(1300), &pauses);
  // Each wait doubles until 160 would become 320, which is capped at 300. The first six add up to
  // 315 s, so 1300 s leaves room for several capped waits.
  const std::vector<vx::Clock::duration> expected{seconds(5), seconds(10), seconds(20), seconds(40),
                                                  seconds(80), seconds(160), seconds(300), seconds(300)};
  ASSERT_GE(pauses.size(), expected.size());
  EXPECT_EQ(std::vector<vx::Clock::duration>(pauses.begin(), pauses.begin() + 8), expected);
  // Nine probes or so have failed by now, but only a job's own transfer counts as an attempt.
  EXPECT_EQ(rows(db), std::vector<std::string>{"pending 1"});

  // The probe passes but the job fails again: the next wait stays long.
  server.reply("GET", "/health", 200, "ok");
  pauses.clear();
  // The previous run cut its last wait short, so the first pass here returns just the remainder.
  // The probe then comes due, the job is tried and fails, and the full 300 s follows.
  run_until(clock->now() + seconds(301), &pauses);
  EXPECT_EQ(rows(db), std::vector<std::string>{"pending 2"});
  EXPECT_EQ(pauses.back(), seconds(300));

  server.reply("POST", "/api/v1/sync/log", 200, "{}");
  run_until(clock->now() + seconds(301));
  EXPECT_EQ(rows(db), std::vector<std::string>{"done 2"});
  // After a success the next outage starts over at five seconds.
  add_log();
  server.reply("POST", "/api/v1/sync/log", 500, "down");
  EXPECT_EQ(w.run_pass(), seconds(5));
}

TEST_F(SyncWorkerTest, AStorageOutageWaitsForTheStorageToBeConfigured) {
  for (const char* name : {"p1.webp", "p2.webp"}) {
    std::ofstream(dir / name) << "webp";
    ASSERT_TRUE(queue->add_screenshot_job("{}", (dir / name).string(), "u1", *clock).ok());
  }
  server.reply("PUT", "/files/k1", 502, "");
  // The probe answers 200 but says the storage is not configured. The status alone is not enough;
  // the flag in the body decides.
  server.reply("GET", "/api/v1/upload/health", 200, R"({"status":"ok","r2_configured":false})", "application/json");
  auto& w = make_worker();

  EXPECT_EQ(w.run_pass(), seconds(5));
  EXPECT_EQ(w.outage(), s::Outage::Storage);
  clock->advance(seconds(5));
  EXPECT_EQ(w.run_pass(), seconds(10));
  EXPECT_EQ(count("/api/v1/upload/health"), 1u);
  // Each kind of outage has its own probe: a storage failure does not ask the general health
  // endpoint.
  EXPECT_EQ(count("/health"), 0u);

  server.reply("GET", "/api/v1/upload/health", 200, R"({"status":"ok","r2_configured":true})", "application/json");
  server.reply("PUT", "/files/k1", 200, "");
  clock->advance(seconds(10));
  // A single pass does it all: the wait is over, the probe passes, and both pictures are uploaded
  // without another pause.
  w.run_pass();
  EXPECT_EQ(rows(db), (std::vector<std::string>{"done 1", "done 0"}));
}

TEST_F(SyncWorkerTest, ARefusedTokenWaitsForAUsableOne) {
  add_log();
  add_log();
  // With no token the request is still sent, and it is the server's 401 that puts the worker into
  // the auth outage.
  token.reset();
  server.reply("POST", "/api/v1/sync/log", 401, R"({"detail":"no token"})");
  auto& w = make_worker();

  EXPECT_EQ(w.run_pass(), seconds(5));
  EXPECT_EQ(w.outage(), s::Outage::Auth);
  // Advancing by each returned pause makes every wait run out, so it is the absent token and not
  // the clock that holds the jobs back.
  for (int i = 0; i < 5; ++i) clock->advance(w.run_pass());
  EXPECT_EQ(count("/api/v1/sync/log"), 1u);
  EXPECT_EQ(rows(db), (std::vector<std::string>{"pending 1", "pending 0"}));

  // Signed in again.
  token = "T2";
  server.reply("POST", "/api/v1/sync/log", 200, "{}");
  run_until(clock->now() + seconds(301));
  EXPECT_EQ(rows(db), (std::vector<std::string>{"done 1", "done 0"}));
  // The header shows that the new token was read after the outage rather than one remembered from
  // before it.
  EXPECT_EQ(server.requests().back().header("Authorization"), "Bearer T2");
}

TEST_F(SyncWorkerTest, AnHourOfflineThenOnlineDrainsEveryRowForOneAttempt) {
  // Keeps a port on which connections fail, so the worker can later find a real server at the very
  // same address.
  std::optional<vx::testing::ClosedPort> closed(std::in_place);
  const int port = closed->port();
  const std::string origin = "http://127.0.0.1:" + std::to_string(port);
  make_worker(origin);

  // 120 ticks, one every 30 s, each adding a row; the worker runs between them.
  for (int tick = 0; tick < 120; ++tick) {
    // Added directly rather than through add_log, which would move the clock by an extra second.
    // The ticks make exactly 120 × 30 s, one hour.
    ASSERT_TRUE(queue->add_log_job(R"({"tick":)" + std::to_string(tick) + "}", "u1", *clock).ok());
    run_until(clock->now() + seconds(30));
  }
  EXPECT_EQ(worker->outage(), s::Outage::Service);

  // The port must be given up before the new server can bind it.
  closed.reset();
  httplib::Server online;
  online.Get("/health", [](const httplib::Request&, httplib::Response& res) { res.set_content("ok", "text/plain"); });
  online.Post("/api/v1/sync/log", [](const httplib::Request&, httplib::Response& res) { res.set_content("{}", "application/json"); });
  online.Post("/api/v1/sync/error", [](const httplib::Request&, httplib::Response& res) { res.set_content("{}", "application/json"); });
  // Checked before the serving thread starts: an assertion returning past a joinable thread would
  // terminate the process.
  ASSERT_TRUE(online.bind_to_port("127.0.0.1", port)) << "the port was taken meanwhile";
  std::thread serving([&] { online.listen_after_bind(); });
  for (int i = 0; i < 5000 && !online.is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));

  // 120 rows are 24 batches of five. Their passes return zero, so once the probe passes the queue
  // drains without the manual clock moving.
  run_until(clock->now() + seconds(301));
  online.stop();
  serving.join();

  std::vector<std::string> expected(120, "done 0");
  expected[0] = "done 1";
  EXPECT_EQ(rows(db), expected);
}

TEST_F(SyncWorkerTest, AStopCutsTheTransferOffAndTheJobKeepsItsAttempts) {
  add_log();
  server.on("POST", "/api/v1/sync/log", [this](const httplib::Request&, httplib::Response& res) {
    server.wait_for_release();
    res.status = 200;
  });
  auto& w = make_worker();
  std::stop_source stop;
  vx::Clock::duration pause{};
  std::thread pass([&] { pause = w.run_pass(stop.get_token()); });
  // Waits until the request has arrived, so the stop hits a transfer in progress and not a pass
  // that has yet to begin.
  ASSERT_TRUE(server.wait_for_requests(1));

  stop.request_stop();
  // Joined before the server is released: the pass can only end because the stop broke the
  // transfer off, not because an answer came. The join also makes the pause readable here without
  // a race.
  pass.join();
  server.release();

  EXPECT_EQ(pause, vx::Clock::duration::zero());
  // A transfer cut off by a stop is not a failure: no attempt is charged, nothing is reported, and
  // the row is there for the next start.
  EXPECT_EQ(rows(db), std::vector<std::string>{"pending 0"});
  EXPECT_EQ(count("/api/v1/sync/error"), 0u);
  for (const auto& r : sink->records()) EXPECT_EQ(r.message.find("failed"), std::string::npos) << r.message;
}

// ---- the worker of the program --------------------------------------------------------------

class SyncWorkerStartTest : public SyncWorkerTest {
 protected:
  // The base fixture is already built, so the server's address is known. The environment belongs
  // to the whole process, so the destructor clears it for later tests.
  SyncWorkerStartTest() { ::setenv("VEXAMORA_SERVICE_URL", server.origin().c_str(), 1); }
  ~SyncWorkerStartTest() override { ::unsetenv("VEXAMORA_SERVICE_URL"); }
};

bool eventually(const std::function<bool()>& done) {
  // Bounded so that a broken worker fails the test instead of hanging it.
  for (int i = 0; i < 2000 && !done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return done();
}

TEST_F(SyncWorkerStartTest, OnePerProcessLaterStartsHandOverTheirUserAndTheStopJoinsIt) {
  vx::shell::FakeApp app(dir);
  // Declared after the app and so destroyed before it, which keeps the app alive for as long as
  // the runtime exists.
  vx::PoolRuntime runtime;
  // The last record's transfer is held far longer than the stop waits: the stop cuts it off.
  server.on("POST", "/api/v1/sync/log", [this](const httplib::Request& req, httplib::Response& res) {
    if (req.body.find("held") != std::string::npos) server.wait_for_release(std::chrono::seconds(30));
    res.status = 200;
  });
  add_log(R"({"who":"u1"})", "u1");
  add_log(R"({"who":"u2"})", "u2");
  add_log(R"({"who":"u2","held":true})", "u2");

  EXPECT_TRUE(s::start_sync_worker(app, runtime, {dir, db, "u1"}));
  ASSERT_TRUE(eventually([&] { return row(db, 0) == "done 0"; }));
  // False means that no second worker was started, yet the call still has an effect: the running
  // worker takes over u2, which the next row's completion proves.
  EXPECT_FALSE(s::start_sync_worker(app, runtime, {dir, db, "u2"}));
  ASSERT_TRUE(eventually([&] { return row(db, 1) == "done 0"; }));
  ASSERT_TRUE(server.wait_for_requests(3, std::chrono::seconds(20)));
  EXPECT_EQ(count("/api/v1/sync/log"), 3u) << "a second worker would have sent rows twice";

  // The limit of 10 s is well below the 30 s hold, so true shows that the transfer was cut off and
  // not waited out.
  EXPECT_TRUE(runtime.stop(std::chrono::seconds(10)));
  server.release();
  EXPECT_EQ(row(db, 2), "pending 0");
  EXPECT_EQ(count("/api/v1/sync/error"), 0u);
}

// ---- the worker's token read ------------------------------------------------------------------

class SyncTokenTest : public ::testing::Test {
 protected:
  SyncTokenTest() : dir(make_temp_dir("vx-synctoken")) {
    // A machine id file and a fixed host name stand in for the real ones, so the device's identity
    // is the same on any machine.
    std::ofstream(dir / "machine-id") << "machine-1\n";
    app = std::make_unique<vx::shell::FakeApp>(dir / "data");
    vx::tokens::use_runtime(*app, runtime);
    vx::tokens::token_context(*app).use_device_sources(
        vx::auth::DeviceSources{{dir / "machine-id"}, [] { return std::optional<std::string>("host-1"); }});
    ::setenv("VEXAMORA_SERVICE_URL", server.origin().c_str(), 1);
  }
  ~SyncTokenTest() override {
    ::unsetenv("VEXAMORA_SERVICE_URL");
    fs::remove_all(dir);
  }
  void SetUp() override {
    vx::log::reset_logger_for_tests();
    vx::log::install_logger(sink);
  }
  void TearDown() override { vx::log::reset_logger_for_tests(); }

  std::uint64_t now() const { return vx::unix_seconds(*clock); }
  // Writes the record as raw text, past the token storage, so a test can leave one that is
  // incomplete or not JSON at all. The stream is a temporary and closes at the end of its
  // statement, so the text is on file before the mode is changed.
  void store_text(const std::string& text) {
    fs::create_directories(dir / "data");
    std::ofstream(dir / "data" / "tokens.json") << text;
    ::chmod((dir / "data" / "tokens.json").c_str(), 0600);
  }
  void store(std::uint64_t expires_at) {
    ASSERT_TRUE(vx::tokens::token_context(*app)
                    .store_new_session(*app, vx::tokens::TokenStorage{"A1", "R1", expires_at, "u1"})
                    .ok());
  }
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    for (const auto& r : sink->records()) out.push_back(r.target + " " + std::string(vx::log::level_name(r.level)) + " " + r.message);
    return out;
  }

  fs::path dir;
  TestServer server;
  std::shared_ptr<vx::ManualClock> clock = std::make_shared<vx::ManualClock>();
  vx::ManualRuntime runtime{clock};
  std::unique_ptr<vx::shell::FakeApp> app;
  std::shared_ptr<vx::log::CapturingSink> sink = std::make_shared<vx::log::CapturingSink>();
};

TEST_F(SyncTokenTest, NoRecordOrAnUnreadableOneGivesNoTokenSilently) {
  EXPECT_EQ(vx::tokens::read_sync_access_token(*app), std::nullopt);
  // The expiry lies far in the future, so the missing field is the reason for getting no token,
  // not its age.
  store_text(R"({"access_token":"A","expires_at":99999999999,"user_id":"u"})");  // no refresh_token
  EXPECT_EQ(vx::tokens::read_sync_access_token(*app), std::nullopt);
  store_text("not json");
  EXPECT_EQ(vx::tokens::read_sync_access_token(*app), std::nullopt);
  EXPECT_TRUE(sink->records().empty());
  EXPECT_EQ(server.request_count(), 0u);
}

TEST_F(SyncTokenTest, AValidTokenIsUsedAsStored) {
  // One second above the margin: with 61 s left the token is used as it is, with 60 s it counts as
  // expired.
  store(now() + 61);
  // Storing a session may log too; clearing leaves only what the read itself writes.
  sink->clear();
  EXPECT_EQ(vx::tokens::read_sync_access_token(*app), "A1");
  EXPECT_TRUE(sink->records().empty());
  EXPECT_EQ(server.request_count(), 0u);
}

TEST_F(SyncTokenTest, AnExpiredTokenIsNamedThenRenewed) {
  server.reply("POST", "/api/v1/auth/refresh", 200,
               R"({"access_token":"A2","refresh_token":"R2","token_type":"bearer","expires_in":900})",
               "application/json");
  // Inside the margin, exactly on it, and an absolute time of 30 rather than an offset from now.
  // Each round stores A1 again, so the renewal never starts from the previous round's result.
  for (std::uint64_t expires_at : {now() + 30, now() + 60, std::uint64_t{30}}) {
    store(expires_at);
    sink->clear();
    EXPECT_EQ(vx::tokens::read_sync_access_token(*app), "A2");
    ASSERT_FALSE(lines().empty());
    EXPECT_EQ(lines()[0], std::string(kTokens) + " INFO ⚠️ [Sync] Access token expired");
  }
}

TEST_F(SyncTokenTest, AnExpiredTokenThatCannotBeRenewedGivesNone) {
  server.reply("POST", "/api/v1/auth/refresh", 401, R"({"detail":"spent"})", "application/json");
  store(now() + 30);
  sink->clear();
  // The expired token is not handed out as a fallback: a refused renewal gives no token, after the
  // same log line as a successful one.
  EXPECT_EQ(vx::tokens::read_sync_access_token(*app), std::nullopt);
  ASSERT_FALSE(lines().empty());
  EXPECT_EQ(lines()[0], std::string(kTokens) + " INFO ⚠️ [Sync] Access token expired");
}

}  // namespace
