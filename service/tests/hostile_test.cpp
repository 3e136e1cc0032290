// Requests a hostile local client would send: deep nesting, compressed and oversized bodies,
// stalled connections, bad ranges and invisible names. The stand-in answers each and keeps
// serving.
#include "service_fixture.hpp"

namespace vx::service::testing {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// Builds the complete message by hand. Extra headers are spliced in as they are, so each must end
// with its own line break. Connection: close matters because the test reads until the service
// closes the connection.
std::string request(const std::string& method, const std::string& path, const std::string& body,
                    const std::string& headers = "", const std::string& content_type = "application/json") {
  return method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" + headers +
         "Content-Type: " + content_type + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// The depth counts opening brackets, so nested(3) gives [[[]]] and the text is twice as long as
// the depth.
std::string nested(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// A valid sync failure report whose `context` makes the whole body `depth` levels deep.
std::string error_report(int depth) {
  // The outer object is itself one level, hence depth - 1: error_report(64) wraps 63 arrays.
  return R"({"user_id":"u","job_id":7,"file_path":null,"error_type":"network","error_message":"x","retry_count":1,)"
         R"("status":"retryable","context":)" +
         nested(depth - 1) + "}";
}

// The password is wrong on purpose. A body that gets through parsing then ends in 401, which sets
// it apart from the 422 for depth.
std::string login_body(const std::string& email, int depth) {
  return R"({"email":")" + email + R"(","password":"wrong pass","extra":)" + nested(depth - 1) + "}";
}

// Only the timestamp varies between calls, so when one record is refused and another accepted, ts
// is the reason.
std::string activity(std::int64_t ts) {
  return json({{"ts", ts},
               {"active_window", {{"app", "Code"}, {"title", "t"}, {"bounds", {{"x", 0}, {"y", 0}, {"w", 1}, {"h", 1}}}}},
               {"system", {{"cpu", 1.0}, {"ram", 2.0}}},
               {"idle", false},
               {"input_score", 0.5},
               {"screens", json::array()}})
      .dump();
}

class HostileTest : public ServiceTest {};

// Signs in and uploads an image first, because the profile and record cases need a token and the
// range cases need a stored object.
TEST_F(HostileTest, EachRequestIsAnsweredAndTheStandInKeepsServing) {
  auto tokens = login_demo();
  const std::string bearer_line = "Authorization: Bearer " + tokens["access_token"].get<std::string>() + "\r\n";
  const std::string demo = service_->demo().email;
  // The PNG signature is 8 bytes and the filler 40, so the object is 48 bytes long. Range 0-7
  // therefore returns exactly the signature, and 100000 lies past the end.
  const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + std::string(40, '\x02');
  auto shot = client().Post("/api/v1/upload/screenshot", bearer(tokens["access_token"]),
                            httplib::MultipartFormDataItems{{"file", png, "a.png", "image/png"}});
  ASSERT_TRUE(shot && shot->status == 200);
  // The raw request line needs a path, so the base URL is cut off the front of the returned
  // address.
  const std::string object = json::parse(shot->body)["image_url"].get<std::string>().substr(service_->base_url().size());

  struct Case {
    std::string name;
    std::string raw;
    int status;
    std::string detail;  // "" = not checked
    // Cases that announce a body and never send it allow only one second, so a service that waited
    // for the bytes would fail them. The exact body comes after this field, so a case that sets it
    // must spell out the time as well.
    std::chrono::milliseconds within = 5s;
    std::string body;  // the exact body, when set
  };
  // The length is given because the header contains zero bytes. Without it the string would end
  // after the first three.
  const std::string gzip_start("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03", 10);
  const std::string too_deep = "Request body is nested too deeply (at most 64 levels)";
  // Limits are tested from both sides: 64 levels pass and 65 fail, and 253402300799 is the last
  // second of 9999 while one more falls in the year 10000. The brackets inside a string follow an
  // escaped quote, so a depth check that took that quote for the end of the string would count
  // them. The absurd length has 23 digits, more than a 64-bit integer can hold, and must still
  // give 413.
  const std::vector<Case> cases = {
      {"sync report at the nesting limit", request("POST", "/api/v1/sync/error", error_report(64)), 200, ""},
      {"sync report one level deeper", request("POST", "/api/v1/sync/error", error_report(65)), 422, too_deep},
      {"60,000 levels to a route without a token", request("POST", "/api/v1/sync/error", nested(60'000)), 422, too_deep},
      {"brackets inside strings are text",
       request("POST", "/api/v1/sync/error",
               R"({"user_id":"\"[[[)" + std::string(100, '[') +
                   R"(","job_id":7,"error_type":"network","error_message":"x","retry_count":1,"status":"retryable"})"),
       200, ""},
      {"sign-in form at the nesting limit", request("POST", "/api/v1/auth/login", login_body(demo, 64)), 401,
       "Invalid email or password"},
      {"sign-in form one level deeper", request("POST", "/api/v1/auth/login", login_body(demo, 65)), 422, too_deep},
      {"gzip body", request("POST", "/api/v1/auth/login", gzip_start, "Content-Encoding: gzip\r\n"),
       415, "Compressed request bodies are not accepted"},
      {"identity encoding is plain", request("POST", "/api/v1/auth/login", login_body(demo, 2), "Content-Encoding: identity\r\n"),
       401, "Invalid email or password"},
      {"oversized body declared and never sent",
       "POST /api/v1/upload/screenshot HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/octet-stream\r\n"
       "Content-Length: 100000000\r\n\r\n",
       413, "Request body is too large", 1s},
      {"oversized body announced with a request to continue",
       "PUT /files/activity/u/x.webp HTTP/1.1\r\nHost: 127.0.0.1\r\nExpect: 100-continue\r\n"
       "Content-Length: 100000000\r\n\r\n",
       413, "Request body is too large", 1s},
      {"absurd declared length",
       "POST /api/v1/auth/login HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 99999999999999999999999\r\n\r\n", 413,
       "Request body is too large", 1s},
      {"range within an object", "GET " + object + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nRange: bytes=0-7\r\n\r\n",
       206, "", 5s, png.substr(0, 8)},
      {"range on an error reply", "GET /api/v1/users/me HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nRange: bytes=0-5\r\n\r\n",
       401, "Not authenticated"},
      {"range past the end", "GET " + object + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nRange: bytes=100000-\r\n\r\n",
       416, "Requested range not satisfiable"},
      {"invisible first name",
       request("POST", "/api/v1/auth/register",
               R"({"email":"z@example.com","password":"12345678","first_name":"\u200b\u200b","last_name":"B"})"),
       422, "first_name must not be empty"},
      {"invisible username", request("PATCH", "/api/v1/users/me", R"({"username":"\u00a0\u200d"})", bearer_line), 422,
       "username has no visible character"},
      {"control-only last name", request("PATCH", "/api/v1/users/me", R"({"profile":{"last_name":"\t\u0007"}})", bearer_line),
       422, "last_name has no visible character"},
      {"visible non-Latin name", request("PATCH", "/api/v1/users/me", R"({"profile":{"first_name":"Zoë 🙂"}})", bearer_line),
       200, ""},
      {"invisible watermark name",
       request("POST", "/api/v1/watermark/add", "name=%E2%81%A0%E2%80%8B", bearer_line, "application/x-www-form-urlencoded"),
       422, "name has no visible character"},
      {"record in the year 10000", request("POST", "/api/v1/sync/log", activity(253'402'300'800), bearer_line), 422,
       "ts must not be later than the year 9999"},
      {"record in the last second of 9999", request("POST", "/api/v1/sync/log", activity(253'402'300'799), bearer_line), 201,
       ""},
  };
  for (const auto& c : cases) {
    // Each case gets its own connection, since a reply is read until the connection closes.
    RawConnection conn(service_->port());
    ASSERT_TRUE(conn.connected()) << c.name;
    conn.send_all(c.raw);
    auto reply = parse_raw_reply(conn.read_until_closed(c.within));
    EXPECT_EQ(reply.status, c.status) << c.name << ": " << reply.body;
    if (!c.detail.empty()) {
      // Parsing without exceptions turns a reply that isn't JSON into a value that is no object.
      // It then compares as an empty detail and fails under the case's name instead of throwing.
      auto body = json::parse(reply.body, nullptr, false);
      EXPECT_EQ(body.is_object() ? body.value("detail", "") : "", c.detail) << c.name << ": " << reply.body;
    }
    if (!c.body.empty()) {
      EXPECT_EQ(reply.body, c.body) << c.name;
    }
    // A right answer isn't enough, as the service must also still be running. The assertion stops
    // the loop at the first case after which it no longer answers.
    auto health = client().Get("/health");
    ASSERT_TRUE(health && health->status == 200) << "after " << c.name;
  }
}

TEST_F(HostileTest, StalledConnectionsDoNotStarveOthers) {
  // The vector keeps all the connections open until the test ends. It also relocates its elements
  // as it grows, so a RawConnection must keep its socket through a move.
  std::vector<RawConnection> stalled;
  for (int i = 0; i < 16; ++i) {
    stalled.emplace_back(service_->port());
    ASSERT_TRUE(stalled.back().connected());
    // Half of them stop inside the header, the rest inside a body they announced.
    stalled.back().send_all(i % 2 ? "POST /api/v1/auth/login HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-"
                                  : "POST /api/v1/auth/login HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 100\r\n\r\n{");
  }
  httplib::Client c("127.0.0.1", service_->port());
  // The short timeouts turn waiting behind a stalled connection into a failure after about a
  // second.
  c.set_connection_timeout(1);
  c.set_read_timeout(1);
  auto health = c.Get("/health");
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200);
  // Signing in and reading the profile must work as well while the 16 connections hang, not just
  // the health check.
  auto token = login_demo()["access_token"].get<std::string>();
  get_json("/api/v1/users/me", token);
}

}  // namespace
}  // namespace vx::service::testing
