// The network work of one job and the failure step, against a loopback server.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/clock.hpp"
#include "support/http.hpp"
#include "support/json.hpp"
#include "support/log.hpp"
#include "support/test_server.hpp"
#include "tracker/sync/failures.hpp"
#include "tracker/sync/queue.hpp"
#include "tracker/sync/uploads.hpp"

namespace {

namespace fs = std::filesystem;
namespace s = vx::tracker::sync;
using vx::log::Level;
using vx::testing::ReceivedRequest;
using vx::testing::TestServer;

// The log target expected on the records: lines() compares it for each record, and the contains()
// checks search with it.
constexpr std::string_view kSync = "vexamora_lib::tracker::sync";

// Reads a row over a connection of its own, so it sees what was committed. The result is status
// and retries joined by a space, such as "pending 1", or "none" if the id has no row.
std::string row_state(const fs::path& db, std::int64_t id) {
  sqlite3* raw = nullptr;
  sqlite3_open(db.c_str(), &raw);
  sqlite3_stmt* stmt = nullptr;
  sqlite3_prepare_v2(raw, "SELECT status || ' ' || retries FROM upload_queue WHERE id = ?", -1, &stmt, nullptr);
  sqlite3_bind_int64(stmt, 1, id);
  // The text belongs to the statement, so it is copied into out before the statement is finalized.
  std::string out = sqlite3_step(stmt) == SQLITE_ROW ? reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)) : "none";
  sqlite3_finalize(stmt);
  sqlite3_close(raw);
  return out;
}

// Sets up a loopback server on which each step of a job succeeds. A test then replaces the one
// answer it is about, since a later reply for the same method and path takes the place of the
// earlier one.
class SyncUploadsTest : public ::testing::Test {
 protected:
  SyncUploadsTest() {
    std::string pattern = (fs::temp_directory_path() / "vx-uploads-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp");
    dir = pattern;
    // Only the path is set here; the file does not exist until a test calls write_picture().
    picture = (dir / "screen0_120000.webp").string();
    api_base = server.origin() + "/api/v1";
    server.reply("POST", "/api/v1/sync/log", 200, "{}", "application/json");
    server.reply("POST", "/api/v1/sync/error", 200, "{}", "application/json");
    server.reply("PUT", "/files/k1", 200, "");
    presign_answer(200, presign_json(upload_url()));
  }
  ~SyncUploadsTest() override { fs::remove_all(dir); }
  void SetUp() override {
    // The logger is reached through free functions and so is not tied to one fixture; it is reset
    // before this test's sink goes in and again afterwards, so records do not cross between tests.
    vx::log::reset_logger_for_tests();
    vx::log::install_logger(sink);
  }
  void TearDown() override { vx::log::reset_logger_for_tests(); }

  // The query carries a signature so that tests can see two things: the PUT sends it along, and
  // error texts name the address without it.
  std::string upload_url() const { return server.url("/files/k1?expires=9&signature=secret"); }
  // extra is raw JSON placed after public_url and has to bring its own leading comma. An empty
  // string leaves content_type out altogether.
  static std::string presign_json(const std::string& upload, const std::string& extra = R"(,"content_type":"image/webp")") {
    return R"({"upload_url":")" + upload + R"(","public_url":"https://cdn.example/k1")" + extra + "}";
  }
  void presign_answer(int status, std::string body, std::string type = "application/json") {
    server.reply("GET", "/api/v1/sync/signature", status, std::move(body), std::move(type));
  }
  // The length of 10 is spelled out because the bytes contain zeros; built from the literal alone,
  // the string would end after "RIFF".
  void write_picture() { std::ofstream(picture, std::ios::binary) << std::string("RIFF\0\0WEBP", 10); }

  // Passes the test server's origin as the service's own, and sends the token T1 unless a test
  // gives another or none.
  s::JobOutcome run(const s::SyncJob& job, const std::optional<std::string>& token = "T1") {
    return s::process_sync_job(job, s::UploadContext{client, api_base, server.origin(), {}}, token);
  }
  // The requests that arrived since `from`, as "METHOD path".
  std::vector<std::string> requests_since(std::size_t from) const {
    std::vector<std::string> out;
    const auto all = server.requests();
    for (std::size_t i = from; i < all.size(); ++i) out.push_back(all[i].method + " " + all[i].path);
    return out;
  }
  // Searches from the newest request back, so in a loop it finds the current case's request. It
  // throws when there is none, which fails the test.
  ReceivedRequest last(const std::string& method) const {
    const auto all = server.requests();
    for (auto it = all.rbegin(); it != all.rend(); ++it) {
      if (it->method == method) return *it;
    }
    throw std::runtime_error("no " + method);
  }

  fs::path dir;
  std::string picture;
  TestServer server;
  std::string api_base;
  vx::http::Client client;
  std::shared_ptr<vx::log::CapturingSink> sink = std::make_shared<vx::log::CapturingSink>();
};

// A job built by hand and never stored, enough for process_sync_job, which gets no database path.
s::SyncJob log_job(std::string payload) { return {1, "log", std::move(payload), std::nullopt, "pending", 0, 100}; }

// ---- headers, classification, upload addresses ------------------------------------------------

TEST(SyncBearerHeaders, OnlyATokenThatMakesAValidHeader) {
  using H = vx::http::Headers;
  EXPECT_EQ(s::bearer_headers(std::nullopt), H{});
  EXPECT_EQ(s::bearer_headers("abc"), (H{{"Authorization", "Bearer abc"}}));
  // An empty token still counts as a token and gives a header with nothing after the space; only a
  // missing one gives no header.
  EXPECT_EQ(s::bearer_headers(""), (H{{"Authorization", "Bearer "}}));
  // A header value may contain a tab but no other control character, so the newline and 0x7f below
  // drop the header entirely; the token is not trimmed or escaped.
  EXPECT_EQ(s::bearer_headers("a\tb"), (H{{"Authorization", "Bearer a\tb"}}));
  EXPECT_EQ(s::bearer_headers("a\nb"), H{});
  EXPECT_EQ(s::bearer_headers("a\x7f"), H{});
}

TEST(SyncErrorClassification, FirstGroupThatHitsInTheLowerCasedText) {
  // Matching looks for exact pieces of text: "object storage" needs its space and "api_key" its
  // underscore. Order matters when a text fits more than one group. The address inside an error
  // counts too, so a failed call to /sync/log ends up as backend_sync.
  const std::pair<const char*, const char*> cases[] = {
      {"Upload failed: Timeout", "network"},
      {"CONNECTION reset", "network"},
      {"No upload_url (R2 presign)", "object_storage_upload"},
      {"No public_url", "unknown"},
      {"", "unknown"},
      {"for2", "object_storage_upload"},  // r then 2, inside a word
      {"Object Storage down", "object_storage_upload"},
      {"objectstorage", "unknown"},
      {"bad API_KEY", "authentication"},
      {"apikey", "unknown"},
      {"HTTP status client error (403 Forbidden) for url (http://h/api/v1/sync/signature)", "authentication"},
      {"HTTP status server error (500 Internal Server Error) for url (http://h/api/v1/sync/log)", "backend_sync"},
      {"Backend said no", "backend_sync"},
      {"sync log", "unknown"},
      {"File not found: /x.webp", "unknown"},
      {"NETWORK", "network"},
      {"netwo\xE2\x84\xAA", "unknown"},    // no "network": a word with its k missing
      {"networ\xE2\x84\xAA", "network"},   // the Kelvin sign lower-cases to k
  };
  for (const auto& [text, type] : cases) EXPECT_EQ(s::classify_sync_error(text), type) << text;
}

TEST(SyncUploadAddress, HttpsAnywherePlainHttpOnlyToLoopbackOrTheService) {
  const std::pair<const char*, bool> cases[] = {
      {"https://bucket.r2.example/k?sig=1", true},
      {"HTTPS://bucket.example/k", true},
      {"http://127.0.0.1:9/k", true},
      {"http://localhost/k", true},
      {"http://[::1]:80/k", true},
      {"http://api.vexamora.test/files/k", true},
      {"http://API.vexamora.test:8080/files/k", true},
      {"http://other.example/k", false},
      {"http://127.0.0.1.evil.example/k", false},
      {"ftp://127.0.0.1/k", false},
      {"file:///etc/passwd", false},
      {"/relative/k", false},
      {"", false},
  };
  for (const auto& [url, allowed] : cases) {
    // The service is given with port 8443, yet its host passes without a port and with 8080: only
    // the host has to agree.
    EXPECT_EQ(s::upload_url_allowed(url, "http://api.vexamora.test:8443"), allowed) << url;
  }
}

// ---- job bodies -------------------------------------------------------------------------------

TEST_F(SyncUploadsTest, OtherJobTypesAreDoneWithoutARequest) {
  // Types are compared exactly, so a capital letter, a plural or a trailing space makes an unknown
  // type.
  for (const char* type : {"Log", "screenshots", "", "video", "LOG "}) {
    // The payload is not JSON and a picture path is set, to show that an unknown type neither
    // parses the one nor hands back the other for removal.
    s::SyncJob job{1, type, "not even json", picture, "pending", 0, 1};
    auto outcome = run(job);
    ASSERT_TRUE(std::holds_alternative<s::JobDone>(outcome)) << type;
    EXPECT_FALSE(std::get<s::JobDone>(outcome).file) << type;
  }
  EXPECT_EQ(server.request_count(), 0u);
}

TEST_F(SyncUploadsTest, LogJobPostsThePayloadSortedAndCompact) {
  // Object keys are sorted at each depth, while arrays keep their order. For a repeated key the
  // last value wins, so b ends as 2. Numbers keep their kind: 18446744073709551615, the largest
  // unsigned 64-bit value, keeps all its digits, and 1.0 does not turn into 1.
  const std::pair<const char*, const char*> cases[] = {
      {R"({"ts":"2024-01-01T00:00:00Z","user_id":"u1","idle":false,"input_score":3,
          "system":{"ram":41.5,"cpu":12.25},"active_window":{"title":"T","app":"a",
          "bounds":{"x":-5,"y":0,"w":800,"h":600}},"screens":[]})",
       R"({"active_window":{"app":"a","bounds":{"h":600,"w":800,"x":-5,"y":0},"title":"T"},"idle":false,)"
       R"("input_score":3,"screens":[],"system":{"cpu":12.25,"ram":41.5},"ts":"2024-01-01T00:00:00Z","user_id":"u1"})"},
      {" [3, 1]\n", "[3,1]"},
      {R"({"b":1,"a":{"d":1,"c":2},"b":2})", R"({"a":{"c":2,"d":1},"b":2})"},
      {R"("text")", R"("text")"},
      {R"({"big":18446744073709551615,"neg":-1,"f":1.0})", R"({"big":18446744073709551615,"f":1.0,"neg":-1})"},
  };
  for (const auto& [payload, posted] : cases) {
    const std::size_t before = server.request_count();
    s::SyncJob job = log_job(payload);
    job.file_path = picture;  // a log job never names a file to remove
    auto outcome = run(job);
    // The streamed text is evaluated only when the assertion fails. That matters because std::get
    // throws if the outcome holds the other type.
    ASSERT_TRUE(std::holds_alternative<s::JobDone>(outcome)) << std::get<s::JobError>(outcome).text;
    EXPECT_FALSE(std::get<s::JobDone>(outcome).file);
    ASSERT_EQ(requests_since(before), std::vector<std::string>{"POST /api/v1/sync/log"});
    const ReceivedRequest post = last("POST");
    EXPECT_EQ(post.body, posted);
    EXPECT_EQ(post.header("Content-Type"), "application/json");
    EXPECT_EQ(post.header("Authorization"), "Bearer T1");
    EXPECT_EQ(post.header("Accept"), "*/*");
  }
}

TEST_F(SyncUploadsTest, LogJobWhosePayloadIsNotOneJsonValueSendsNothing) {
  // Covers nothing at all, blanks only, text after a value, two values in a row, a cut-off object
  // and a cut-off word.
  for (const char* payload : {"", "   ", R"({"a":1} x)", R"({"a":1}{})", "{", "nul"}) {
    auto outcome = run(log_job(payload));
    ASSERT_TRUE(std::holds_alternative<s::JobError>(outcome)) << payload;
    // Compared with the parser's own message, so the test shows that it is passed on unchanged and
    // does not depend on its wording.
    EXPECT_EQ(std::get<s::JobError>(outcome).text, vx::json::parse(payload).error()) << payload;
    // A bad payload concerns this job alone, so it must not be taken for an outage.
    EXPECT_EQ(std::get<s::JobError>(outcome).outage, s::Outage::None);
  }
  EXPECT_EQ(server.request_count(), 0u);
}

TEST_F(SyncUploadsTest, RecordPostAnswers) {
  const std::string url = api_base + "/sync/log";
  struct Case {
    int status;
    std::string error;  // empty: success
    s::Outage outage;
  };
  // Only 2xx counts as success, and a redirect status is an error too. The outage says whether
  // other jobs would suffer as well: 401 points to the token, 429 and 5xx to the service, while
  // 400 or 404 concern just this record. 599 has no standard phrase and gets a placeholder.
  const Case cases[] = {
      {200, "", s::Outage::None},
      {201, "", s::Outage::None},
      {204, "", s::Outage::None},
      {300, "unexpected HTTP status (300 Multiple Choices) for url (" + url + ")", s::Outage::None},
      {304, "unexpected HTTP status (304 Not Modified) for url (" + url + ")", s::Outage::None},
      {400, "HTTP status client error (400 Bad Request) for url (" + url + ")", s::Outage::None},
      {401, "HTTP status client error (401 Unauthorized) for url (" + url + ")", s::Outage::Auth},
      {404, "HTTP status client error (404 Not Found) for url (" + url + ")", s::Outage::None},
      {429, "HTTP status client error (429 Too Many Requests) for url (" + url + ")", s::Outage::Service},
      {500, "HTTP status server error (500 Internal Server Error) for url (" + url + ")", s::Outage::Service},
      {503, "HTTP status server error (503 Service Unavailable) for url (" + url + ")", s::Outage::Service},
      {599, "HTTP status server error (599 <unknown status code>) for url (" + url + ")", s::Outage::Service},
  };
  for (const Case& c : cases) {
    server.reply("POST", "/api/v1/sync/log", c.status, "{}", "application/json");
    auto outcome = run(log_job("{}"));
    // An empty error marks a success case, for which there is no JobError to read.
    if (c.error.empty()) {
      EXPECT_TRUE(std::holds_alternative<s::JobDone>(outcome)) << c.status;
      continue;
    }
    ASSERT_TRUE(std::holds_alternative<s::JobError>(outcome)) << c.status;
    EXPECT_EQ(std::get<s::JobError>(outcome).text, c.error);
    EXPECT_EQ(std::get<s::JobError>(outcome).outage, c.outage) << c.status;
  }
}

TEST_F(SyncUploadsTest, NoAnswerIsAnOutageOfTheService) {
  vx::testing::ClosedPort closed;
  const std::string base = "http://127.0.0.1:" + std::to_string(closed.port()) + "/api/v1";
  auto outcome = s::process_sync_job(log_job("{}"), s::UploadContext{client, base, base, {}}, std::nullopt);
  ASSERT_TRUE(std::holds_alternative<s::JobError>(outcome));
  EXPECT_EQ(std::get<s::JobError>(outcome).text, "error sending request for url (" + base + "/sync/log)");
  EXPECT_EQ(std::get<s::JobError>(outcome).outage, s::Outage::Service);
  // A connection that fails must not be mistaken for a job that was cancelled.
  EXPECT_FALSE(std::get<s::JobError>(outcome).cancelled);
}

TEST_F(SyncUploadsTest, ScreenshotJobUploadsWithoutTheTokenThenPostsTheRecordWithItsAddress) {
  write_picture();
  // The payload already has an image_url, to show that the new public address replaces it and the
  // other fields stay.
  s::SyncJob job{7, "screenshot", R"({"ts":"t","image_url":"old","idle":false})", picture, "pending", 0, 1};

  auto outcome = run(job);

  ASSERT_TRUE(std::holds_alternative<s::JobDone>(outcome)) << std::get<s::JobError>(outcome).text;
  // The outcome carries the path as the sign that the file is finished with and may go.
  EXPECT_EQ(std::get<s::JobDone>(outcome).file, picture);
  EXPECT_EQ(requests_since(0), (std::vector<std::string>{"GET /api/v1/sync/signature", "PUT /files/k1",
                                                           "POST /api/v1/sync/log"}));
  const auto requests = server.requests();
  EXPECT_EQ(requests[0].header("Authorization"), "Bearer T1");
  EXPECT_TRUE(requests[0].body.empty());
  EXPECT_TRUE(requests[0].query.empty());
  // The upload address carries its own signature, so the bearer token stays with the API calls and
  // is not sent to the storage.
  EXPECT_FALSE(requests[1].has_header("Authorization"));
  EXPECT_EQ(requests[1].header("Content-Type"), "image/webp");
  EXPECT_EQ(requests[1].body, std::string("RIFF\0\0WEBP", 10));
  EXPECT_EQ(requests[1].query.find("signature")->second, "secret");
  EXPECT_EQ(requests[2].header("Authorization"), "Bearer T1");
  // image_url holds the public address from the presign answer, not the signed one used for the
  // PUT, and the keys are sorted as for a log job.
  EXPECT_EQ(requests[2].body, R"({"idle":false,"image_url":"https://cdn.example/k1","ts":"t"})");
  EXPECT_TRUE(fs::exists(picture));  // the worker removes it once the row is done
}

TEST_F(SyncUploadsTest, ScreenshotJobEdges) {
  // The address as it appears in error texts: the query with the signature is left out.
  const std::string put_url = server.url("/files/k1");
  // The three lists are growing beginnings of one sequence, so the list a case expects tells at
  // which step the job stopped.
  const std::vector<std::string> presign_only{"GET /api/v1/sync/signature"};
  const std::vector<std::string> presign_put{"GET /api/v1/sync/signature", "PUT /files/k1"};
  const std::vector<std::string> all_three{"GET /api/v1/sync/signature", "PUT /files/k1", "POST /api/v1/sync/log"};
  // One run of a screenshot job: how the presign call and the PUT answer, whether the picture
  // exists, and what must come of it. An empty put_type or posted means that there is no such
  // request to look at.
  struct Case {
    const char* name;
    int presign_status;
    std::string presign_body;
    bool file;
    int put_status;
    std::string payload;
    std::string error;  // empty: success
    s::Outage outage;
    std::vector<std::string> requests;
    std::string put_type;  // checked when the PUT went out
    std::string posted;    // checked when the record went out
  };
  const std::string ok_presign = presign_json(upload_url());
  // The presign body is judged before its status: a 500 that names both addresses is used. The
  // status decides the outage only when the body cannot be decoded, giving Storage for 500, Auth
  // for 401 and None for 200. A missing content type, or one that is not a string, becomes
  // image/png. The payload is parsed only after the upload, so "{oops" still causes a PUT. Only an
  // object payload gains image_url; arrays and numbers are posted as they are.
  const Case cases[] = {
      {"presign 500 that names both addresses is used", 500, ok_presign, true, 200, "{}", "", s::Outage::None,
       all_three, "image/webp", R"({"image_url":"https://cdn.example/k1"})"},
      {"presign 500 with a page", 500, "<html>busy</html>", true, 200, "{}", "error decoding response body",
       s::Outage::Storage, presign_only, "", ""},
      {"presign 401 with a page", 401, "<html>no</html>", true, 200, "{}", "error decoding response body",
       s::Outage::Auth, presign_only, "", ""},
      {"presign 200 with a page", 200, "nope", true, 200, "{}", "error decoding response body", s::Outage::None,
       presign_only, "", ""},
      {"upload_url a number", 200, R"({"upload_url":5,"public_url":"p"})", true, 200, "{}",
       std::string(s::kNoUploadUrl), s::Outage::None, presign_only, "", ""},
      {"presign an array", 200, "[1]", true, 200, "{}", std::string(s::kNoUploadUrl), s::Outage::None,
       presign_only, "", ""},
      {"no public_url, before the file is looked at", 200, R"({"upload_url":"u"})", false, 200, "{}",
       std::string(s::kNoPublicUrl), s::Outage::None, presign_only, "", ""},
      {"no content type", 200, presign_json(upload_url(), ""), true, 200, "{}", "", s::Outage::None, all_three,
       "image/png", R"({"image_url":"https://cdn.example/k1"})"},
      {"content type not a string", 200, presign_json(upload_url(), R"(,"content_type":7)"), true, 200, "{}", "",
       s::Outage::None, all_three, "image/png", R"({"image_url":"https://cdn.example/k1"})"},
      {"payload an array", 200, ok_presign, true, 200, "[1,2]", "", s::Outage::None, all_three, "image/webp",
       "[1,2]"},
      {"payload a number", 200, ok_presign, true, 200, "42", "", s::Outage::None, all_three, "image/webp", "42"},
      {"payload not JSON: uploaded, then failed", 200, ok_presign, true, 200, "{oops",
       vx::json::parse("{oops").error(), s::Outage::None, presign_put, "image/webp", ""},
      {"file gone", 200, ok_presign, false, 200, "{}", "File not found: " + picture, s::Outage::None, presign_only,
       "", ""},
      {"upload refused", 200, ok_presign, true, 403, "{}", "HTTP status client error (403 Forbidden) for url (" + put_url + ")",
       s::Outage::None, presign_put, "image/webp", ""},
      {"upload 503", 200, ok_presign, true, 503, "{}",
       "HTTP status server error (503 Service Unavailable) for url (" + put_url + ")", s::Outage::Storage, presign_put,
       "image/webp", ""},
      {"upload 304", 200, ok_presign, true, 304, "{}", "unexpected HTTP status (304 Not Modified) for url (" + put_url + ")",
       s::Outage::None, presign_put, "image/webp", ""},
      {"upload to ftp", 200, presign_json("ftp://127.0.0.1/k"), true, 200, "{}", "builder error", s::Outage::None,
       presign_only, "", ""},
      {"upload to a file", 200, presign_json("file:///etc/passwd"), true, 200, "{}", "builder error",
       s::Outage::None, presign_only, "", ""},
      {"plain http to another host", 200, presign_json("http://storage.example/k"), true, 200, "{}",
       "builder error", s::Outage::None, presign_only, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Cases share one path, so a picture left by the case before would spoil one that needs it
    // missing.
    fs::remove(picture);
    if (c.file) write_picture();
    // A body that starts with "<" is served as a page. The plain "nope" goes out as JSON, so that
    // case fails on its content and not on its declared type.
    presign_answer(c.presign_status, c.presign_body, c.presign_body.starts_with("<") ? "text/html" : "application/json");
    server.reply("PUT", "/files/k1", c.put_status, "");
    const std::size_t before = server.request_count();

    auto outcome = run({3, "screenshot", c.payload, picture, "pending", 0, 1});

    // Checked for failures as well, since a failed job must not send anything beyond the step that
    // failed.
    EXPECT_EQ(requests_since(before), c.requests);
    if (c.error.empty()) {
      ASSERT_TRUE(std::holds_alternative<s::JobDone>(outcome)) << std::get<s::JobError>(outcome).text;
      EXPECT_EQ(std::get<s::JobDone>(outcome).file, picture);
    } else {
      ASSERT_TRUE(std::holds_alternative<s::JobError>(outcome));
      EXPECT_EQ(std::get<s::JobError>(outcome).text, c.error);
      EXPECT_EQ(std::get<s::JobError>(outcome).outage, c.outage);
    }
    if (!c.put_type.empty()) {
      EXPECT_EQ(last("PUT").header("Content-Type"), c.put_type);
    }
    if (!c.posted.empty()) {
      EXPECT_EQ(last("POST").body, c.posted);
    }
    EXPECT_EQ(fs::exists(picture), c.file) << "the job body never removes the file";
  }
}

TEST_F(SyncUploadsTest, ScreenshotJobWithoutAFileOnlyAsksForTheAddresses) {
  // Run without a token as well, so the one request that goes out must have no Authorization
  // header.
  auto outcome = run({3, "screenshot", "{}", std::nullopt, "pending", 0, 1}, std::nullopt);
  ASSERT_TRUE(std::holds_alternative<s::JobDone>(outcome));
  // Without a path there is nothing to upload and nothing to remove. The job counts as done
  // although no record is posted.
  EXPECT_FALSE(std::get<s::JobDone>(outcome).file);
  EXPECT_EQ(requests_since(0), std::vector<std::string>{"GET /api/v1/sync/signature"});
  EXPECT_FALSE(server.requests()[0].has_header("Authorization"));
}

// ---- failure step -----------------------------------------------------------------------------

class SyncFailureTest : public SyncUploadsTest {
 protected:
  // The base fixture's constructor has already run, so dir exists and the database can share it
  // with the picture.
  SyncFailureTest() {
    db = dir / "sync_queue.db";
    auto opened = s::SyncQueue::open(db);
    if (!opened) throw std::runtime_error(opened.error());
    queue.emplace(*opened);
  }
  // Adds a row (id 1 for the first) with the given attempts behind it.
  s::SyncJob add(const std::string& type, std::optional<std::string> file, int retries) {
    // The presence of a file picks the kind of row stored; the type argument only goes into the
    // returned job.
    if (file) {
      EXPECT_TRUE(queue->add_screenshot_job("{}", *file, "u1").ok());
    } else {
      EXPECT_TRUE(queue->add_log_job("{}", "u1").ok());
    }
    auto jobs = s::fetch_pending_jobs(db, "u1", 100);
    // The fetch is ordered from oldest to newest, so the last entry is the row just added. The
    // limit of 100 keeps it from being cut off.
    s::SyncJob job = jobs->back();
    job.job_type = type;
    job.retries = retries;
    // The stored count is raised through real retries, so the row and the returned job agree on
    // the attempts made.
    for (int i = 0; i < retries; ++i) EXPECT_TRUE(s::mark_job_retry(db, *job.id).ok());
    return job;
  }
  // Runs the failure step with this fixture's server, database and capture function. A test that
  // needs another address builds its own context.
  void fail(const s::SyncJob& job, std::string_view error, const std::optional<std::string>& token = "T1") {
    const s::FailureContext context{client, api_base, db, "u1", token, capture};
    s::handle_job_failure(job, error, context);
  }
  // Gives the records as "LEVEL message" in the order they were logged, so one comparison checks
  // wording, level and sequence.
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    for (const auto& r : sink->records()) {
      out.push_back(std::string(vx::log::level_name(r.level)) + " " + r.message);
      EXPECT_EQ(r.target, kSync);
    }
    return out;
  }

  fs::path db;
  // Optional because a queue only comes from an open that can fail, and so that a test can put a
  // new one in its place after removing the file.
  std::optional<s::SyncQueue> queue;
  std::vector<std::string> captured;
  // Stands in for the error reporting hook and stores each message in captured, where a test can
  // see whether it was called.
  std::function<void(std::string_view)> capture = [this](std::string_view m) { captured.emplace_back(m); };
};

TEST_F(SyncFailureTest, AttemptsOneAndTwoRetryTheThirdGivesUp) {
  struct Case {
    int retries;
    std::string row;
    std::string status;
    std::vector<std::string> lines;
    bool file_kept;
  };
  // The text contains the /sync/log address, which is why the report below expects the type
  // backend_sync.
  const std::string err = "error sending request for url (http://h/api/v1/sync/log)";
  // retries counts earlier failures, so 0, 1 and 2 stand for the first, second and third attempt.
  // On a retry the report is logged before the retry line. On giving up, the status line comes
  // first, then the report, then the file removal.
  for (const Case& c : {
           Case{0, "pending 1", "retryable",
                {"ERROR ❌ Job 1 failed (attempt 1): " + err, "INFO 📝 Error log sent to backend for job 1",
                 "INFO 🔁 Job 1 will be retried (1/3 attempts)"},
                true},
           Case{1, "pending 2", "retryable",
                {"ERROR ❌ Job 1 failed (attempt 2): " + err, "INFO 📝 Error log sent to backend for job 1",
                 "INFO 🔁 Job 1 will be retried (2/3 attempts)"},
                true},
           Case{2, "failed_permanent 2", "permanent_failure",
                {"ERROR ❌ Job 1 failed (attempt 3): " + err, "INFO 🚫 Job 1 permanently failed after 3 attempts",
                 "INFO 📝 Error log sent to backend for job 1", "INFO 🗑️ Deleting file for permanently failed job 1",
                 "INFO 🗑️ Successfully deleted local screenshot: " + picture},
                false},
       }) {
    SCOPED_TRACE(c.retries);
    // Starting from a new file gives each case a row with id 1, the number its log lines and
    // report contain.
    fs::remove(db);
    queue.emplace(*s::SyncQueue::open(db));
    // Written again for each case so that the removal in the last one has a file to act on.
    write_picture();
    sink->clear();
    captured.clear();
    const s::SyncJob job = add("screenshot", picture, c.retries);

    fail(job, err);

    // Giving up changes the status without raising the count: the row keeps 2, although the report
    // for the same failure says 3.
    EXPECT_EQ(row_state(db, 1), c.row);
    EXPECT_EQ(last("POST").path, "/api/v1/sync/error");
    EXPECT_EQ(last("POST").header("Authorization"), "Bearer T1");
    EXPECT_EQ(last("POST").header("Content-Type"), "application/json");
    // retry_count includes the failure being reported, hence one more than the job came with.
    EXPECT_EQ(last("POST").body, R"({"user_id":"u1","job_id":1,"file_path":")" + picture +
                                     R"(","error_type":"backend_sync","error_message":")" + err +
                                     R"(","retry_count":)" + std::to_string(c.retries + 1) + R"(,"status":")" +
                                     c.status + R"("})");
    EXPECT_EQ(lines(), c.lines);
    EXPECT_EQ(fs::exists(picture), c.file_kept);
    // The capture function hears only of the final failure; the two retried ones stay in the log
    // and the report.
    EXPECT_EQ(captured, c.file_kept ? std::vector<std::string>{}
                                    : std::vector<std::string>{"Tracker sync job 1 permanently failed: " + err});
  }
}

TEST_F(SyncFailureTest, GivingUpALogJobSendsANullPathAndRemovesNothing) {
  const s::SyncJob job = add("log", std::nullopt, 2);
  fail(job, "No public_url", std::nullopt);
  EXPECT_EQ(row_state(db, 1), "failed_permanent 2");
  // A job without a file reports file_path as JSON null; the key is still there.
  EXPECT_EQ(last("POST").body,
            R"({"user_id":"u1","job_id":1,"file_path":null,"error_type":"unknown","error_message":"No public_url","retry_count":3,"status":"permanent_failure"})");
  EXPECT_FALSE(last("POST").has_header("Authorization"));
  EXPECT_EQ(lines(), (std::vector<std::string>{"ERROR ❌ Job 1 failed (attempt 3): No public_url",
                                               "INFO 🚫 Job 1 permanently failed after 3 attempts",
                                               "INFO 📝 Error log sent to backend for job 1"}));
}

TEST_F(SyncFailureTest, GivingUpWhenTheFileIsGoneOrIsAFolder) {
  // The picture was never written, so the removal finds nothing at the path. That is logged as
  // information, since the file is already as wanted.
  const s::SyncJob gone = add("screenshot", picture, 2);
  fail(gone, "x");
  EXPECT_TRUE(sink->contains(Level::Info, kSync, "ℹ️ File already deleted or doesn't exist: " + picture));
  for (const auto& r : sink->records()) EXPECT_NE(r.level, Level::Warn) << r.message;

  sink->clear();
  const std::string folder = (dir / "folder").string();
  fs::create_directory(folder);
  // The first job is no longer pending, so add() fetches this row alone. Its id is read from the
  // job in the checks below.
  const s::SyncJob job = add("screenshot", folder, 2);
  fail(job, "x");
  // The status change stands even though the removal fails.
  EXPECT_EQ(row_state(db, *job.id), "failed_permanent 2");
  EXPECT_TRUE(fs::is_directory(folder));
  // On Linux, unlinking a folder gives error 21. The reason shows up twice: as an error from the
  // removal and as a warning from the failure step that asked for it.
  const std::string why = "Is a directory (os error 21)";
  EXPECT_TRUE(sink->contains(Level::Error, kSync, "❌ Failed to delete local screenshot " + folder + ": " + why));
  EXPECT_TRUE(sink->contains(Level::Warn, kSync,
                             "⚠️ Failed to delete file for permanently failed job " + std::to_string(*job.id) + ": " + why));
}

TEST_F(SyncFailureTest, AWarningMarkInTheErrorMakesTheFailureLineAWarning) {
  const s::SyncJob job = add("log", std::nullopt, 0);
  fail(job, "⚠️ odd");
  // The same line is logged as an error in the other cases; here the mark inside the error text
  // alone lowers its level.
  EXPECT_TRUE(sink->contains(Level::Warn, kSync, "❌ Job 1 failed (attempt 1): ⚠️ odd"));
}

TEST_F(SyncFailureTest, ReportOutcomesAreOnlyLogged) {
  // This one job value is used for all three failures and its retries stays 0, so each of them is
  // handled as a first attempt.
  const s::SyncJob job = add("log", std::nullopt, 0);
  // Any success status will do for the report; 204 has no body, so the answer's content cannot
  // matter.
  server.reply("POST", "/api/v1/sync/error", 204, "");
  fail(job, "x");
  EXPECT_TRUE(sink->contains(Level::Info, kSync, "📝 Error log sent to backend for job 1"));

  server.reply("POST", "/api/v1/sync/error", 404, "");
  fail(job, "x");
  EXPECT_TRUE(sink->contains(Level::Warn, kSync, "⚠️ Failed to send error log (status 404 Not Found): job 1"));

  vx::testing::ClosedPort closed;
  const std::string base = "http://127.0.0.1:" + std::to_string(closed.port()) + "/api/v1";
  const std::optional<std::string> token;
  // Calls the step directly because fail() uses the test server's address, and this case needs one
  // that gives no answer.
  s::handle_job_failure(job, "x", s::FailureContext{client, base, db, "u1", token, capture});
  EXPECT_TRUE(sink->contains(Level::Warn, kSync,
                             "⚠️ Failed to send error log to backend: error sending request for url (" + base +
                                 "/sync/error) (job 1)"));
  // Three failures of a job fetched once with no attempts behind it: the row counted each.
  EXPECT_EQ(row_state(db, 1), "pending 3");
}

TEST_F(SyncFailureTest, AFailedStatusChangeStillReportsAndRemoves) {
  const s::SyncJob job = add("screenshot", picture, 2);
  write_picture();
  {
    sqlite3* raw = nullptr;
    sqlite3_open(db.c_str(), &raw);
    // The trigger aborts each later UPDATE on the table. It has to come after add(), whose two
    // retries are updates themselves.
    sqlite3_exec(raw, "CREATE TRIGGER refuse BEFORE UPDATE ON upload_queue BEGIN SELECT RAISE(ABORT, 'no'); END",
                 nullptr, nullptr, nullptr);
    sqlite3_close(raw);
  }
  fail(job, "x");
  // The 2 comes from add(); the refused change left both status and count as they were.
  EXPECT_EQ(row_state(db, 1), "pending 2");
  EXPECT_EQ(last("POST").path, "/api/v1/sync/error");
  // The removal goes by the decision to give up and not by the row, so the picture is gone while
  // the row still says pending.
  EXPECT_FALSE(fs::exists(picture));
}

}  // namespace
