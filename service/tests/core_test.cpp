// The core: health, options, CORS, body caps, test controls, update manifest, sinks.
#include <fstream>

#include "service_fixture.hpp"

namespace vx::service::testing {
namespace {

using nlohmann::json;

// The whole message is compared, so rewording an error in parse_options fails here. A successful
// parse is mapped to an empty string first, which lets one comparison cover accepted and refused
// arguments alike.
TEST(OptionsTest, ParsesAndRefusesNonLoopbackHosts) {
  struct Case {
    std::vector<std::string> args;
    std::string error;  // "" = accepted
  };
  const std::vector<Case> cases = {
      {{}, ""},
      {{"--host", "127.0.0.1", "--port", "0", "--data", "/tmp/x", "--test-controls"}, ""},
      {{"--host", "127.1.2.3"}, ""},
      {{"--host", "::1"}, ""},
      {{"--host", "localhost"}, ""},
      {{"--host", "0.0.0.0"}, "refusing to listen on 0.0.0.0: only loopback addresses are allowed"},
      {{"--host", "192.168.1.10"}, "refusing to listen on 192.168.1.10: only loopback addresses are allowed"},
      {{"--host", "example.com"}, "refusing to listen on example.com: only loopback addresses are allowed"},
      {{"--port", "70000"}, "invalid port: 70000"},
      {{"--port", "80a"}, "invalid port: 80a"},
      {{"--port"}, "--port needs a value"},
      {{"--verbose"}, "unknown option: --verbose"},
  };
  for (const auto& c : cases) {
    auto o = parse_options(c.args);
    // The cases have no names, so a failure prints the argument list to show which one it was.
    EXPECT_EQ(o.ok() ? std::string() : o.error(), c.error) << ::testing::PrintToString(c.args);
  }
  // The table only compares errors, so this parse checks that the values reach their fields. The
  // assertion must come first, since the lines after it read through the result.
  auto o = parse_options({"--port", "0", "--data", "/tmp/x", "--test-controls"});
  ASSERT_TRUE(o.ok());
  EXPECT_EQ(o->port, 0);
  EXPECT_EQ(o->data_dir, "/tmp/x");
  EXPECT_TRUE(o->test_controls);
}

// Environment variables belong to the whole process, so the test puts XDG_DATA_HOME back for
// whatever runs after it.
TEST(OptionsTest, DefaultDataFolderFollowsXdgDataHome) {
  const char* old = std::getenv("XDG_DATA_HOME");
  // The text is copied at once because a later setenv may invalidate the pointer that getenv
  // returned.
  std::string saved = old ? old : "";
  setenv("XDG_DATA_HOME", "/srv/data", 1);
  EXPECT_EQ(default_data_dir(), "/srv/data/com.vexamora.app-service");
  // A relative XDG_DATA_HOME doesn't count, so the folder falls back to .local/share under HOME.
  setenv("XDG_DATA_HOME", "relative/ignored", 1);
  // HOME needs a value here: the expected path is built straight from getenv, and a null pointer
  // can't be turned into a path.
  setenv("HOME", std::getenv("HOME") ? std::getenv("HOME") : "/root", 1);
  EXPECT_EQ(default_data_dir(), std::filesystem::path(std::getenv("HOME")) / ".local/share/com.vexamora.app-service");
  // The pointer is tested only for null. The saved text can't decide this, as it is empty both for
  // an unset variable and for one set to nothing.
  if (old) setenv("XDG_DATA_HOME", saved.c_str(), 1);
  else unsetenv("XDG_DATA_HOME");
}

class CoreTest : public ServiceTest {};

TEST_F(CoreTest, HealthAnswersWithoutCredentials) {
  auto res = client().Get("/health");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(json::parse(res->body), json({{"status", "ok"}}));
}

// Each origin is tried twice, as a preflight and as a plain request, because the two replies
// follow different rules: a refused origin turns the preflight into 403 but leaves the status of
// the plain request alone.
TEST_F(CoreTest, CorsPreflightAndReplies) {
  struct Case {
    std::string origin;
    bool allowed;
  };
  const std::vector<Case> cases = {
      {"vexamora://localhost", true},     {"http://127.0.0.1:5173", true}, {"http://localhost:41234", true},
      {"https://evil.example", false},    {"http://127.0.0.1.evil.example", false}, {"null", false},
  };
  auto c = client();
  for (const auto& k : cases) {
    auto pre = c.Options("/api/v1/users/me", {{"Origin", k.origin},
                                               {"Access-Control-Request-Method", "PATCH"},
                                               {"Access-Control-Request-Headers", "authorization,content-type"}});
    ASSERT_TRUE(pre);
    EXPECT_EQ(pre->status, k.allowed ? 204 : 403) << k.origin;
    // An absent header reads as an empty string, so for a refused origin this checks that no
    // origin is echoed.
    EXPECT_EQ(pre->get_header_value("Access-Control-Allow-Origin"), k.allowed ? k.origin : "") << k.origin;
    if (k.allowed) {
      EXPECT_NE(pre->get_header_value("Access-Control-Allow-Headers").find("Authorization"), std::string::npos);
      EXPECT_NE(pre->get_header_value("Access-Control-Allow-Headers").find("Content-Type"), std::string::npos);
      EXPECT_NE(pre->get_header_value("Access-Control-Allow-Methods").find("PATCH"), std::string::npos);
    }
    // Replies, failures included, carry the origin only when it is allowed.
    auto res = c.Get("/api/v1/users/me", {{"Origin", k.origin}});
    ASSERT_TRUE(res);
    // The 401 comes from the lack of a token and is the same for allowed and refused origins.
    EXPECT_EQ(res->status, 401);
    EXPECT_EQ(res->get_header_value("Access-Control-Allow-Origin"), k.allowed ? k.origin : "") << k.origin;
  }
  // An unknown route must carry the header too, so it can't be left to the individual route
  // handlers to add.
  auto missing = c.Get("/no/such/route", {{"Origin", "vexamora://localhost"}});
  EXPECT_EQ(missing->get_header_value("Access-Control-Allow-Origin"), "vexamora://localhost");
}

TEST_F(CoreTest, OversizedBodiesAreRefused) {
  // Refused from the declared length, before any of the body is read.
  RawConnection conn(service_->port());
  // The header declares one byte over the cap but only 4096 bytes follow. A service that waited
  // for the rest would give no reply, and the status check would fail once the five seconds are
  // up.
  conn.send_all("POST /api/v1/auth/login HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                "Content-Length: " + std::to_string(kMaxRequestBytes + 1) + "\r\n\r\n" + std::string(4096, 'x'));
  auto refused = parse_raw_reply(conn.read_until_closed(std::chrono::seconds(5)));
  EXPECT_EQ(refused.status, 413);
  EXPECT_EQ(json::parse(refused.body)["detail"], "Request body is too large");
  // A body without a declared length is cut off at the same cap.
  const std::string mib(1 << 20, 'x');
  std::size_t sent = 0;
  // Without a length argument the client sends the body in chunks, so the service can't know the
  // size in advance.
  auto res = client().Post(
      "/ingest/e/",
      [&](std::size_t, httplib::DataSink& sink) {
        // The check runs before each piece, so the total ends just past the cap: with a cap of 10
        // MiB, the eleventh piece would be the last. If the service stops reading sooner, the
        // failed write ends the upload.
        if (sent > kMaxRequestBytes) {
          sink.done();
          return true;
        }
        sent += mib.size();
        return sink.write(mib.data(), mib.size());
      },
      "text/plain");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 413);
  EXPECT_EQ(json::parse(res->body)["detail"], "Request body is too large");
  // JSON has its own cap, kMaxJsonBytes. The value alone fills it, and the 12 characters around it
  // push the body over.
  std::string big_json = "{\"email\":\"" + std::string(kMaxJsonBytes, 'a') + "\"}";
  res = client().Post("/api/v1/auth/login", big_json, "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 413);
  EXPECT_EQ(json::parse(res->body)["detail"], "Request body is too large");
}

// This fixture leaves test_controls_ alone, so the journal path must answer like an unknown route.
TEST_F(CoreTest, TestControlsAreAbsentByDefault) {
  auto res = client().Get("/_test/journal");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 404);
}

// The service is already answering when the file appears, so the manifest has to be picked up
// without a restart. No file and an unparsable one both give 204, which means no update.
TEST_F(CoreTest, UpdateManifestComesFromTheDataFolder) {
  EXPECT_EQ(client().Get("/api/v1/updates/latest")->status, 204);
  // The temporary stream closes at the end of the statement, so the text is on disk before the
  // next request.
  std::ofstream(dir_ / "update-manifest.json") << R"({"version":"1.4.3"})";
  auto res = client().Get("/api/v1/updates/latest");
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(json::parse(res->body)["version"], "1.4.3");
  std::ofstream(dir_ / "update-manifest.json") << "{broken";
  EXPECT_EQ(client().Get("/api/v1/updates/latest")->status, 204);
}

class TestControlsTest : public ServiceTest {
 protected:
  // The flag is set before the base SetUp so that whatever that call prepares already sees it.
  void SetUp() override {
    test_controls_ = true;
    ServiceTest::SetUp();
  }
};

// A fault is used up by the calls it matches: with a count of 2, the first two get 503 and the
// third gets 200.
TEST_F(TestControlsTest, FaultsFailTheNextCallsThenLetThemThrough) {
  post_json("/_test/faults", {{"path", "/health"}, {"method", "GET"}, {"count", 2}, {"status", 503}}, 201);
  auto c = client();
  EXPECT_EQ(c.Get("/health")->status, 503);
  auto second = c.Get("/health");
  EXPECT_EQ(second->status, 503);
  EXPECT_EQ(json::parse(second->body)["detail"], "Injected failure");
  EXPECT_EQ(c.Get("/health")->status, 200);

  // A delay waits on the service's clock, then the call goes through.
  post_json("/_test/faults", {{"path", "/health"}, {"delay_ms", 1500}}, 201);
  EXPECT_EQ(c.Get("/health")->status, 200);
  // The wait is read from the fixture's clock, and the exact total shows that no other call added
  // to it.
  EXPECT_EQ(clock_->slept_ms(), 1500);

  // A dropped connection leaves the client without a readable reply.
  post_json("/_test/faults", {{"path", "/health"}, {"drop", true}}, 201);
  auto dropped = c.Get("/health");
  // This accepts either no result or a damaged one, and rules out only the complete healthy reply.
  EXPECT_FALSE(dropped && dropped->status == 200 && dropped->body == R"({"status":"ok"})");
  // A fault set without a count is spent after one call, so this request from a new client
  // succeeds.
  EXPECT_EQ(client().Get("/health")->status, 200);
}

// The numbers sit just outside the limits: 99 is one below the lowest HTTP status, and a count of
// 0 is one below the minimum.
TEST_F(TestControlsTest, FaultRequestsAreValidated) {
  const std::vector<Exchange> table = {
      {"no path", "POST", "/_test/faults", R"({"status":500})", false, 422, "path is required"},
      {"nothing to do", "POST", "/_test/faults", R"({"path":"/health"})", false, 422,
       "a fault needs a status, a delay or drop"},
      {"bad status", "POST", "/_test/faults", R"({"path":"/health","status":99})", false, 422,
       "status must be an HTTP status"},
      {"bad count", "POST", "/_test/faults", R"({"path":"/health","status":500,"count":0})", false, 422,
       "count must be between 1 and 1000"},
  };
  auto c = client();
  for (const auto& e : table) expect_exchange(c, e, "");
}

TEST_F(TestControlsTest, JournalKeepsMethodPathHeadersAndBody) {
  auto c = client();
  c.Post("/api/v1/auth/logout", {{"X-Probe", "1"}}, R"({"refresh_token":"abc"})", "application/json");
  c.Get("/health");
  // Two calls were made, and the path filter must return only the logout.
  auto journal = get_json("/_test/journal?path=/api/v1/auth/logout", "");
  ASSERT_EQ(journal["requests"].size(), 1u);
  const auto& e = journal["requests"][0];
  EXPECT_EQ(e["method"], "POST");
  EXPECT_EQ(e["headers"]["X-Probe"], "1");
  EXPECT_EQ(e["headers"]["Content-Type"], "application/json");
  EXPECT_EQ(e["body"], R"({"refresh_token":"abc"})");
  EXPECT_EQ(get_json("/_test/journal", "")["requests"].size(), 2u);  // the controls' own calls are left out
  // Deleting empties the journal, and since reading it isn't recorded, the next read finds
  // nothing.
  client().Delete("/_test/journal");
  EXPECT_TRUE(get_json("/_test/journal", "")["requests"].empty());
}

// The manifest is set over HTTP and must come back whole. After the delete the reply is 204 again,
// as this test puts no manifest file in the data folder.
TEST_F(TestControlsTest, UpdateManifestIsServedOnceSet) {
  json manifest = {{"version", "1.5.0"}, {"notes", "- Faster: sync"}, {"pub_date", "2026-02-01T00:00:00Z"}};
  auto put = client().Put("/_test/updates/latest", manifest.dump(), "application/json");
  ASSERT_EQ(put->status, 200);
  auto res = client().Get("/api/v1/updates/latest");
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(json::parse(res->body), manifest);
  client().Delete("/_test/updates/latest");
  EXPECT_EQ(client().Get("/api/v1/updates/latest")->status, 204);
}

TEST_F(TestControlsTest, SinksKeepWhatThePagesSend) {
  auto c = client();
  // An envelope is several JSON values separated by newlines, not one document, so the sink has to
  // keep it as text for the exact comparison below.
  std::string envelope = "{\"event_id\":\"e1\"}\n{\"type\":\"event\"}\n{\"message\":\"boom\"}";
  EXPECT_EQ(c.Post("/api/42/envelope/", envelope, "application/x-sentry-envelope")->status, 200);
  EXPECT_EQ(c.Post("/ingest/e/?ip=1", R"({"event":"desktop_app_started"})", "text/plain")->status, 200);
  auto flags = c.Post("/ingest/flags/?v=2", "{}", "application/json");
  EXPECT_EQ(json::parse(flags->body)["featureFlags"], json::object());

  auto errors = get_json("/_test/sinks/errors", "")["events"];
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0]["path"], "/api/42/envelope/");
  EXPECT_EQ(errors[0]["body"], envelope);
  auto analytics = get_json("/_test/sinks/analytics", "")["events"];
  ASSERT_EQ(analytics.size(), 1u);  // the flags call is answered, not kept
  EXPECT_EQ(analytics[0]["body"], R"({"event":"desktop_app_started"})");
}

TEST_F(TestControlsTest, PrintedCodesAreReadable) {
  post_json("/api/v1/auth/register",
            {{"email", "codes@example.com"}, {"password", "12345678"}, {"first_name", "A"}, {"last_name", "B"}}, 201);
  auto code = get_json("/_test/codes?email=codes@example.com&purpose=verify", "");
  // The lookup must agree with the code the service printed when the account was registered. No
  // reset was requested, so that purpose gives 404 for the same address.
  EXPECT_EQ(code["code"], printed_code("verification", "codes@example.com"));
  get_json("/_test/codes?email=codes@example.com&purpose=reset", "", 404);
}

}  // namespace
}  // namespace vx::service::testing
