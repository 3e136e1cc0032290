/*
 * Runs the upload queue against real SQLite files and checks what is stored, what a fetch returns
 * and what survives a killed process. The fixture gives each test its own temporary folder. Rows
 * go in through the queue object, while fetches and status changes go through free functions that
 * take the database path, so the file is the state they share. A second, plain connection reads or
 * alters that file directly, which lets a test check stored text or prepare values the queue would
 * not write. Row ids are written as plain numbers, so the order in which a test adds rows matters.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/clock.hpp"
#include "tracker/sync/queue.hpp"

namespace {

namespace fs = std::filesystem;
using vx::tracker::sync::SyncJob;
using vx::tracker::sync::SyncQueue;
namespace q = vx::tracker::sync;

// The table as files made before rows had owners hold it.
constexpr const char* kOwnerlessTable =
    "CREATE TABLE IF NOT EXISTS upload_queue (\n"
    "                id INTEGER PRIMARY KEY,\n"
    "                job_type TEXT NOT NULL,\n"
    "                payload TEXT NOT NULL,\n"
    "                file_path TEXT,\n"
    "                status TEXT NOT NULL DEFAULT 'pending',\n"
    "                retries INTEGER NOT NULL DEFAULT 0,\n"
    "                created_at INTEGER NOT NULL\n"
    "            )";

// A plain connection of the test's own, to look at and bend the file behind the queue's back.
class Db {
 public:
  // sqlite3_open creates a missing file, so a test can build a Db before the queue is opened and
  // lay down a table of its own.
  explicit Db(const fs::path& path) {
    if (sqlite3_open(path.c_str(), &db_) != SQLITE_OK) throw std::runtime_error("open");
  }
  ~Db() { sqlite3_close(db_); }
  void exec(const std::string& sql) {
    char* error = nullptr;
    if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
      // The message is copied into a string first because sqlite3_free releases the buffer it came
      // from.
      std::string text = error ? error : "?";
      sqlite3_free(error);
      throw std::runtime_error(text + " in " + sql);
    }
  }
  // Returns one column of the result as text, one entry per row. Numbers arrive as strings, so a
  // count of 1 is compared with "1", and an SQL NULL becomes "NULL".
  std::vector<std::string> column(const std::string& sql, int index = 0) {
    std::vector<std::string> out;
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) throw std::runtime_error(sql);
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, index));
      // SQLite may reuse the text buffer at the next step, so the value has to be copied before
      // the loop goes on.
      out.emplace_back(text ? text : "NULL");
    }
    sqlite3_finalize(stmt);
    return out;
  }

 private:
  sqlite3* db_ = nullptr;
};

// Googletest builds a new fixture for each test, so no rows carry over and the first row added to
// a new file has id 1.
class SyncQueueTest : public ::testing::Test {
 protected:
  SyncQueueTest() {
    std::string pattern = (fs::temp_directory_path() / "vx-queue-XXXXXX").string();
    // mkdtemp overwrites the trailing X characters in place, which is why the pattern is a
    // writable string and is read back as the folder's path.
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp");
    dir = pattern;
    db_path = dir / "sync_queue.db";
  }
  ~SyncQueueTest() override { fs::remove_all(dir); }

  SyncQueue open() {
    auto queue = SyncQueue::open(db_path);
    // Throws where other helpers assert, because the ASSERT macros only work in functions that
    // return void.
    if (!queue) throw std::runtime_error(queue.error());
    return *queue;
  }
  // Adds a log row one second after the previous one.
  void add_log(const SyncQueue& queue, const std::string& payload, const std::string& user = "u1") {
    // The fetch orders by created_at alone, so rows that are to come back in the order they were
    // added need different seconds.
    clock.advance(std::chrono::seconds(1));
    ASSERT_TRUE(queue.add_log_job(payload, user, clock).ok());
  }
  // The default limit of 5 is part of several expectations: with seven pending rows, two are left
  // out. A failed fetch throws, so tests of failures call fetch_pending_jobs themselves.
  std::vector<SyncJob> fetch(const std::string& user = "u1", int limit = 5) {
    auto jobs = q::fetch_pending_jobs(db_path, user, limit);
    if (!jobs) throw std::runtime_error(jobs.error().text);
    return *jobs;
  }
  static std::vector<std::string> payloads(const std::vector<SyncJob>& jobs) {
    std::vector<std::string> out;
    for (const auto& job : jobs) out.push_back(job.payload);
    return out;
  }

  fs::path dir;
  fs::path db_path;
  vx::ManualClock clock;
};

TEST_F(SyncQueueTest, NewFolderGetsPrivateFileWithTheExactTableAndAnEmptyQueue) {
  SyncQueue queue = open();
  add_log(queue, "{}");

  struct stat st {};
  ASSERT_EQ(::stat(db_path.c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also carries.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Id 1 is the only row, so finishing it is what makes the fetch at the end come back empty.
  ASSERT_TRUE(q::mark_job_done(db_path, 1).ok());
  Db db(db_path);
  // SQLite keeps the statement's text as given, less its IF NOT EXISTS.
  std::string stored(q::kCreateTable);
  // 14 is the length of "IF NOT EXISTS " with its closing space; a different count would leave the
  // text unlike the stored one.
  stored.erase(stored.find("IF NOT EXISTS "), 14);
  EXPECT_EQ(db.column("SELECT sql FROM sqlite_master WHERE name = 'upload_queue'"), std::vector<std::string>{stored});
  // The fetch's index covers the owner and the status of pending rows only.
  EXPECT_EQ(db.column("SELECT sql FROM sqlite_master WHERE type = 'index'"),
            std::vector<std::string>{"CREATE INDEX upload_queue_pending "
                                     "ON upload_queue (user_id, status, created_at) WHERE status = 'pending'"});
  EXPECT_TRUE(fetch().empty());
}

TEST_F(SyncQueueTest, StatementsAreTheStoredOnesAndTheFetchUsesTheIndex) {
  // The returned queue is dropped; only the file with its table and index is needed here.
  open();
  EXPECT_EQ(q::kSelectPending,
            "SELECT id, job_type, payload, file_path, status, retries, created_at \n"
            "             FROM upload_queue \n"
            "             WHERE status = 'pending' AND user_id = ?1 \n"
            "             ORDER BY created_at ASC \n"
            "             LIMIT ?2");
  Db db(db_path);
  std::string details;
  // Column 3 of EXPLAIN QUERY PLAN is the readable detail. The details are joined so one search
  // covers the whole plan.
  for (const auto& line : db.column("EXPLAIN QUERY PLAN " + std::string(q::kSelectPending), 3)) details += line;
  EXPECT_NE(details.find("upload_queue_pending"), std::string::npos) << details;
  // SQLite names a temporary B-tree when it has to sort. With user_id and status fixed, the index
  // already yields rows by created_at, so none should appear.
  EXPECT_EQ(details.find("TEMP B-TREE"), std::string::npos) << "the fetch sorts: " << details;
}

TEST_F(SyncQueueTest, ReopeningLeavesEveryRowAsItWas) {
  SyncQueue queue = open();
  add_log(queue, R"({"a":1})");
  ASSERT_TRUE(queue.add_screenshot_job(R"({"b":2})", "/tmp/s.webp", "u1", clock).ok());
  const auto before = fetch();

  // Opening goes over an existing table here, so its setup statements must leave stored rows
  // alone.
  open();

  EXPECT_EQ(fetch(), before);
}

TEST_F(SyncQueueTest, RowsAsAdded) {
  SyncQueue queue = open();
  add_log(queue, "log payload");
  // Added without moving the clock, so both rows hold the same second. They still come back in id
  // order, because SQLite keeps equal index keys in rowid order.
  ASSERT_TRUE(queue.add_screenshot_job("shot payload", "/data/screen0.webp", "u1", clock).ok());

  const auto jobs = fetch();
  ASSERT_EQ(jobs.size(), 2u);
  // created_at holds whole seconds since the epoch, so the clock's reading is cut to seconds
  // before comparing.
  const auto created = std::chrono::duration_cast<std::chrono::seconds>(clock.wall().time_since_epoch()).count();
  EXPECT_EQ(jobs[0], (SyncJob{1, "log", "log payload", std::nullopt, "pending", 0, created}));
  EXPECT_EQ(jobs[1], (SyncJob{2, "screenshot", "shot payload", "/data/screen0.webp", "pending", 0, created}));
  Db db(db_path);
  EXPECT_EQ(db.column("SELECT user_id FROM upload_queue"), (std::vector<std::string>{"u1", "u1"}));
}

TEST_F(SyncQueueTest, FetchTakesTheOldestPendingRowsOfItsUserOnly) {
  SyncQueue queue = open();
  for (int i = 1; i <= 7; ++i) add_log(queue, "p" + std::to_string(i));
  add_log(queue, "other", "u2");
  // Stored out of order: the oldest row has the largest id.
  Db db(db_path);
  db.exec("UPDATE upload_queue SET created_at = 1 WHERE payload = 'p7'");

  // p7 now has the lowest created_at and leads although its id is 7; p1 to p4 fill the limit of 5,
  // and p5 and p6 are cut off.
  EXPECT_EQ(payloads(fetch()), (std::vector<std::string>{"p7", "p1", "p2", "p3", "p4"}));

  ASSERT_TRUE(q::mark_job_done(db_path, 7).ok());
  ASSERT_TRUE(q::mark_job_failed_permanent(db_path, 1).ok());
  // With ids 7 and 1 no longer pending, two places open up and p5 and p6 move into them.
  EXPECT_EQ(payloads(fetch()), (std::vector<std::string>{"p2", "p3", "p4", "p5", "p6"}));
  EXPECT_EQ(payloads(fetch("u2")), (std::vector<std::string>{"other"}));
  EXPECT_TRUE(fetch("nobody").empty());
}

TEST_F(SyncQueueTest, StatusChanges) {
  SyncQueue queue = open();
  add_log(queue, "a");
  add_log(queue, "b");
  Db db(db_path);
  // Starting from 1 tells adding one apart from setting to one: the retry must give 2, and the
  // permanent failure must leave 1.
  db.exec("UPDATE upload_queue SET retries = 1");

  ASSERT_TRUE(q::mark_job_retry(db_path, 1).ok());
  ASSERT_TRUE(q::mark_job_failed_permanent(db_path, 2).ok());
  ASSERT_TRUE(q::mark_job_done(db_path, 99).ok());  // no such row: nothing changes, no error

  EXPECT_EQ(db.column("SELECT status || ' ' || retries FROM upload_queue ORDER BY id"),
            (std::vector<std::string>{"pending 2", "failed_permanent 1"}));
}

// Each bent row is the second of three: the fetch fails while it is among the rows it returns,
// names it, and returns none of the others.
TEST_F(SyncQueueTest, AnUnreadableRowFailsTheFetchAndIsNamed) {
  struct Case {
    const char* name;
    const char* bend;
    const char* error_part;
  };
  // The bends rely on SQLite keeping a value's own type when the column's type cannot hold it
  // without loss: text that is no number, blobs and fractions stay as they are. The two retries
  // numbers lie one step outside the signed 32-bit range, -2147483648 to 2147483647.
  const Case cases[] = {
      {"retries above 32 bits", "retries = 2147483648", "out of range"},
      {"retries below 32 bits", "retries = -2147483649", "out of range"},
      {"retries as text", "retries = 'one'", "Invalid column type Text"},
      {"job_type as blob", "job_type = x'6c6f67'", "Invalid column type Blob"},
      {"payload as blob", "payload = x'00ff'", "Invalid column type Blob"},
      {"payload not UTF-8", "payload = CAST(x'ff' AS TEXT)", "utf-8"},
      {"file_path as blob", "file_path = x'00'", "Invalid column type Blob"},
      {"created_at as real", "created_at = created_at + 0.5", "Invalid column type Real"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new file restarts the ids at 1, so the second row added has id 2 in each case.
    fs::remove(db_path);
    SyncQueue queue = open();
    add_log(queue, "first");
    add_log(queue, "second");
    add_log(queue, "third");
    Db db(db_path);
    db.exec(std::string("UPDATE upload_queue SET ") + c.bend +
            " WHERE id = 2");

    auto jobs = q::fetch_pending_jobs(db_path, "u1", 5);
    ASSERT_FALSE(jobs.ok());
    EXPECT_NE(jobs.error().text.find(c.error_part), std::string::npos) << jobs.error().text;
    // The id is what lets a caller set the bad row aside without having been able to read it.
    EXPECT_EQ(jobs.error().unreadable_row, std::optional<std::int64_t>(2));

    // Set aside, it no longer holds up the rows behind it.
    ASSERT_TRUE(q::mark_job_failed_permanent(db_path, 2).ok());
    EXPECT_EQ(payloads(fetch()), (std::vector<std::string>{"first", "third"}));
  }
}

TEST_F(SyncQueueTest, AFileFromBeforeOwnersGainsTheColumnAndItsRowsAreAdopted) {
  {
    // The inner block closes this connection before the queue opens the file.
    Db db(db_path);
    db.exec(kOwnerlessTable);
    db.exec("INSERT INTO upload_queue (job_type, payload, status, created_at) VALUES ('log', 'old', 'pending', 5)");
  }
  SyncQueue queue = open();
  EXPECT_TRUE(fetch().empty());  // not yet anyone's
  add_log(queue, "new", "u2");

  // Adoption takes only rows without an owner: "old" goes to u1, while "new" stays with u2.
  ASSERT_TRUE(q::adopt_unowned_jobs(db_path, "u1").ok());

  EXPECT_EQ(payloads(fetch("u1")), (std::vector<std::string>{"old"}));
  EXPECT_EQ(payloads(fetch("u2")), (std::vector<std::string>{"new"}));
  open();  // a second start finds the column there
  EXPECT_EQ(payloads(fetch("u1")), (std::vector<std::string>{"old"}));
}

TEST_F(SyncQueueTest, OpenFailures) {
  // Not a database: the table cannot be made sure of.
  std::ofstream(db_path) << std::string(4096, 'x');
  EXPECT_FALSE(SyncQueue::open(db_path).ok());

  // A folder that does not exist.
  EXPECT_FALSE(SyncQueue::open(dir / "missing" / "sync_queue.db").ok());

  // A path that is not UTF-8.
  EXPECT_FALSE(SyncQueue::open(dir / "\xff.db").ok());
  // The path is turned down before SQLite gets to create a file under it.
  EXPECT_FALSE(fs::exists(dir / "\xff.db"));
}

TEST_F(SyncQueueTest, ATableWithoutAColumnStillOpensAndItsStatementsFail) {
  {
    Db db(db_path);
    db.exec("CREATE TABLE upload_queue (id INTEGER PRIMARY KEY, job_type TEXT, payload TEXT)");
  }
  // The table lacks status, created_at and more, yet opening succeeds. The gap shows only when a
  // statement names a missing column, and then as a failed result.
  auto queue = SyncQueue::open(db_path);
  ASSERT_TRUE(queue.ok()) << queue.error();
  EXPECT_FALSE(queue->add_log_job("p", "u1", clock).ok());
  EXPECT_FALSE(q::fetch_pending_jobs(db_path, "u1", 5).ok());
}

// Commits go to the write-ahead log without waiting for the disk; what a killed process committed
// must still all be there, in a file that reads whole, and the log files keep the owner-only mode.
TEST_F(SyncQueueTest, AProcessKilledRightAfterItsChangesLosesNoneOfThem) {
  // The file is opened first in the child: SQLite connections do not cross a fork.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto queue = SyncQueue::open(db_path);
    bool ok = queue.ok();
    // On a new file these inserts get ids 1 to 40, which the status changes below count on.
    for (int i = 0; ok && i < 40; ++i) ok = queue->add_log_job("{\"n\":" + std::to_string(i) + "}", "u1", clock).ok();
    for (int id = 1; ok && id <= 15; ++id) ok = q::mark_job_done(db_path, id).ok();
    ok = ok && q::mark_job_retry(db_path, 16).ok() && q::mark_job_done(db_path, 17, q::Durability::Synced).ok();
    // _exit ends the child without running the parent's test code or destructors. A normal exit is
    // not a signal, so the parent's WIFSIGNALED check fails and reports it.
    if (!ok) ::_exit(1);
    ::kill(::getpid(), SIGKILL);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status)) << "the child failed before its kill";

  Db db(db_path);
  EXPECT_EQ(db.column("PRAGMA journal_mode"), std::vector<std::string>{"wal"});
  EXPECT_EQ(db.column("PRAGMA integrity_check"), std::vector<std::string>{"ok"});
  // Ids 1 to 15 and 17 are done, which makes 16. Of the 40 rows 24 are left pending, among them
  // the retried row 16.
  EXPECT_EQ(db.column("SELECT status || ' ' || COUNT(*) FROM upload_queue GROUP BY status ORDER BY status"),
            (std::vector<std::string>{"done 16", "pending 24"}));
  EXPECT_EQ(db.column("SELECT retries FROM upload_queue WHERE id = 16"), std::vector<std::string>{"1"});
  // The limit is above 24, so the fetch returns all that is pending and not just a first batch.
  EXPECT_EQ(fetch("u1", 40).size(), 24u);
  // The log files exist only while a connection is open, since the last one to close normally
  // removes them; db has to stay open through this loop.
  for (const char* suffix : {"-wal", "-shm"}) {
    struct stat st {};
    fs::path log = db_path;
    // += appends to the file name itself, where / would make the suffix a separate path element.
    log += suffix;
    ASSERT_EQ(::stat(log.c_str(), &st), 0) << log;
    EXPECT_EQ(st.st_mode & 0777, 0600u) << log;
  }
}

}  // namespace
