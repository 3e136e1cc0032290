// Activity sync: the presigned upload round trip, the signed address's checks, the activity
// records and the failure reports.
#include "service_fixture.hpp"

namespace vx::service::testing {
namespace {

using nlohmann::json;

// The explicit length 16 is needed because the header contains zero bytes, at the first of which a
// plain conversion from the literal would stop. The rest is filler: the header is enough for the
// upload to be accepted as WebP.
const std::string kWebp = std::string("RIFF\x24\x00\x00\x00WEBPVP8 ", 16) + std::string(20, '\x01');

// A complete, valid record; the table test spoils one field at a time in copies of it. The user_id
// matches nobody, yet the record is accepted under the token.
json activity(std::int64_t ts, const std::string& app = "Code", bool idle = false) {
  return {{"ts", ts},
          {"active_window", {{"app", app}, {"title", "main.cpp - " + app}, {"bounds", {{"x", 0}, {"y", 0}, {"w", 800}, {"h", 600}}}}},
          {"system", {{"cpu", 12.5}, {"ram", 40.1}}},
          {"idle", idle},
          {"input_score", 0.7},
          {"screens", json::array()},
          {"user_id", "whoever-the-record-says"}};
}

class SyncTest : public ServiceTest {
 protected:
  void SetUp() override {
    // Must come before the base SetUp: start() copies the flag into the service's options, so
    // setting it later would not reach the running service. The tests below use the /_test/
    // routes.
    test_controls_ = true;
    ServiceTest::SetUp();
    token_ = login_demo()["access_token"];
  }
  std::string token_;
};

// Follows a screenshot's whole path: get a signed address, PUT the image there, read it from the
// public address, log a record that names it, and read it again after a restart.
TEST_F(SyncTest, PresignedUploadRoundTrip) {
  auto presign = get_json("/api/v1/sync/signature", token_);
  ASSERT_TRUE(presign["upload_url"].is_string());
  EXPECT_EQ(presign["content_type"], "image/webp");
  std::string upload = presign["upload_url"], pub = presign["public_url"];
  auto base = service_->base_url();
  ASSERT_EQ(upload.rfind(base + "/files/activity/", 0), 0u) << upload;
  // The upload address is the public one plus a query, so dropping the query leaves the address
  // for reading.
  ASSERT_EQ(upload.rfind(pub + "?", 0), 0u);

  auto c = client();
  // No bearer token is sent: the signed query alone grants the upload. The client takes a path,
  // hence the cut after the base address.
  auto put = c.Put(upload.substr(base.size()).c_str(), kWebp, "image/webp");
  ASSERT_TRUE(put);
  EXPECT_EQ(put->status, 200) << put->body;
  auto got = c.Get(pub.substr(base.size()).c_str());  // no credentials: the address is public
  ASSERT_TRUE(got);
  EXPECT_EQ(got->status, 200);
  EXPECT_EQ(got->body, kWebp);
  EXPECT_EQ(got->get_header_value("Content-Type"), "image/webp");

  auto record = activity(kStartTime);
  record["image_url"] = pub;
  post_json("/api/v1/sync/log", record, 201, bearer(token_));
  restart();  // objects and records are on disk
  // Needs a new client, because the service binds port 0 again on restart and `c` still points at
  // the old port. `base` was read before the restart and so still fits the start of `pub`.
  EXPECT_EQ(client().Get(pub.substr(base.size()).c_str())->body, kWebp);
}

TEST_F(SyncTest, SignedAddressAllowsOnlyWhatWasSigned) {
  auto presign = get_json("/api/v1/sync/signature", token_);
  auto base = service_->base_url();
  std::string upload = std::string(presign["upload_url"]).substr(base.size());
  std::string path = upload.substr(0, upload.find('?'));
  auto query = upload.substr(upload.find('?'));
  // Changes the last character of the query to one that surely differs: '0' becomes '1', anything
  // else becomes '0'.
  auto tampered = upload;
  tampered.back() = tampered.back() == '0' ? '1' : '0';
  struct Case {
    std::string name, target, content_type, body;
    int status;
  };
  // Each row departs from the valid request in one respect. The first four break what the
  // signature covers and get 403. In the last the signature holds, so the refusal is 415 and comes
  // from the content, although the declared type is right.
  const std::vector<Case> cases = {
      {"tampered signature", tampered, "image/webp", kWebp, 403},
      {"other content type", upload, "image/png", kWebp, 403},
      {"no signature", path, "image/webp", kWebp, 403},
      {"other key", "/files/activity/someone/else.webp" + query, "image/webp", kWebp, 403},
      {"not an image", upload, "image/webp", "hello", 415},
  };
  auto c = client();
  for (const auto& k : cases) {
    auto res = c.Put(k.target.c_str(), k.body, k.content_type.c_str());
    ASSERT_TRUE(res) << k.name;
    EXPECT_EQ(res->status, k.status) << k.name << ": " << res->body;
  }
  // None of the refused uploads may have left an object behind.
  EXPECT_EQ(c.Get(path.c_str())->status, 404);
  // One second past ten minutes. The clock is manual, so nothing waits.
  clock_->advance(10 * 60 + 1);
  // The address, type and body are all valid here, so only the age can cause the refusal.
  auto late = c.Put(upload.c_str(), kWebp, "image/webp");
  EXPECT_EQ(late->status, 403);
  EXPECT_EQ(json::parse(late->body)["detail"], "Request has expired");
}

TEST_F(SyncTest, RequestTable) {
  auto no_ts = activity(1);
  no_ts.erase("ts");
  auto bad_bounds = activity(1);
  // The error names just the innermost field, "w", not the path leading to it.
  bad_bounds["active_window"]["bounds"]["w"] = "wide";
  auto negative = activity(-5);
  // Logging needs a token, but a failure report is accepted without one. Its row has an empty
  // detail, which makes expect_exchange check the status alone.
  const std::vector<Exchange> table = {
      {"signature needs a token", "GET", "/api/v1/sync/signature", "", false, 401, "Not authenticated"},
      {"log needs a token", "POST", "/api/v1/sync/log", activity(1).dump(), false, 401, "Not authenticated"},
      {"log without ts", "POST", "/api/v1/sync/log", no_ts.dump(), true, 422, "ts is required"},
      {"log with bad bounds", "POST", "/api/v1/sync/log", bad_bounds.dump(), true, 422, "w must be a number"},
      {"log with negative ts", "POST", "/api/v1/sync/log", negative.dump(), true, 422, "ts must not be negative"},
      {"error report without token", "POST", "/api/v1/sync/error",
       R"({"user_id":"u","job_id":7,"file_path":null,"error_type":"network","error_message":"error sending request","retry_count":1,"status":"retryable"})",
       false, 200, ""},
      {"error report of unknown type", "POST", "/api/v1/sync/error",
       R"({"user_id":"u","job_id":7,"file_path":null,"error_type":"disk","error_message":"x","retry_count":1,"status":"retryable"})",
       true, 422, "error_type is not a known type"},
      {"error report with bad status", "POST", "/api/v1/sync/error",
       R"({"user_id":"u","job_id":7,"file_path":"/a.webp","error_type":"unknown","error_message":"x","retry_count":3,"status":"gone"})",
       true, 422, "status must be retryable or permanent_failure"},
  };
  auto c = client();
  for (const auto& e : table) expect_exchange(c, e, token_);
  // All three error reports in the table carry job_id 7, so it is the count of one that shows the
  // two refused reports were not recorded.
  auto reports = get_json("/_test/sinks/sync-errors", "")["events"];
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0]["report"]["job_id"], 7);
  // The report claims user "u", but it came without a token, so the event has no user.
  EXPECT_TRUE(reports[0]["user_id"].is_null());
}

TEST_F(SyncTest, StorageSwitchedOffRefusesSignatures) {
  // Switched off after SetUp has signed in; the token stays good, and the 503 below is about
  // storage alone.
  client().Put("/_test/storage", R"({"configured":false})", "application/json");
  auto res = get_json("/api/v1/sync/signature", token_, 503);
  EXPECT_EQ(res["detail"], "Object storage (R2) is not configured on the server");
  // The health route of uploads shares the switch with the sync signatures.
  EXPECT_EQ(json::parse(client().Get("/api/v1/upload/health")->body)["r2_configured"], false);
}

}  // namespace
}  // namespace vx::service::testing
