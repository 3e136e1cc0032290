/*
 * Runs the account commands through a dispatcher against a loopback HTTP service, on a manual
 * clock and runtime, so replies, stored files, log lines and requests can be compared exactly. A
 * test seeds a token record or a canned service reply, sends a command name with JSON arguments
 * through call(), then looks at the single reply, the files in the data folder and what the server
 * received. The service address goes through the process environment and the logger is
 * process-wide, so the fixture sets both up and takes them down around each test.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>

#include "auth/commands.hpp"
#include "auth/sha256.hpp"
#include "shell/fake_app.hpp"
#include "support/base64.hpp"
#include "support/log.hpp"
#include "support/runtime.hpp"
#include "support/test_server.hpp"
#include "tokens/context.hpp"
#include "tokens/session.hpp"
#include "tokens/storage.hpp"

// Failure messages show a record as its JSON form.
namespace vx::tokens {
// GoogleTest finds this overload by argument-dependent lookup, so it has to sit in the namespace
// of TokenStorage and not in the unnamed one below.
inline void PrintTo(const TokenStorage& record, std::ostream* out) { *out << record.serialize(); }
}  // namespace vx::tokens

namespace {

namespace fs = std::filesystem;
using vx::log::Level;
using vx::tokens::TokenStorage;

constexpr std::string_view kTokens = "vexamora_lib::tokens";
// 18446744073709551615, the largest exp that still fits; one more and store_tokens falls back to
// its default expiry.
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// Builds a three-part token in which just the payload varies. The payload is encoded without
// padding, since store_tokens does not read an exp from a padded part.
std::string jwt_with_payload(std::string_view payload) {
  return "eyJhbGciOiJIUzI1NiJ9." + vx::base64::encode_url_safe_unpadded(payload) + ".c2ln";
}

// The account commands behind a dispatcher, on an app with its own data folder, a manual
// clock and a loopback service.
class AccountCommandsTest : public ::testing::Test {
 protected:
  static fs::path make_temp_dir() {
    std::string pattern = (fs::temp_directory_path() / "vx-account-XXXXXX").string();
    // mkdtemp replaces the X characters in the string's own buffer, so pattern holds the real path
    // afterwards. A failure throws, because this runs while members are being initialised, before
    // a test body could assert.
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp");
    return pattern;
  }

  AccountCommandsTest() {
    // The temporary stream closes at the end of the statement, so the file is complete before a
    // command reads it.
    std::ofstream(tmp / "machine-id") << "machine-1";
    vx::tokens::use_runtime(app, runtime);
    // Fixed sources make the device id independent of the machine that runs the tests;
    // DeviceIdCommand relies on these two texts.
    vx::tokens::token_context(app).use_device_sources(
        vx::auth::DeviceSources{{tmp / "machine-id"}, [] { return std::optional<std::string>("host-1"); }});
    vx::auth::register_account_commands(dispatcher);
    ::setenv("VEXAMORA_SERVICE_URL", server.origin().c_str(), 1);
  }
  ~AccountCommandsTest() override {
    ::unsetenv("VEXAMORA_SERVICE_URL");
    fs::remove_all(tmp);
  }
  void SetUp() override {
    // Reset comes first so that a logger left from elsewhere in the process does not receive this
    // test's lines in place of sink.
    vx::log::reset_logger_for_tests();
    vx::log::install_logger(sink);
  }
  void TearDown() override { vx::log::reset_logger_for_tests(); }

  // Runs one call to its end; a success as compact JSON, a failure as "ERR " + its text.
  std::string call(const std::string& command, std::string_view args = "{}") {
    // A list rather than a single slot, so that a command answering twice is caught by the size
    // check.
    std::vector<vx::shell::Reply> replies;
    auto parsed = vx::json::parse(args);
    // args must be valid JSON, as the parse result is dereferenced unchecked. The callback holds
    // replies by reference, so the runtime has to be drained before this function returns.
    EXPECT_TRUE(dispatcher.handle(vx::shell::Call{command, *parsed, "main", [&](vx::shell::Reply r) {
                                                    replies.push_back(std::move(r));
                                                  }}));
    runtime.run_until_idle();
    EXPECT_EQ(replies.size(), 1u) << command;
    // EXPECT_EQ does not leave the function, so an absent reply needs its own way out before
    // replies[0] is read.
    if (replies.empty()) return "<no reply>";
    if (auto* f = std::get_if<vx::shell::FailureReply>(&replies[0])) return "ERR " + f->message;
    return vx::json::write_compact(std::get<vx::shell::JsonReply>(replies[0]).value);
  }

  // Manual-clock seconds, so an expected expiry such as now() + 3600 does not depend on how long
  // the test takes.
  std::uint64_t now() const { return vx::unix_seconds(*clock); }
  fs::path data() const { return tmp / "data"; }
  // Clears the sink after seeding, so later log checks see the lines of the command under test and
  // not those of the setup. A failed ASSERT_TRUE leaves this helper, not the calling test.
  void store(const TokenStorage& record) {
    ASSERT_TRUE(vx::tokens::token_context(app).store_new_session(app, record).ok());
    sink->clear();
  }
  std::optional<TokenStorage> stored() { return vx::tokens::load_tokens(app); }

  // Declaration order matters from here on: app needs tmp, runtime needs clock, and dispatcher
  // needs both app and runtime, and members are initialised from top to bottom.
  fs::path tmp = make_temp_dir();
  vx::testing::TestServer server;
  std::shared_ptr<vx::ManualClock> clock = std::make_shared<vx::ManualClock>();
  vx::ManualRuntime runtime{clock};
  vx::shell::FakeApp app{tmp / "data"};
  vx::lib::Dispatcher dispatcher{app, runtime};
  std::shared_ptr<vx::log::CapturingSink> sink = std::make_shared<vx::log::CapturingSink>();
};

TEST_F(AccountCommandsTest, CommandsRunOnTheirThreads) {
  // The commands that send requests in the tests below run as Task; the queries that are checked
  // to send none, such as get_token_info, run as Main.
  const std::pair<const char*, vx::lib::Runs> expected[] = {
      {"save_user_id", vx::lib::Runs::Main},       {"clear_user_id", vx::lib::Runs::Main},
      {"get_user_id", vx::lib::Runs::Main},        {"get_device_id", vx::lib::Runs::Main},
      {"get_access_token", vx::lib::Runs::Main},   {"has_valid_tokens", vx::lib::Runs::Main},
      {"store_tokens", vx::lib::Runs::Main},       {"get_token_info", vx::lib::Runs::Main},
      {"get_valid_access_token", vx::lib::Runs::Task}, {"obtain_tokens", vx::lib::Runs::Task},
      {"refresh_tokens", vx::lib::Runs::Task},     {"logout", vx::lib::Runs::Task},
      {"fetch_current_user", vx::lib::Runs::Task},
  };
  // The count catches a command that is registered but not listed above; the loop catches one that
  // runs in the wrong place.
  EXPECT_EQ(dispatcher.filled().size(), std::size(expected));
  for (const auto& [name, runs] : expected) EXPECT_EQ(dispatcher.runs(name), runs) << name;
}

// An exp is used when the token has exactly three parts and the claim is an integer from 0 to
// kMax, even if it lies in the past: 1000 is stored as 1000. With other tokens the command still
// succeeds and stores the time one hour from now.
TEST_F(AccountCommandsTest, StoreTokensTakesExpiryFromTheTokensExpClaim) {
  const std::uint64_t fallback = now() + 3600;
  // This payload is 10 bytes, so one byte is left for the last group and the final symbol carries
  // 2 data bits and 4 zero bits. B stands for 000001, which makes one of those 4 nonzero.
  std::string leftover_bits = vx::base64::encode_url_safe_unpadded(std::string_view(R"({"exp":50})"));
  leftover_bits.back() = leftover_bits.back() == 'A' ? 'B' : 'A' + 1;  // low bits of the last symbol set
  struct Case {
    const char* name;
    std::string token;
    std::uint64_t expires_at;
  };
  // Correct padding is refused as well: {"exp":19} is 10 bytes, for which == is the regular
  // padding, yet the row expects the fallback. {"exp":1} is 9 bytes and needs none. When exp is
  // given twice, the last one counts.
  const Case cases[] = {
      {"future exp", jwt_with_payload(R"({"sub":"u","exp":1900000000})"), 1900000000},
      {"past exp", jwt_with_payload(R"({"exp":1000})"), 1000},
      {"largest exp", jwt_with_payload(R"({"exp":18446744073709551615})"), kMax},
      {"exp given twice", jwt_with_payload(R"({"exp":1,"exp":2})"), 2},
      {"padded payload",
       "h." + vx::base64::encode_url_safe_unpadded(std::string_view(R"({"exp":19})")) + "==.s", fallback},
      {"padding inside", "h." + vx::base64::encode_url_safe_unpadded(std::string_view(R"({"exp":1})")) + "=.s", fallback},
      {"leftover bits", "h." + leftover_bits + ".s", fallback},
      {"exp as string", jwt_with_payload(R"({"exp":"1900000000"})"), fallback},
      {"exp fractional", jwt_with_payload(R"({"exp":1.5})"), fallback},
      {"exp negative", jwt_with_payload(R"({"exp":-5})"), fallback},
      {"exp too large", jwt_with_payload(R"({"exp":18446744073709551616})"), fallback},
      {"no exp", jwt_with_payload(R"({"sub":"u"})"), fallback},
      {"payload an array", jwt_with_payload(R"([1900000000])"), fallback},
      {"payload not JSON", jwt_with_payload("exp=5"), fallback},
      {"standard alphabet", "h.eyJleHAiOjF9+/.s", fallback},
      {"two parts", "h." + vx::base64::encode_url_safe_unpadded(std::string_view(R"({"exp":7})")), fallback},
      {"four parts", jwt_with_payload(R"({"exp":7})") + ".x", fallback},
      {"empty parts", "..", fallback},
      {"no dot", "opaque-token", fallback},
  };
  for (const Case& c : cases) {
    sink->clear();
    // The token is pasted into the JSON unescaped, which works because no token in the table
    // contains a quote or a backslash.
    EXPECT_EQ(call("store_tokens", R"({"accessToken":")" + c.token + R"(","refreshToken":"","userId":""})"),
              "null")
        << c.name;
    // Compares the whole record, so the empty refresh token and user id must come back as empty
    // strings; a missing file would compare unequal.
    EXPECT_EQ(stored(), (TokenStorage{c.token, "", c.expires_at, ""})) << c.name;
    EXPECT_EQ(sink->messages().back(), "✅ Pre-obtained tokens stored, expires_at=" + std::to_string(c.expires_at))
        << c.name;
  }
}

// With 60 seconds or less to go the access token counts as expired: 61 gives "A", 60 gives null.
// has_valid_tokens does not follow that limit. It is true 100 seconds after expiry if a refresh
// token exists, and false without one even with 3600 seconds left. expires_in_seconds stops at 0
// instead of going negative.
TEST_F(AccountCommandsTest, TokenQueriesFollowTheSixtySecondRule) {
  struct Case {
    const char* name;
    std::optional<std::int64_t> expires_from_now;  // nothing: no token file
    std::string refresh_token;
    std::string access, has_valid, info;
  };
  const Case cases[] = {
      {"61 s left", 61, "R", R"("A")", "true",
       R"({"expires_in_seconds":61,"has_refresh_token":true,"is_expired":false,"user_id":"u"})"},
      {"60 s left", 60, "R", "null", "true",
       R"({"expires_in_seconds":60,"has_refresh_token":true,"is_expired":true,"user_id":"u"})"},
      {"30 s left", 30, "R", "null", "true",
       R"({"expires_in_seconds":30,"has_refresh_token":true,"is_expired":true,"user_id":"u"})"},
      {"expired", -100, "R", "null", "true",
       R"({"expires_in_seconds":0,"has_refresh_token":true,"is_expired":true,"user_id":"u"})"},
      {"no refresh token", 3600, "", R"("A")", "false",
       R"({"expires_in_seconds":3600,"has_refresh_token":false,"is_expired":false,"user_id":"u"})"},
      {"no file", std::nullopt, "", "null", "false", "null"},
  };
  for (const Case& c : cases) {
    // Removes the record of the previous row, or the "no file" row would still find one.
    fs::remove(data() / "tokens.json");
    if (c.expires_from_now) {
      // The sum is made in signed arithmetic so that -100 really subtracts, and is then converted
      // to the unsigned type of the record.
      store({"A", c.refresh_token, static_cast<std::uint64_t>(static_cast<std::int64_t>(now()) + *c.expires_from_now), "u"});
    }
    sink->clear();
    EXPECT_EQ(call("get_access_token"), c.access) << c.name;
    // Taken before the other two queries run, so the line can be put down to get_access_token.
    const bool warned = sink->contains(Level::Info, kTokens, "⚠️ Access token expired");
    // A null because there is no file logs no expiry line; a null because the record is too old
    // does.
    EXPECT_EQ(warned, c.expires_from_now && c.access == "null") << c.name;
    EXPECT_EQ(call("has_valid_tokens"), c.has_valid) << c.name;
    EXPECT_EQ(call("get_token_info"), c.info) << c.name;
  }
  EXPECT_EQ(server.request_count(), 0u);  // none of the queries refreshes
}

TEST_F(AccountCommandsTest, RefreshTokensRefreshesWhateverTheExpiry) {
  EXPECT_EQ(call("refresh_tokens"), "ERR No tokens stored. Please log in.");
  EXPECT_EQ(server.request_count(), 0u);

  store({"A1", "R1", now() + 3600, "u"});
  server.reply("POST", "/api/v1/auth/refresh", 200,
               R"({"access_token":"A2","refresh_token":"R2","token_type":"bearer","expires_in":100})",
               "application/json");
  // The service's answer holds no user id, so "u" is carried over from the stored record.
  // expires_at is the clock's time plus the 100 seconds of expires_in.
  EXPECT_EQ(call("refresh_tokens"), R"({"access_token":"A2","refresh_token":"R2","expires_at":)" +
                                        std::to_string(now() + 100) + R"(,"user_id":"u"})");
  // The new token has 100 seconds left, more than the 60-second limit, so it is answered from the
  // store and the request count stays at 1.
  EXPECT_EQ(call("get_valid_access_token"), R"("A2")");
  EXPECT_EQ(server.request_count(), 1u);
}

TEST_F(AccountCommandsTest, ObtainTokensAnswersTheStoredRecord) {
  server.reply("POST", "/api/v1/auth/token", 200,
               R"({"access_token":"A","refresh_token":"R","token_type":"bearer","expires_in":5})",
               "application/json");
  // The user id comes from the argument. A lifetime of 5 seconds is stored as given, although such
  // a token already counts as expired.
  EXPECT_EQ(call("obtain_tokens", R"({"userId":"u9"})"),
            R"({"access_token":"A","refresh_token":"R","expires_at":)" + std::to_string(now() + 5) +
                R"(,"user_id":"u9"})");
  EXPECT_EQ(call("obtain_tokens", "{}"),
            "ERR invalid args `userId` for command `obtain_tokens`: command obtain_tokens missing required key userId");
}

TEST_F(AccountCommandsTest, LogoutSignsOutLocallyWhateverTheService) {
  struct Case {
    const char* name;
    std::optional<TokenStorage> record;
    bool reachable;
    std::optional<std::string> sent;  // the sign-out body, when one is sent
  };
  // The expiry of 0 is long past, yet a signed-in row sends one request and no refresh before it.
  // An empty refresh token is still sent.
  const Case cases[] = {
      {"signed in", TokenStorage{"A", "R1", 0, "u"}, true, R"({"refresh_token":"R1"})"},
      {"empty refresh token", TokenStorage{"A", "", 0, "u"}, true, R"({"refresh_token":""})"},
      {"service unreachable", TokenStorage{"A", "R1", 0, "u"}, false, std::nullopt},
      {"no tokens", std::nullopt, true, std::nullopt},
  };
  vx::testing::ClosedPort closed;
  for (const Case& c : cases) {
    fs::remove(data() / "tokens.json");
    if (c.record) store(*c.record);
    // Gives the row without tokens a session.id too, so its removal is checked there as well.
    ASSERT_TRUE(vx::tokens::save_user_id(app, "u").ok());
    ::setenv("VEXAMORA_SERVICE_URL", (c.reachable ? server.origin() : closed.url("")).c_str(), 1);
    // A 500 in each row shows that an error status from the service does not reach the caller.
    server.reply("POST", "/api/v1/auth/logout", 500, "ignored");
    sink->clear();
    // The server's list grows over all rows, so the difference from this count is what the current
    // row sent.
    const std::size_t before = server.request_count();

    EXPECT_EQ(call("logout"), "null") << c.name;

    EXPECT_FALSE(fs::exists(data() / "tokens.json")) << c.name;
    EXPECT_FALSE(fs::exists(data() / "session.id")) << c.name;
    const auto requests = server.requests();
    EXPECT_EQ(requests.size() - before, c.sent ? 1u : 0u) << c.name;
    // The size is tested again because EXPECT_EQ goes on after a failure, and back() could then be
    // a request from an earlier row.
    if (c.sent && requests.size() > before) {
      EXPECT_EQ(requests.back().body, *c.sent) << c.name;
      EXPECT_FALSE(requests.back().has_header("Authorization")) << c.name;
    }
    // Depends on there being a record, not on delivery: the line is also logged when the service
    // is unreachable.
    EXPECT_EQ(sink->contains(Level::Info, kTokens, "📤 Sent logout request to server"), c.record.has_value())
        << c.name;
    EXPECT_TRUE(sink->contains(Level::Info, kTokens, "✅ Logged out successfully")) << c.name;
  }
}

TEST_F(AccountCommandsTest, LogoutStopsWhenTheTokenFileCannotBeDeleted) {
  // A non-empty folder in place of the file makes the deletion fail.
  fs::create_directories(data() / "tokens.json" / "keep");
  ASSERT_TRUE(vx::tokens::save_user_id(app, "u").ok());
  EXPECT_EQ(call("logout"), "ERR Is a directory (os error 21)");
  // The token file is dealt with first, so its failure leaves the saved user id untouched.
  EXPECT_TRUE(fs::exists(data() / "session.id"));
}

TEST_F(AccountCommandsTest, FetchCurrentUser) {
  struct Case {
    const char* name;
    int status;
    std::string body;
    std::string answer;
  };
  // The body is parsed and written again: object keys are sorted at each depth, while arrays keep
  // their order, as in [3,1]. The 401 row puts the status and the raw body into the error text.
  const Case cases[] = {
      {"object, keys sorted", 200, R"({"name":"N","id":"u","meta":{"z":1,"a":[{"y":2,"b":3}]}})",
       R"({"id":"u","meta":{"a":[{"b":3,"y":2}],"z":1},"name":"N"})"},
      {"array", 200, "[3,1]", "[3,1]"},
      {"bare number", 200, "42", "42"},
      {"not JSON", 200, "<html>", "ERR Failed to parse response: error decoding response body"},
      {"unauthorized", 401, "bad token", "ERR Server error 401 Unauthorized: bad token"},
  };
  const TokenStorage record{"A1", "R1", now() + 3600, "u"};
  store(record);
  for (const Case& c : cases) {
    server.reply("GET", "/api/v1/users/me", c.status, c.body, "application/json");
    EXPECT_EQ(call("fetch_current_user"), c.answer) << c.name;
    EXPECT_EQ(server.requests().back().header("Authorization"), "Bearer A1") << c.name;
    // No outcome changes the stored tokens, not even the 401.
    EXPECT_EQ(stored(), record) << c.name;
  }
  EXPECT_EQ(server.request_count(), std::size(cases));  // a 401 is not retried
}

TEST_F(AccountCommandsTest, FetchCurrentUserNeedsAValidToken) {
  EXPECT_EQ(call("fetch_current_user"), "ERR No tokens stored. Please log in.");
  // Without a record the command fails before it contacts the service.
  EXPECT_EQ(server.request_count(), 0u);

  // Exactly 60 seconds left counts as expired, so a refresh comes first and the user request must
  // carry the new token.
  store({"old", "R1", now() + 60, "u"});
  server.reply("POST", "/api/v1/auth/refresh", 200,
               R"({"access_token":"new","refresh_token":"R2","token_type":"bearer","expires_in":600})",
               "application/json");
  server.reply("GET", "/api/v1/users/me", 200, R"({"id":"u"})", "application/json");
  EXPECT_EQ(call("fetch_current_user"), R"({"id":"u"})");
  EXPECT_EQ(server.requests().back().header("Authorization"), "Bearer new");
}

TEST_F(AccountCommandsTest, UserIdCommands) {
  EXPECT_EQ(call("get_user_id"), R"("unknown")");
  // The trailing space is gone when the id is read back. An empty id can be saved too, and reads
  // as "unknown".
  EXPECT_EQ(call("save_user_id", R"({"userId":"user-1 "})"), "null");
  EXPECT_EQ(call("get_user_id"), R"("user-1")");
  EXPECT_EQ(call("save_user_id", R"({"userId":""})"), "null");
  EXPECT_EQ(call("get_user_id"), R"("unknown")");
  EXPECT_EQ(call("clear_user_id"), "null");
  // Clearing a second time succeeds, so a missing session.id is not an error.
  EXPECT_EQ(call("clear_user_id"), "null");
  EXPECT_FALSE(fs::exists(data() / "session.id"));

  EXPECT_EQ(call("save_user_id", R"({"userId":7})"),
            "ERR invalid args `userId` for command `save_user_id`: invalid type: integer `7`, expected a string");
  // The argument's type is checked before anything is written, so a refused call leaves no file
  // behind.
  EXPECT_FALSE(fs::exists(data() / "session.id"));

  // Without a data folder the commands that write fail, while get_user_id still answers "unknown".
  app.set_app_data_dir(std::nullopt);
  EXPECT_EQ(call("save_user_id", R"({"userId":"u"})"), "ERR Failed to get app data dir");
  EXPECT_EQ(call("clear_user_id"), "ERR Failed to get app data dir");
  EXPECT_EQ(call("get_user_id"), R"("unknown")");
  EXPECT_EQ(call("store_tokens", R"({"accessToken":"a","refreshToken":"r","userId":"u"})"),
            "ERR Failed to get app data dir");
}

TEST_F(AccountCommandsTest, DeviceIdCommand) {
  EXPECT_EQ(call("get_device_id"), "\"" + vx::auth::sha256_hex("machine-1-host-1") + "\"");
}

}  // namespace
