// The start-up sync against a loopback service on the fakes: every way a run ends (reply, file,
// log lines, reports), the request it sends, and the file's lock holding when the sync runs
// alongside the page commands on many threads.
#include <atomic>
#include <latch>
#include <thread>

#include "support/base64.hpp"
#include "unit/core/watermark_fixture.hpp"
#include "watermark/commands.hpp"
#include "watermark/local_store.hpp"
#include "watermark/remote_images.hpp"
#include "watermark/startup_sync.hpp"

namespace {

namespace fs = std::filesystem;
using wmtest::Harness;
using wmtest::read_file;
using wmtest::rec;
using wmtest::write_file;

// Any bytes will do, because the sync is expected to store what it downloads without decoding it
// as an image.
const std::string kPicture = "picture bytes";
// What image_data must hold after a download: the served content type followed by the base64 form
// of the same bytes.
const std::string kDataUri = "data:image/png;base64," + vx::base64::encode(kPicture);
// The first log line of every run that gets past argument checking. The id must match the userId
// the tests pass in.
const std::string kStart = "🔄 Syncing watermarks from API for user: u-42";

// A record as the service lists it: with a key of its own, and the picture as "{ok}" or
// "{missing}" (replaced by addresses on the test server).
std::string svc(const std::string& name, bool enabled = true, const std::string& url = "{ok}", const std::string& data = "null",
                const std::string& user = "u1") {
  // data is inserted as raw JSON, so a caller passes null bare but must bring the quotes for a
  // string. The created_at member is unknown to the reader and shows on each record that extra
  // keys are skipped.
  return R"({"id":"id-)" + name + R"(","user_id":")" + user + R"(","name":")" + name +
         R"(","position":"center","size":1,"opacity":0.5,"enabled":)" + (enabled ? "true" : "false") +
         R"(,"image_url":")" + url + R"(","image_data":)" + data + R"(,"created_at":"2026-01-01T00:00:00Z"})";
}

// success is text rather than a bool so that it goes into the JSON as it stands.
std::string list(const std::string& items, const char* success = "true") {
  return std::string(R"({"success":)") + success + R"(,"watermarks":[)" + items + "]}";
}

// The search starts again from the front after each replacement, so the new text must not contain
// the searched text, or the loop would not end.
std::string replace_all(std::string text, const std::string& what, const std::string& with) {
  for (std::size_t at; (at = text.find(what)) != std::string::npos;) text.replace(at, what.size(), with);
  return text;
}

// The placeholders are filled in here because the test server's addresses are known only at run
// time. No reply is set up for /img/missing.png, and the cases count on the 404 that follows.
void serve_service(Harness& h, int status, const std::string& body) {
  h.server.reply("GET", "/api/v1/watermark/list", status,
                 replace_all(replace_all(body, "{ok}", h.server.url("/img/ok.png")), "{missing}", h.server.url("/img/missing.png")),
                 "application/json");
  h.server.reply("GET", "/img/ok.png", 200, kPicture, "image/png");
}

// A run replies null even when the service refused it or every download failed; those outcomes
// show only in the log and the reports. In this table only a reply body that cannot be parsed
// turns into an error reply.
TEST(WatermarkSync, EveryRunEndsAsTheReplyTheFileTheLogAndTheReportsSay) {
  const std::string old_file = "[" + rec("old") + "]";
  // The log line and the report word the same failure differently, so each has its own expected
  // text. The refused case differs too: the log has a colon after "status", the report has none.
  const std::string fail_b = "⚠️ Failed to download image for 'B': Watermark image download returned 404 Not Found";
  const std::string report_b = "Failed to download watermark 'B': Watermark image download returned 404 Not Found";
  // One fixed text for every malformed body. It goes to the caller only: these cases expect no log
  // line after the start and no report.
  const std::string parse_error = "error: Failed to parse JSON: error decoding response body";
  const std::string none_enabled = "ℹ️ No enabled watermarks found for user, clearing local file";
  // The file is deleted only when success is true and a list is present with nothing enabled in
  // it. With success false, or with the list missing or null, it stays. Enabled records win over
  // success false. If A and C download and B gets 404, the log counts 3 found and 2 synced, and
  // the file holds A,C. If no download succeeds, the old file is kept, so a broken image host
  // cannot empty the list.
  const struct {
    const char* name;
    int status;
    std::string body;
    std::string reply;
    const char* after;  // "old": unchanged, "absent", or the stored names
    // Compared as a whole and in order, so an unexpected extra line fails a case just as a missing
    // one does.
    std::vector<std::string> logs;  // after the start line
    std::vector<std::string> reports;
  } cases[] = {
      {"not signed in", 401, list(svc("A")), "null", "old", {"⚠️ Watermark sync: not authenticated (401), skipping"}, {}},
      {"refused", 500, list(svc("A")), "null", "old",
       {"⚠️ Watermark sync failed: API returned status: 500 Internal Server Error"},
       {"Watermark sync failed: API returned status 500 Internal Server Error"}},
      {"a status without a phrase", 599, "", "null", "old",
       {"⚠️ Watermark sync failed: API returned status: 599 <unknown status code>"},
       {"Watermark sync failed: API returned status 599 <unknown status code>"}},
      {"stored in the reply's order", 200, list(svc("A") + "," + svc("off", false) + "," + svc("C")), "null", "A,C",
       {"📥 Found 2 enabled watermark(s)", "  ✅ Downloaded image for watermark: A", "  ✅ Downloaded image for watermark: C",
        "✅ Synced 2 watermark(s) from API"},
       {}},
      {"success false with enabled records counts as true", 200, list(svc("A"), "false"), "null", "A",
       {"📥 Found 1 enabled watermark(s)", "  ✅ Downloaded image for watermark: A", "✅ Synced 1 watermark(s) from API"}, {}},
      {"success false and none enabled deletes nothing", 200, list(svc("off", false), "false"), "null", "old", {}, {}},
      {"an empty list deletes the file", 200, list(""), "null", "absent", {none_enabled}, {}},
      {"only disabled records delete the file", 200, list(svc("off", false)), "null", "absent", {none_enabled}, {}},
      {"no list", 200, R"({"success":true})", "null", "old", {}, {}},
      {"a null list", 200, R"({"success":true,"watermarks":null})", "null", "old", {}, {}},
      {"no success", 200, R"({"watermarks":[]})", parse_error, "old", {}, {}},
      {"success twice", 200, R"({"success":true,"success":true,"watermarks":[]})", parse_error, "old", {}, {}},
      {"not JSON", 200, "<html></html>", parse_error, "old", {}, {}},
      {"a pair of values", 200, "[true,[" + svc("A") + "]]", "null", "A",
       {"📥 Found 1 enabled watermark(s)", "  ✅ Downloaded image for watermark: A", "✅ Synced 1 watermark(s) from API"}, {}},
      {"an array of one", 200, "[true]", parse_error, "old", {}, {}},
      {"an array of three", 200, "[true,[],1]", parse_error, "old", {}, {}},
      {"extra keys skipped", 200, R"({"page":{"n":1},"success":true,"watermarks":[)" + svc("A") + R"(],"total":1})", "null", "A",
       {"📥 Found 1 enabled watermark(s)", "  ✅ Downloaded image for watermark: A", "✅ Synced 1 watermark(s) from API"}, {}},
      {"a bad disabled record spoils the reply", 200,
       list(svc("A") + R"(,{"id":"x","user_id":"u","position":"p","size":1,"opacity":1,"enabled":false})"), parse_error, "old", {},
       {}},
      {"a record with a key twice spoils the reply", 200,
       list(R"({"id":"x","user_id":"u","name":"A","name":"A","position":"p","size":1,"opacity":1,"enabled":true})"),
       parse_error, "old", {}, {}},
      {"the second of three fails", 200, list(svc("A") + "," + svc("B", true, "{missing}") + "," + svc("C")), "null", "A,C",
       {"📥 Found 3 enabled watermark(s)", "  ✅ Downloaded image for watermark: A", fail_b,
        "  ✅ Downloaded image for watermark: C", "✅ Synced 2 watermark(s) from API"},
       {report_b}},
      {"every download fails: nothing written", 200, list(svc("B", true, "{missing}")), "null", "old",
       {"📥 Found 1 enabled watermark(s)", fail_b}, {report_b}},
      {"a blank address fails at once", 200, list(svc("A", true, "  ") + "," + svc("C")), "null", "C",
       {"📥 Found 2 enabled watermark(s)", "⚠️ Failed to download image for 'A': This watermark has no image to download.",
        "  ✅ Downloaded image for watermark: C", "✅ Synced 1 watermark(s) from API"},
       {"Failed to download watermark 'A': This watermark has no image to download."}},
      {"a host off the list is not fetched", 200, list(svc("A", true, "https://evil.example/a.png")), "null", "old",
       {"📥 Found 1 enabled watermark(s)", "⚠️ Failed to download image for 'A': Image host is not allowed."},
       {"Failed to download watermark 'A': Image host is not allowed."}},
      {"a picture in the reply is downloaded anyway, any owner kept", 200,
       list(svc("A", true, "{ok}", R"("data:image/png;base64,c3RhbGU=")", "someone-else")), "null", "A",
       {"📥 Found 1 enabled watermark(s)", "  ✅ Downloaded image for watermark: A", "✅ Synced 1 watermark(s) from API"}, {}},
  };
  for (const auto& c : cases) {
    // A new harness for each case keeps log lines, reports and server replies from carrying over
    // to the next.
    Harness h;
    serve_service(h, c.status, c.body);
    // Seeded before every run, so that "unchanged" and "absent" can be told from a file that never
    // existed.
    write_file(h.file, old_file);
    // The records belong to u1 or someone-else while the run is for u-42: the owner in a record is
    // not compared with the user of the run.
    EXPECT_EQ(h.reply_text("sync_watermark_at_startup", R"({"userId":"u-42"})"), c.reply) << c.name;
    const std::string after = c.after;
    if (after == "old") {
      // Compares bytes rather than parsed records, so a rewrite in another layout would be noticed
      // as well.
      EXPECT_EQ(read_file(h.file), old_file) << c.name;
    } else if (after == "absent") {
      EXPECT_FALSE(fs::exists(h.file)) << c.name;
    } else {
      auto stored = vx::watermark::load_local_watermarks(h.file);
      std::string names;
      for (const auto& w : stored) {
        // Joins the names in stored order, for example "A,C", which checks the order and the
        // selection in one comparison.
        names += (names.empty() ? "" : ",") + w.name;
        // Holds also for the case whose reply already carried a picture: the downloaded bytes
        // replace it.
        EXPECT_EQ(w.image_data, kDataUri) << c.name;
        EXPECT_TRUE(w.enabled) << c.name;
        // The address is kept beside the embedded picture instead of being cleared once the
        // download is done.
        EXPECT_EQ(w.image_url, h.server.url("/img/ok.png")) << c.name;
      }
      EXPECT_EQ(names, after) << c.name;
    }
    std::vector<std::string> logs = {kStart};
    logs.insert(logs.end(), c.logs.begin(), c.logs.end());
    EXPECT_EQ(h.messages(), logs) << c.name;
    // A 401 is logged but not reported, while other refusals and failed downloads appear in both
    // places.
    EXPECT_EQ(h.reports, c.reports) << c.name;
  }
}

TEST(WatermarkSync, TheListRequestCarriesTheBearerTokenOnlyWhenThereIsOne) {
  // The second round has no token and must still send the list request, just without the header.
  for (const std::optional<std::string>& token : {std::optional<std::string>("tok-1"), std::optional<std::string>()}) {
    Harness h;
    h.token = token;
    serve_service(h, 200, list(svc("A")));
    EXPECT_EQ(h.reply_text("sync_watermark_at_startup", R"({"userId":"u-42"})"), "null");
    const auto requests = h.server.requests();
    // One request for the list and one for the single picture, in that order; the assertion also
    // guards the indexing below.
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].path, "/api/v1/watermark/list");
    // The user id is not sent as a query; it shows up only in the log line.
    EXPECT_TRUE(requests[0].query.empty());
    EXPECT_EQ(requests[0].header("Authorization"), token ? std::optional<std::string>("Bearer " + *token) : std::nullopt);
    EXPECT_FALSE(requests[1].has_header("Authorization"));  // the picture goes without it
  }
}

TEST(WatermarkSync, NoReplyOrAFailedWriteIsAnErrorReply) {
  {
    Harness h;
    vx::testing::ClosedPort closed;
    // Nothing answers at this address, so the request itself fails and there is no status to
    // judge. That is an error reply, unlike a refusal by status.
    h.managed->services.api_base = closed.url("/api/v1");
    EXPECT_EQ(h.reply_text("sync_watermark_at_startup", R"({"userId":"u-42"})"),
              "error: Failed to fetch from API: error sending request for url (" + closed.url("/api/v1/watermark/list") + ")");
    // The failure goes back to the caller and adds no log line of its own.
    EXPECT_EQ(h.messages(), std::vector<std::string>{kStart});
  }
  {
    Harness h;
    serve_service(h, 200, list(svc("A")));
    write_file(h.root / "plain", "not a folder");
    // The data folder would lie below a regular file, so creating it fails with "Not a directory".
    // The pictures are fetched before the write, which is why the download line is logged but the
    // "Synced" line is not.
    h.app.set_app_data_dir(h.root / "plain" / "com.vexamora.app");
    EXPECT_EQ(h.reply_text("sync_watermark_at_startup", R"({"userId":"u-42"})"), "error: Not a directory (os error 20)");
    EXPECT_EQ(h.messages(), (std::vector<std::string>{kStart, "📥 Found 1 enabled watermark(s)",
                                                      "  ✅ Downloaded image for watermark: A"}));
  }
  {
    Harness h;
    EXPECT_EQ(h.reply_text("sync_watermark_at_startup", "{}"),
              "error: invalid args `userId` for command `sync_watermark_at_startup`: command sync_watermark_at_startup missing "
              "required key userId");
    // The arguments are checked before any request goes out.
    EXPECT_EQ(h.server.request_count(), 0u);
  }
}

// Eight threads on one file: savers, a cache, a deleter and two syncs. Once the syncs (which
// replace the whole list) are over, nothing any thread saves or removes may be lost.
TEST(WatermarkSync, ManyWritersAtOnceLoseNothing) {
  Harness h;
  serve_service(h, 200, list(svc("S1") + "," + svc("S2")));
  std::string seeded = "[";
  // Gives the deleter twenty records to remove, old-0 to old-19, while the other threads are
  // writing.
  for (int i = 0; i < 20; ++i) seeded += (i ? "," : "") + rec("old-" + std::to_string(i));
  write_file(h.file, seeded + "]");
  const auto services = h.services();
  constexpr int kSavers = 4, kRounds = 15;
  // Each sync thread counts down once after its last run. A sync replaces the whole list and may
  // drop anything saved before it, so only what is written after this point can be checked at the
  // end.
  std::latch syncs_done(2);
  // Worker threads only count their failures, and the main thread asserts once after the joins.
  // The counter is atomic because all the threads share it.
  std::atomic<int> failures{0};
  // The address is one the test server answers, so the cache thread can really download the
  // picture.
  auto record = [&](const std::string& id) {
    return vx::watermark::WatermarkSetting{id, "u1", id, "center", 1.0, 0.5, true, h.server.url("/img/ok.png"), std::nullopt};
  };
  auto check = [&](bool ok) {
    if (!ok) ++failures;
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < kSavers; ++t) {
    // t is captured by value because the loop changes it while the threads are running; the rest
    // is shared by reference and outlives the joins.
    threads.emplace_back([&, t] {
      // The early saves are there to collide with the syncs. Each call must succeed, but the
      // records may be gone afterwards.
      for (int i = 0; i < kRounds; ++i) check(vx::watermark::save_watermark_locally(h.app, record(vx::fmt("early-{}-{}", t, i))).ok());
      syncs_done.wait();
      for (int i = 0; i < kRounds; ++i) {
        check(vx::watermark::save_watermark_locally(h.app, record(vx::fmt("late-{}-{}", t, i))).ok());
        // Reading between the saves checks that a reader also succeeds while other threads replace
        // the file.
        check(vx::watermark::get_all_watermarks_locally(h.app).ok());
      }
    });
  }
  threads.emplace_back([&] {
    for (int i = 0; i < kRounds; ++i) check(vx::watermark::cache_watermark_locally(h.app, services, record(vx::fmt("cache-early-{}", i))).ok());
    syncs_done.wait();
    for (int i = 0; i < kRounds; ++i) check(vx::watermark::cache_watermark_locally(h.app, services, record(vx::fmt("cache-late-{}", i))).ok());
  });
  threads.emplace_back([&] {
    // A sync may already have dropped the record, so deleting an id that is no longer in the list
    // has to succeed too.
    for (int i = 0; i < 20; ++i) check(vx::watermark::delete_watermark_locally(h.app, vx::fmt("old-{}", i)).ok());
    syncs_done.wait();
    // Saves and then removes the same id. A writer that read the list before the removal and
    // stored it afterwards would bring the record back, which the final check looks for.
    for (int i = 0; i < kRounds; ++i) {
      check(vx::watermark::save_watermark_locally(h.app, record(vx::fmt("gone-{}", i))).ok());
      check(vx::watermark::delete_watermark_locally(h.app, vx::fmt("gone-{}", i)).ok());
    }
  });
  for (int s = 0; s < 2; ++s) {
    threads.emplace_back([&] {
      for (int i = 0; i < 3; ++i) check(vx::watermark::sync_watermark_at_startup(h.app, services, "u1").ok());
      syncs_done.count_down();
    });
  }
  // Must come before the checks and before the end of the test, since the threads hold references
  // to these locals.
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);

  // The order between threads differs from run to run, so only the presence of ids is checked.
  // That is 60 late saves (4 savers times 15 rounds) and 15 cached records that must be there, and
  // 15 gone ids that must not.
  std::set<std::string> ids;
  for (const auto& w : vx::watermark::load_local_watermarks(h.file)) ids.insert(w.id);
  for (int i = 0; i < kRounds; ++i) {
    for (int t = 0; t < kSavers; ++t) EXPECT_TRUE(ids.count(vx::fmt("late-{}-{}", t, i))) << "lost late-" << t << "-" << i;
    EXPECT_TRUE(ids.count(vx::fmt("cache-late-{}", i))) << "lost cache-late-" << i;
    EXPECT_FALSE(ids.count(vx::fmt("gone-{}", i))) << "came back: gone-" << i;
  }
  // Only the file itself: every write went through a temporary file that was renamed.
  EXPECT_EQ(std::distance(fs::directory_iterator(h.data_dir), fs::directory_iterator()), 1);
}

}  // namespace
