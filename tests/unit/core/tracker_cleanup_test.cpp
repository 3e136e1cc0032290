// The daily clean-up on temp folders under chosen time zones and a manual clock: the marker, the date
// folders, the log rewrite, and the pictures still waiting in the upload queue.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <time.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>

#include "support/zone.hpp"
#include "support/log.hpp"
#include "tracker/service/cleanup.hpp"
#include "tracker/service/pending_pictures.hpp"
#include "tracker/service/record.hpp"
#include "tracker/sync/queue.hpp"

namespace {

namespace fs = std::filesystem;
namespace chr = std::chrono;
using vx::Status;
using vx::log::Level;
using vx::tracker::PendingPicture;

// messages() requires this target on every captured record, so a record logged under another name
// fails the test that reads it.
constexpr std::string_view kService = "vexamora_lib::tracker::service";
constexpr const char* kRunning = "🧹 Running daily cleanup (once per day at startup)...";
constexpr const char* kCompleted = "✅ Cleanup completed";
constexpr const char* kCleaned = "🗑️ Cleaned up old log entries";

using vxtest::ZoneScope;

chr::year_month_day ymd(int y, unsigned m, unsigned d) { return chr::year_month_day{chr::year{y}, chr::month{m}, chr::day{d}}; }

// Noon of a local date in the zone in force: no clock change is near.
chr::system_clock::time_point local_noon(chr::year_month_day day) {
  // std::tm counts years from 1900 and months from 0, so 14 March 2026 goes in as 126, 2 and 14.
  std::tm tm{};
  tm.tm_year = int(day.year()) - 1900;
  tm.tm_mon = int(unsigned(day.month())) - 1;
  tm.tm_mday = int(unsigned(day.day()));
  tm.tm_hour = 12;
  // A negative value makes mktime work out for itself whether summer time applies; a fixed 0 or 1
  // would shift noon by an hour for part of the year.
  tm.tm_isdst = -1;
  // mktime reads the process's current zone, so a ZoneScope must be in force before this is
  // called.
  return chr::system_clock::from_time_t(std::mktime(&tm));
}

// Builds a log line with the tracker's own serializer, so a test line is a complete record. No
// line end is added: the callers append LF, CRLF or nothing, as their case needs.
std::string line(int64_t ts, std::string title = "Editor") {
  vx::tracker::ActivityLog record;
  record.ts = ts;
  record.active_window.app = "code";
  record.active_window.title = std::move(title);
  record.user_id = "u1";
  return vx::tracker::to_json(record);
}

// Binary mode keeps CR and LF as they are on disk. A file that cannot be opened reads as an empty
// string, so this alone cannot tell a missing file from an empty one.
std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Creates the missing parent folders and replaces any earlier content. The stream is a temporary,
// so it is flushed and closed before the next statement runs.
void write(const fs::path& p, std::string_view content) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << content;
}

// A private temp folder, clock and log capture for one run or a series of runs. Construct it after
// the ZoneScope, because today() converts a local date in the zone then in force.
struct Harness {
  fs::path dir = [] {
    // mkdtemp overwrites the six X characters in place, so it needs a writable string rather than
    // a literal.
    std::string tmpl = (fs::temp_directory_path() / "vx-cleanup-XXXXXX").string();
    return fs::path(::mkdtemp(tmpl.data()));
  }();
  vx::ManualClock clock;
  std::shared_ptr<vx::log::CapturingSink> logs = std::make_shared<vx::log::CapturingSink>();
  // Built from the clock before today() has set it, yet the runs see the later time: it follows
  // this clock, which must therefore be declared first and outlive it. Tests fill in the queue
  // callbacks and the cap before run().
  vx::tracker::CleanupServices services{clock};

  Harness() {
    // The logger is process-wide, so the one in place is dropped before this test's sink goes in.
    vx::log::reset_logger_for_tests();
    vx::log::install_logger(logs);
  }
  ~Harness() {
    vx::log::reset_logger_for_tests();
    std::error_code ec;
    // The overload with an error code is used because a throw from a destructor would end the test
    // program.
    fs::remove_all(dir, ec);
  }

  // Starting at noon leaves almost twelve hours before the date changes, which the tests that
  // advance the clock count on.
  void today(chr::year_month_day day) { clock.set_wall(local_noon(day)); }
  void run() { vx::tracker::run_daily_cleanup(dir, services); }

  fs::path marker() const { return dir / ".last_cleanup_date"; }
  fs::path log() const { return dir / "activity_log.jsonl"; }
  fs::path screenshots() const { return dir / "screenshots"; }

  // Every message in order, each prefixed with its level's initial; all must carry the service target.
  std::vector<std::string> messages() const {
    std::vector<std::string> out;
    for (const auto& r : logs->records()) {
      // A non-fatal check: a wrong target is reported together with its message, and the remaining
      // records are still collected.
      EXPECT_EQ(r.target, kService) << r.message;
      out.push_back(std::string(vx::log::level_name(r.level).substr(0, 1)) + " " + r.message);
    }
    return out;
  }

  // Lists folders as well as files, relative to the screenshots folder. If that folder is missing,
  // the iterator starts at its end with the error set and the result is an empty set, so "empty"
  // covers both a missing and an emptied folder.
  std::set<std::string> entries() const {
    std::set<std::string> out;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(screenshots(), ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
      out.insert(fs::relative(it->path(), screenshots()).string());
    }
    return out;
  }
};

std::string info(std::string_view text) { return "I " + std::string(text); }

// The wanted values are Unix seconds, and neighbouring rows show days that are not 24 hours long.
// In New York 10 to 11 March 2024 is 1710129600 - 1710046800 = 82800 s, or 23 hours, while 3 to 4
// November is 90000 s, or 25 hours. Subtracting 86400 per day from a midnight would therefore miss
// the local one.
TEST(TrackerCleanupMidnight, FirstLocalInstantOfTheDay) {
  struct Case {
    const char* zone;
    chr::year_month_day day;
    int64_t want;
    const char* why;
  };
  const Case cases[] = {
      {"UTC", ymd(2024, 1, 1), 1704067200, "plain"},
      {"America/New_York", ymd(2024, 3, 10), 1710046800, "clocks go forward at 02:00: midnight is EST"},
      {"America/New_York", ymd(2024, 3, 11), 1710129600, "the first midnight in EDT"},
      {"America/New_York", ymd(2024, 11, 3), 1730606400, "clocks go back at 02:00: midnight is EDT"},
      {"America/New_York", ymd(2024, 11, 4), 1730696400, "the first midnight in EST"},
      {"America/Santiago", ymd(2024, 9, 8), 1725768000, "midnight skipped: 01:00 is the first instant"},
      {"America/Santiago", ymd(2024, 9, 9), 1725850800, "the day after"},
      {"America/Havana", ymd(2024, 3, 10), 1710046800, "midnight skipped"},
      {"America/Havana", ymd(2024, 11, 3), 1730606400, "midnight twice: the earlier"},
      {"Asia/Kolkata", ymd(2024, 3, 1), 1709231400, "half-hour offset, after 29 February"},
      {"Pacific/Kiritimati", ymd(2024, 1, 1), 1704016800, "+14"},
      {"Etc/GMT+12", ymd(2024, 1, 1), 1704110400, "-12"},
  };
  for (const Case& c : cases) {
    // Scoped to one pass of the loop, so each case is converted in its own zone.
    ZoneScope zone(c.zone);
    EXPECT_EQ(vx::tracker::first_local_instant(c.day), c.want) << c.zone << ": " << c.why;
  }
}

// The marker is compared as text with today's date once surrounding white space, Unicode spaces
// included, is trimmed. Anything else lets the clean-up run, later dates too, so a clock that was
// once ahead cannot block it until that date comes round.
TEST(TrackerCleanupMarker, OnlyTodaysDateSkipsTheRun) {
  struct Case {
    const char* name;
    std::optional<std::string> marker;
    std::optional<std::string> skipped_as;  // the date the skip message shows; none: the clean-up runs
  };
  const Case cases[] = {
      {"no marker", std::nullopt, std::nullopt},
      {"today", "2026-03-14", "2026-03-14"},
      {"today with a line break and blanks", "2026-03-14\n  ", "2026-03-14"},
      {"today between Unicode spaces", "\u00a0\u20032026-03-14\u2028", "2026-03-14"},
      {"yesterday", "2026-03-13", std::nullopt},
      {"a later date (the clock went back)", "2026-03-15", std::nullopt},
      {"empty", "", std::nullopt},
      {"a date and more", "2026-03-14 done", std::nullopt},
      {"no date", "yesterday", std::nullopt},
      {"a date that does not exist", "2026-02-30", std::nullopt},
      {"not UTF-8", "2026-03-14\xff", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ZoneScope zone("America/New_York");
    Harness h;
    h.today(ymd(2026, 3, 14));
    // No value means no marker file at all, which is a different case from an empty one.
    if (c.marker) write(h.marker(), *c.marker);
    // An old folder serves as the probe: it survives a skipped run and is deleted by a real one.
    fs::create_directories(h.screenshots() / "2026-03-01");
    h.run();
    if (c.skipped_as) {
      EXPECT_EQ(h.messages(), (std::vector<std::string>{
                                  info(vx::fmt("ℹ️ Cleanup already ran today ({}), skipping...", *c.skipped_as))}));
      // A skip leaves the marker byte for byte as it was, with its blanks and line breaks.
      EXPECT_EQ(read(h.marker()), *c.marker);
      EXPECT_TRUE(fs::exists(h.screenshots() / "2026-03-01"));
    } else {
      EXPECT_EQ(h.messages(), (std::vector<std::string>{info(kRunning),
                                                        info("🗑️ Deleted old screenshot directory: 2026-03-01"),
                                                        info(kCompleted)}));
      // A real run replaces whatever the marker held with the bare date, without a line feed.
      EXPECT_EQ(read(h.marker()), "2026-03-14");
      EXPECT_FALSE(fs::exists(h.screenshots() / "2026-03-01"));
    }
  }
}

TEST(TrackerCleanupMarker, ASecondStartOnTheSameDayOnlySkips) {
  ZoneScope zone("UTC");
  Harness h;
  h.today(ymd(2026, 3, 14));
  h.run();
  // Drops the first run's messages, so the next check sees only the second run.
  h.logs->clear();
  h.clock.advance(chr::hours(11));  // 23:00, same day
  // Made after the first run, so only a second full clean-up could remove it.
  fs::create_directories(h.screenshots() / "2026-03-01");
  h.run();
  EXPECT_EQ(h.messages(), (std::vector<std::string>{info("ℹ️ Cleanup already ran today (2026-03-14), skipping...")}));
  h.logs->clear();
  h.clock.advance(chr::hours(2));  // the next day
  h.run();
  // Only the first message is compared, because this run also reports deleting the folder that the
  // skipped run left behind.
  EXPECT_EQ(h.messages().front(), info(kRunning));
  EXPECT_EQ(read(h.marker()), "2026-03-15");
}

// The boundary is yesterday's calendar date: yesterday, today and later dates stay, and earlier
// ones go. On 1 March 2024 yesterday is 29 February, so 2024-02-28 goes and 2024-02-29 stays.
TEST(TrackerCleanupFolders, DateFoldersBeforeYesterdayGoWhole) {
  struct Case {
    const char* name;
    chr::year_month_day today;
    std::vector<std::string> folders;
    std::set<std::string> removed;
  };
  const Case cases[] = {
      {"14 March",
       ymd(2026, 3, 14),
       {"2026-03-11", "2026-03-12", "2026-03-13", "2026-03-14", "2026-03-15", "2025-12-31"},
       {"2026-03-11", "2026-03-12", "2025-12-31"}},
      {"1 January", ymd(2025, 1, 1), {"2024-12-30", "2024-12-31", "2025-01-01"}, {"2024-12-30"}},
      {"1 March of a leap year", ymd(2024, 3, 1), {"2024-02-28", "2024-02-29", "2024-03-01"}, {"2024-02-28"}},
      // Only the tracker's own date folders are its to remove.
      {"names that are not date texts", ymd(2026, 3, 14), {"notes", "2026-3-1", "2026-03-01-old", "0000"}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ZoneScope zone("America/New_York");
    Harness h;
    h.today(c.today);
    // Each folder gets a file, so a folder that disappears must have been removed with its
    // contents.
    for (const auto& f : c.folders) write(h.screenshots() / f / "screen0_10-00-00.webp", "RIFF");
    // A file directly inside is never removed, whatever its name.
    write(h.screenshots() / "2000-01-01", "a file");
    h.run();
    // The folders named in the messages are collected as a set, so the order in which the run
    // visits them does not matter.
    std::set<std::string> deleted;
    for (const auto& m : h.messages()) {
      const std::string prefix = info("🗑️ Deleted old screenshot directory: ");
      if (m.rfind(prefix, 0) == 0) deleted.insert(m.substr(prefix.size()));
    }
    EXPECT_EQ(deleted, c.removed);
    // Checks the disk separately from the messages, in both directions: what was reported is gone
    // and the rest is still there.
    for (const auto& f : c.folders) EXPECT_EQ(fs::exists(h.screenshots() / f), !c.removed.contains(f)) << f;
    EXPECT_TRUE(fs::exists(h.screenshots() / "2000-01-01"));
  }
}

// Only the target's content is checked, so the test leaves open whether the link itself stays.
// Deleting through it would destroy files outside the screenshots folder.
TEST(TrackerCleanupFolders, ALinkNamedLikeAnOldDateIsNotFollowed) {
  ZoneScope zone("UTC");
  Harness h;
  h.today(ymd(2026, 3, 14));
  write(h.dir / "elsewhere" / "keep.txt", "mine");
  fs::create_directories(h.screenshots());
  fs::create_directory_symlink(h.dir / "elsewhere", h.screenshots() / "2026-01-01");
  h.run();
  EXPECT_EQ(read(h.dir / "elsewhere" / "keep.txt"), "mine");
}

TEST(TrackerCleanupLog, LinesBeforeTheCutoffOrUnreadableGo) {
  // Today 11 March 2024 in New York: midnight is EDT, two days earlier the zone was on EST, so the
  // cutoff is 23:00 on 8 March local; Santiago on its skipped midnight starts the day at 01:00.
  struct Zone {
    const char* zone;
    chr::year_month_day today;
    int64_t cutoff;
  };
  // The cutoff is the first instant of today less a fixed 172800 s (48 hours), not the midnight
  // two dates back. For UTC on 1 January 2025 it is 1735516800, the start of 30 December 2024.
  const Zone zones[] = {{"America/New_York", ymd(2024, 3, 11), 1710129600 - 172800},
                        {"America/Santiago", ymd(2024, 9, 8), 1725768000 - 172800},
                        {"UTC", ymd(2025, 1, 1), 1735689600 - 172800}};
  struct Case {
    const char* name;
    // Content and expected result are functions of the cutoff, so the same cases run unchanged in
    // each zone.
    std::function<std::string(int64_t)> content;
    std::function<std::optional<std::string>(int64_t)> rewritten;  // none: untouched, no message
  };
  const Case cases[] = {
      {"every line survives: CRLF and no final line feed stay",
       [](int64_t c) { return line(c) + "\r\n" + line(c + 5); }, [](int64_t) { return std::nullopt; }},
      {"empty", [](int64_t) { return std::string(); }, [](int64_t) { return std::nullopt; }},
      {"one second before the cutoff goes", [](int64_t c) { return line(c - 1) + "\n" + line(c) + "\n"; },
       [](int64_t c) { return line(c) + "\n"; }},
      {"all old or unreadable leave one line feed",
       [](int64_t c) { return line(c - 86400) + "\n{\"ts\":" + std::to_string(c) + "}\nnot json\n"; },
       [](int64_t) { return std::string("\n"); }},
      {"an empty line is dropped and CRLF ends become LF; a lone CR stays in its line",
       [](int64_t c) { return line(c) + "\r\n\r\n" + line(c + 1) + "\n" + line(c + 2) + "\r"; },
       [](int64_t c) { return line(c) + "\n" + line(c + 1) + "\n" + line(c + 2) + "\r\n"; }},
      {"surviving lines keep their spacing and key order",
       [](int64_t c) {
         // The odd spacing and key order would be lost if survivors were parsed and written out
         // again. The second line, seven seconds too old, forces a rewrite, so this one has to be
         // copied as raw text.
         return "  {\"user_id\":\"u1\", \"ts\" : " + std::to_string(c) +
                ",\"active_window\":{\"app\":\"a\",\"title\":\"t\",\"bounds\":{\"x\":1,\"y\":2,\"w\":3,\"h\":4}},"
                "\"system\":{\"cpu\":1.5,\"ram\":2.5},\"idle\":false,\"input_score\":3,\"screens\":[]}  \n" +
                line(c - 7) + "\n";
       },
       [](int64_t c) {
         return "  {\"user_id\":\"u1\", \"ts\" : " + std::to_string(c) +
                ",\"active_window\":{\"app\":\"a\",\"title\":\"t\",\"bounds\":{\"x\":1,\"y\":2,\"w\":3,\"h\":4}},"
                "\"system\":{\"cpu\":1.5,\"ram\":2.5},\"idle\":false,\"input_score\":3,\"screens\":[]}  \n";
       }},
  };
  for (const Zone& z : zones) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(z.zone) + ": " + c.name);
      ZoneScope zone(z.zone);
      Harness h;
      h.today(z.today);
      const std::string before = c.content(z.cutoff);
      write(h.log(), before);
      h.run();
      const auto want = c.rewritten(z.cutoff);
      // With no rewrite expected, the file must equal its input exactly, CRLF and missing final
      // line feed included.
      EXPECT_EQ(read(h.log()), want.value_or(before));
      std::vector<std::string> expected = {info(kRunning)};
      // The clean-up message belongs to a rewrite only; a log whose lines all survive gives just
      // the start and end messages.
      if (want) expected.push_back(info(kCleaned));
      expected.push_back(info(kCompleted));
      EXPECT_EQ(h.messages(), expected);
    }
  }
}

// The first run leaves a single line feed. The next day that is an empty line, which is dropped
// like any other, so the log is rewritten to the same single line feed and the message appears
// again.
TEST(TrackerCleanupLog, ALogOfOldLinesIsRewrittenEveryDay) {
  ZoneScope zone("UTC");
  Harness h;
  h.today(ymd(2024, 3, 1));
  write(h.log(), line(1000) + "\n");
  h.run();
  EXPECT_EQ(read(h.log()), "\n");
  h.logs->clear();
  h.clock.advance(chr::hours(24));
  h.run();
  EXPECT_EQ(read(h.log()), "\n");
  EXPECT_EQ(h.messages(), (std::vector<std::string>{info(kRunning), info(kCleaned), info(kCompleted)}));
}

TEST(TrackerCleanupLog, FailuresLeaveTheLogWholeAndTheMarkerIsStillWritten) {
  ZoneScope zone("UTC");
  const int64_t cutoff = 1735689600 - 172800;  // today 1 January 2025
  {
    SCOPED_TRACE("not UTF-8");
    Harness h;
    h.today(ymd(2025, 1, 1));
    // 0xC3 opens a two-byte UTF-8 sequence and 0x28 cannot continue it. The old line before it
    // would normally go, so finding it still there shows that an unreadable log is left alone
    // entirely.
    const std::string bad = line(cutoff - 1) + "\n\xc3\x28\n";
    write(h.log(), bad);
    h.run();
    EXPECT_EQ(read(h.log()), bad);
    EXPECT_EQ(h.messages(), (std::vector<std::string>{info(kRunning),
                                                      "E ❌ Failed to read log file for cleanup: "
                                                      "stream did not contain valid UTF-8",
                                                      info(kCompleted)}));
    // The failed log step does not hold back the marker, so a second start that day would skip.
    EXPECT_EQ(read(h.marker()), "2025-01-01");
  }
  {
    SCOPED_TRACE("the rewrite is cut short by the disk");
    Harness h;
    h.today(ymd(2025, 1, 1));
    // 64 KiB of surviving lines after one old line: a file-size limit below that stops the write.
    std::string before = line(cutoff - 1) + "\n";
    while (before.size() < 64 * 1024) before += line(cutoff, std::string(200, 'x')) + "\n";
    // Written before the limit is lowered, since the limit would cut this write short too.
    write(h.log(), before);
    struct rlimit old {};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
    // By default SIGXFSZ kills the process. Ignored, it lets the write fail with an ordinary "File
    // too large" error that the clean-up can report.
    const auto old_handler = signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = old;
    // Only the soft limit is lowered, because an unprivileged process could not raise the hard one
    // again. 16 KiB stops the 64 KiB rewrite but leaves room for the ten-byte marker.
    small.rlim_cur = 16 * 1024;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    h.run();
    // The limit and the signal handler apply to the whole process, so both are restored before the
    // checks and before later tests write files.
    setrlimit(RLIMIT_FSIZE, &old);
    signal(SIGXFSZ, old_handler);
    EXPECT_EQ(read(h.log()), before) << "the old log must stay whole";
    EXPECT_EQ(h.messages(), (std::vector<std::string>{info(kRunning),
                                                      "E ❌ Failed to write cleaned log file: File too large (os error 27)",
                                                      info(kCompleted)}));
    // No temporary file is left beside the log.
    std::size_t files = 0;
    for (const auto& e : fs::directory_iterator(h.dir)) files += e.is_regular_file();
    EXPECT_EQ(files, 2u);  // the log and the marker
  }
  {
    SCOPED_TRACE("the marker cannot be written");
    Harness h;
    h.today(ymd(2025, 1, 1));
    // A folder in the marker's place makes the save fail. The run only warns and still completes,
    // and the absent log file produces no message.
    fs::create_directories(h.marker() / "inside");
    h.run();
    EXPECT_EQ(h.messages(), (std::vector<std::string>{info(kRunning),
                                                      "W ⚠️ Failed to save cleanup state file: Is a directory (os error 21)",
                                                      info(kCompleted)}));
  }
}

// ---- Pictures still waiting for upload.

struct Picture {
  std::string rel;  // under screenshots
  int64_t id;
  int64_t created_at;
  std::size_t size;
};

TEST(TrackerCleanupPending, WaitingPicturesOutliveTheirFolderUntilUploaded) {
  ZoneScope zone("UTC");
  Harness h;
  h.today(ymd(2026, 3, 14));
  std::vector<PendingPicture> pending;
  // Captures the list by reference, so clearing it later changes what the next run sees.
  h.services.pending_pictures = [&]() -> vx::Result<std::vector<PendingPicture>> { return pending; };
  write(h.screenshots() / "2026-03-01/screen0_10-00-00.webp", "queued");
  write(h.screenshots() / "2026-03-01/screen0_10-00-30.webp", "uploaded");
  // A leftover temporary file that no queue row names, so it is not spared.
  write(h.screenshots() / "2026-03-01/.screen0_10-01-00.webp.tmp-abc123", "cut off");
  write(h.screenshots() / "2026-03-02/screen0_10-00-00.webp", "uploaded");
  pending.push_back({7, (h.screenshots() / "2026-03-01/screen0_10-00-00.webp").string(), 1772359200});
  h.run();
  // In a folder with a waiting picture the run works file by file: the queued picture keeps the
  // folder alive, while the uploaded picture and the temporary file go. Such a folder gets no
  // "Deleted" message.
  EXPECT_EQ(h.entries(), (std::set<std::string>{"2026-03-01", "2026-03-01/screen0_10-00-00.webp"}));
  EXPECT_EQ(h.messages(), (std::vector<std::string>{info(kRunning),
                                                    info("🗑️ Deleted old screenshot directory: 2026-03-02"),
                                                    info(kCompleted)}));

  // Uploaded and removed by the worker: the next day's run drops the empty folder.
  fs::remove(h.screenshots() / "2026-03-01/screen0_10-00-00.webp");
  pending.clear();
  h.logs->clear();
  h.clock.advance(chr::hours(24));
  h.run();
  EXPECT_TRUE(h.entries().empty());
  EXPECT_EQ(h.messages(), (std::vector<std::string>{info(kRunning),
                                                    info("🗑️ Deleted old screenshot directory: 2026-03-01"),
                                                    info(kCompleted)}));
}

// Without a list of waiting pictures nothing can be spared, so even the queued one goes with its
// folder. Old folders therefore do not pile up while the queue cannot be read.
TEST(TrackerCleanupPending, AnUnreadableQueueRemovesOldFoldersWhole) {
  ZoneScope zone("UTC");
  Harness h;
  h.today(ymd(2026, 3, 14));
  h.services.pending_pictures = []() -> vx::Result<std::vector<PendingPicture>> {
    return vx::Err{std::string("file is not a database")};
  };
  write(h.screenshots() / "2026-03-01/screen0_10-00-00.webp", "queued");
  h.run();
  EXPECT_TRUE(h.entries().empty());
}

TEST(TrackerCleanupPending, OverTheCapTheOldestWaitingPicturesGoOnceTheirRowIsMarked) {
  struct Case {
    const char* name;
    // Total bytes of waiting pictures allowed to stay. A total equal to the cap is within it: 400
    // removes nothing, and 399 removes one picture of 100 bytes.
    uint64_t cap;
    // Ids for which mark_failed returns an error.
    std::set<int64_t> unmarkable;
    // Both the ids that must be marked and those whose files must be gone; the test compares the
    // two results with this one set.
    std::set<int64_t> removed;
  };
  // Four waiting pictures of 100 bytes, oldest first: ids 4 (old folder), 2, 3 (yesterday), 1 (today).
  const std::vector<Picture> pictures = {{"2026-03-01/screen0_09-00-00.webp", 4, 100, 100},
                                         {"2026-03-13/screen0_09-00-00.webp", 2, 200, 100},
                                         {"2026-03-13/screen1_09-00-00.webp", 3, 200, 100},
                                         {"2026-03-14/screen0_09-00-00.webp", 1, 300, 100}};
  // With a cap of 200, ids 4 and 2 go and 200 bytes remain. If id 4 cannot be marked, its bytes
  // still count, so the run moves on to 2 and 3 and again ends at 200. The last case reaches
  // today's folder too, so the cap is not limited to old dates.
  const Case cases[] = {
      {"within the cap", 400, {}, {}},
      {"one over", 399, {}, {4}},
      {"two over: equal times go by id", 200, {}, {4, 2}},
      {"a row that cannot be marked keeps its file", 200, {4}, {2, 3}},
      {"nothing allowed", 0, {}, {4, 2, 3, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ZoneScope zone("UTC");
    Harness h;
    h.today(ymd(2026, 3, 14));
    std::vector<PendingPicture> pending;
    for (const auto& p : pictures) {
      write(h.screenshots() / p.rel, std::string(p.size, 'p'));
      pending.push_back({p.id, (h.screenshots() / p.rel).string(), p.created_at});
    }
    std::set<int64_t> marked;
    h.services.pending_pictures = [&]() -> vx::Result<std::vector<PendingPicture>> { return pending; };
    h.services.mark_failed = [&](int64_t id) -> Status {
      // A refused mark must leave the file in place, or a row still waiting for upload would point
      // at a missing picture.
      if (c.unmarkable.contains(id)) return vx::Err{std::string("database is locked")};
      marked.insert(id);
      return {};
    };
    h.services.pending_cap_bytes = c.cap;
    h.run();
    EXPECT_EQ(marked, c.removed);
    for (const auto& p : pictures) {
      EXPECT_EQ(fs::exists(h.screenshots() / p.rel), !c.removed.contains(p.id)) << p.rel;
    }
    const auto messages = h.messages();
    const bool over = c.cap < 400;
    const std::string warning = vx::fmt("W ⚠️ [Cleanup] Pending screenshots over the cap: removed {} oldest", c.removed.size());
    // One warning covers the whole run however many pictures go, and it counts only those really
    // removed, so the case with the locked row reports 2.
    EXPECT_EQ(std::count(messages.begin(), messages.end(), warning), over ? 1 : 0);
    // The old folder goes once its last waiting picture has gone.
    EXPECT_EQ(fs::exists(h.screenshots() / "2026-03-01"), !c.removed.contains(4));
  }
}

// Runs the clean-up against a real queue database, through cleanup_services rather than callbacks
// written in the test.
TEST(TrackerCleanupPending, TheRealQueueKeepsPendingRowsOfEveryUserAndMarksCapVictimsFailed) {
  ZoneScope zone("UTC");
  Harness h;
  h.today(ymd(2026, 3, 14));
  const fs::path db = h.dir / "sync_queue.db";
  auto queue = vx::tracker::sync::SyncQueue::open(db);
  ASSERT_TRUE(queue) << queue.error();
  const fs::path folder = fs::absolute(h.screenshots() / "2026-03-01");
  struct Row {
    const char* name;
    const char* user;
    int64_t wall;
  };
  const Row rows[] = {{"screen0_08-00-00.webp", "alice", 1772352000},  // oldest
                      {"screen0_09-00-00.webp", "bob", 1772355600},
                      {"screen0_10-00-00.webp", "alice", 1772359200}};
  for (const Row& r : rows) {
    write(folder / r.name, std::string(1000, 'p'));
    // Each row is added under its own clock, so its age comes from the table and not from the
    // harness's date.
    vx::ManualClock at;
    at.set_wall(chr::system_clock::time_point(chr::seconds(r.wall)));
    ASSERT_TRUE(queue->add_screenshot_job("{}", (folder / r.name).string(), r.user, at));
  }
  // A pending job without a picture: it must neither appear among the waiting pictures nor be
  // marked failed by the cap.
  ASSERT_TRUE(queue->add_log_job("{}", "alice", h.clock));
  // The last one was uploaded: its row is done, so its file goes with the folder's rest.
  auto jobs = vx::tracker::sync::fetch_pending_jobs(db, "alice", 10);
  ASSERT_TRUE(jobs);
  for (const auto& job : *jobs) {
    if (job.file_path && fs::path(*job.file_path).filename() == "screen0_10-00-00.webp") {
      ASSERT_TRUE(vx::tracker::sync::mark_job_done(db, *job.id));
    }
  }
  auto read_back = vx::tracker::read_pending_pictures(db);
  ASSERT_TRUE(read_back) << read_back.error();
  // Of three pictures one is done, which leaves one of alice's and one of bob's; the log job is
  // not counted.
  EXPECT_EQ(read_back->size(), 2u);

  vx::tracker::CleanupServices services = vx::tracker::cleanup_services(h.clock, db);
  // Two waiting pictures of 1000 bytes make 2000, over 1500, so the 08:00 one goes and 1000 bytes
  // stay.
  services.pending_cap_bytes = 1500;  // room for one of the two waiting pictures
  vx::tracker::run_daily_cleanup(h.dir, services);
  // The 10:00 file goes because its row is done, the 08:00 file because of the cap. Bob's picture
  // stays and keeps the folder.
  EXPECT_EQ(h.entries(), (std::set<std::string>{"2026-03-01", "2026-03-01/screen0_09-00-00.webp"}));
  auto alice = vx::tracker::sync::fetch_pending_jobs(db, "alice", 10);
  ASSERT_TRUE(alice);
  // Her 10:00 row is done and her 08:00 row was marked failed, so only the log job is still
  // pending.
  ASSERT_EQ(alice->size(), 1u);
  EXPECT_EQ(alice->front().job_type, "log");
  auto bob = vx::tracker::sync::fetch_pending_jobs(db, "bob", 10);
  ASSERT_TRUE(bob);
  ASSERT_EQ(bob->size(), 1u);
  EXPECT_EQ(bob->front().file_path, (folder / "screen0_09-00-00.webp").string());

  // Without a queue file the old folders go whole, as ever.
  auto missing = vx::tracker::read_pending_pictures(h.dir / "absent.db");
  // A missing database is an error and not an empty list, so the caller can tell "no queue" from
  // "nothing waiting".
  EXPECT_FALSE(missing);
  EXPECT_FALSE(fs::exists(h.dir / "absent.db")) << "reading must not create the queue";
}

TEST(TrackerCleanupPending, RowsCommittedByAKilledProcessAreRead) {
  Harness h;
  const fs::path db = h.dir / "sync_queue.db";
  // The returned queue is a temporary: this creates the database and closes it again, so no
  // connection is open across the fork.
  ASSERT_TRUE(vx::tracker::sync::SyncQueue::open(db));
  // A child adds a row and dies without closing (in write-ahead mode the commit then lives only in
  // the -wal file, which a read-only connection could not recover).
  const pid_t child = ::fork();
  // The child leaves through _exit, which runs no destructors. An ordinary return would let its
  // copy of the harness delete the temp folder the parent still needs.
  if (child == 0) {
    sqlite3* raw = nullptr;
    sqlite3_open(db.c_str(), &raw);
    const int rc = sqlite3_exec(raw,
                                "INSERT INTO upload_queue (job_type, payload, file_path, status, created_at, user_id) "
                                "VALUES ('screenshot', '{}', '/p/screen0_10-00-00.webp', 'pending', 5, 'u')",
                                nullptr, nullptr, nullptr);
    ::_exit(rc == SQLITE_OK ? 0 : 1);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  // The child exits with 0 only if the insert succeeded, so a failed set-up stops the test here
  // instead of looking like a lost row.
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  auto rows = vx::tracker::read_pending_pictures(db);
  ASSERT_TRUE(rows) << rows.error();
  ASSERT_EQ(rows->size(), 1u);
  // No such picture exists on disk: the reader returns the stored path without requiring the file.
  EXPECT_EQ(rows->front().file_path, "/p/screen0_10-00-00.webp");
  EXPECT_EQ(rows->front().created_at, 5);
}

}  // namespace
