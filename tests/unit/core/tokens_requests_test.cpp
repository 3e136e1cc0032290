/*
 * Exercises token refresh, obtaining, the valid-token routine and sign-out against a loopback HTTP
 * service, with a manual clock instead of real waiting. A typical test stores a record, sets the
 * service's reply for a path, makes the call, then checks the answer, the token file, the received
 * requests and the log. The fixture publishes its server's address in a process-wide environment
 * variable, so two of these tests cannot run at once in one process. The overlap tests hold a
 * reply back at the service, which fixes the order in which the threads proceed.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>
#include <vector>

#include "auth/commands.hpp"
#include "auth/sha256.hpp"
#include "shell/fake_app.hpp"
#include "support/files.hpp"
#include "support/log.hpp"
#include "support/runtime.hpp"
#include "support/test_server.hpp"
#include "tokens/context.hpp"
#include "tokens/requests.hpp"
#include "tokens/session.hpp"
#include "tokens/storage.hpp"

// Failure messages show a record as its JSON form.
namespace vx::tokens {
// GoogleTest finds this by argument-dependent lookup, so it has to stay in the record's own
// namespace; elsewhere a failed comparison would print raw bytes.
inline void PrintTo(const TokenStorage& record, std::ostream* out) { *out << record.serialize(); }
}  // namespace vx::tokens

namespace {

namespace fs = std::filesystem;
using vx::log::Level;
using vx::testing::TestServer;
using vx::tokens::TokenStorage;

constexpr std::string_view kTokens = "vexamora_lib::tokens";
constexpr const char* kRefreshPath = "/api/v1/auth/refresh";
constexpr const char* kTokenPath = "/api/v1/auth/token";
constexpr const char* kLogoutPath = "/api/v1/auth/logout";
// The device id is the digest of machine id, a dash and host name: "machine-1" and "host-1" from
// the fixture give "machine-1-host-1". Changing either fixture value without this text breaks the
// request body checks.
const std::string kDeviceId = vx::auth::sha256_hex("machine-1-host-1");
const std::string kParseFailure = "Failed to parse response: error decoding response body";

// The pieces are pasted in without JSON escaping, so the tokens passed here must hold no quote,
// backslash or control character.
std::string token_reply(const std::string& access, const std::string& refresh, std::uint64_t expires_in) {
  return R"({"access_token":")" + access + R"(","refresh_token":")" + refresh +
         R"(","token_type":"bearer","expires_in":)" + std::to_string(expires_in) + "}";
}

// Holds a route's reply until the test opens it (or gives up, so a broken test cannot hang).
struct Gate {
  // A promise takes one value, so a gate can be opened once; a second open() throws. It must also
  // stay declared before held, whose initialiser takes the future from it.
  std::promise<void> opened;
  // A shared future can be copied into a route handler, which then keeps its own handle on the
  // state after the gate has gone out of scope.
  std::shared_future<void> held = opened.get_future().share();
  void open() { opened.set_value(); }
};

// An app with its own data folder, a loopback service, a manual clock behind the token
// work, and a fixed device (machine id "machine-1", host "host-1").
class TokenRequestsTest : public ::testing::Test {
 protected:
  // The members are already built when this body runs, so the server has an origin to publish and
  // the runtime can be handed to the app. Throwing, rather than a fatal assertion, is the way to
  // stop here, because a constructor cannot use the ASSERT macros.
  TokenRequestsTest() {
    std::string pattern = (fs::temp_directory_path() / "vx-requests-XXXXXX").string();
    // mkdtemp writes the chosen name over the X characters in place, hence a mutable string rather
    // than a literal.
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp");
    tmp = pattern;
    std::ofstream(tmp / "machine-id") << "machine-1\n";
    app = std::make_unique<vx::shell::FakeApp>(tmp / "data");
    vx::tokens::use_runtime(*app, runtime);
    // The lambda reads host when it is called, not now, so a test can still change or clear the
    // host name after the app exists.
    vx::tokens::token_context(*app).use_device_sources(
        vx::auth::DeviceSources{{tmp / "machine-id"}, [this] { return host; }});
    ::setenv("VEXAMORA_SERVICE_URL", server.origin().c_str(), 1);
  }
  // The variable belongs to the whole process and would otherwise point later tests at a server
  // that has stopped.
  ~TokenRequestsTest() override {
    ::unsetenv("VEXAMORA_SERVICE_URL");
    fs::remove_all(tmp);
  }
  void SetUp() override {
    vx::log::reset_logger_for_tests();
    vx::log::install_logger(sink);
  }
  void TearDown() override { vx::log::reset_logger_for_tests(); }

  // Follows the manual clock, so an expectation built from it depends on when it is evaluated:
  // before or after a retry's pause makes a difference of two seconds.
  std::uint64_t now() const { return vx::unix_seconds(*clock); }
  fs::path tokens_file() const { return tmp / "data" / "tokens.json"; }
  // As a sign-in stores a pair: a new session.
  void store(const TokenStorage& record) {
    // A fatal assertion in a helper leaves only the helper, so the test goes on after a failed
    // store, with the failure recorded.
    ASSERT_TRUE(vx::tokens::token_context(*app).store_new_session(*app, record).ok());
    // Storing logs a line of its own. Dropping it here lets a test compare the complete list of
    // messages of the call it makes next.
    sink->clear();
  }
  std::optional<TokenStorage> stored() { return vx::tokens::load_tokens(*app); }
  std::vector<vx::testing::ReceivedRequest> requests_to(const std::string& path) {
    std::vector<vx::testing::ReceivedRequest> out;
    for (auto& r : server.requests()) {
      if (r.path == path) out.push_back(r);
    }
    return out;
  }
  // Replies to the refresh path from a list, in order; the last one repeats. Records the
  // manual clock at each arrival.
  void script_refresh(std::vector<std::pair<int, std::string>> replies) {
    // The reply is picked by how many arrivals are recorded: with two replies, arrival 0 gets the
    // first, arrival 1 the second, and arrival 5 gets index min(5, 1) = 1. The list must hold at
    // least one reply. Scripting again within a test goes on from the old count unless arrivals is
    // cleared first.
    server.on("POST", kRefreshPath, [this, replies](const httplib::Request&, httplib::Response& res) {
      const std::size_t n = arrivals.size();
      arrivals.push_back(clock->now());
      const auto& [status, body] = replies[std::min(n, replies.size() - 1)];
      res.status = status;
      res.set_content(body, "application/json");
    });
  }

  // The service trades R1 for A2/R2 (600 s) once; then the disk refuses the new file (a
  // folder in its place). Any later refresh is refused, as the service refuses a spent token.
  void trade_once_then_refuse_the_save() {
    server.on("POST", kRefreshPath, [this](const httplib::Request&, httplib::Response& res) {
      // The counter is read before it is raised, so the first request sees 0 and is served, and
      // later ones see 1 or more and get 401.
      if (trades++ > 0) {
        res.status = 401;
        return;
      }
      // This runs while the client still waits for its reply, so the obstacle is in place before
      // the new pair can be saved. The child entry matters: an empty folder is easier to remove,
      // while a filled one cannot be replaced by a file.
      fs::remove(tokens_file());
      fs::create_directories(tokens_file() / "blocker");
      res.set_content(token_reply("A2", "R2", 600), "application/json");
    });
  }

  fs::path tmp;
  TestServer server;
  std::shared_ptr<vx::ManualClock> clock = std::make_shared<vx::ManualClock>();
  // Needs clock declared above it, and stands before app so that it is destroyed after it: the
  // app's token work was given a reference to this runtime.
  vx::ManualRuntime runtime{clock};
  std::unique_ptr<vx::shell::FakeApp> app;
  // Holding nothing stands for a machine whose host name cannot be found.
  std::optional<std::string> host = "host-1";
  std::shared_ptr<vx::log::CapturingSink> sink = std::make_shared<vx::log::CapturingSink>();
  std::vector<vx::Clock::time_point> arrivals;  // written by the server thread, read after
  std::atomic<int> trades{0};
};

// ---- refresh ----------------------------------------------------------------------------------

TEST_F(TokenRequestsTest, RefreshRetriesOnceTwoSecondsLater) {
  store({"A1", "R1", 0, "user-1"});
  script_refresh({{500, "busy"}, {200, token_reply("A2", "R2", 900)}});

  auto result = vx::tokens::refresh_stored_tokens(*app, "R1");

  ASSERT_TRUE(result.ok()) << result.error();
  // Evaluated after the call, when the retry's pause has already moved the clock by two seconds.
  // The lifetime of 900 seconds is therefore counted from the second attempt, whose reply brought
  // the pair.
  const TokenStorage expected{"A2", "R2", now() + 900, "user-1"};
  EXPECT_EQ(*result, expected);
  EXPECT_EQ(stored(), expected);
  ASSERT_EQ(arrivals.size(), 2u);
  EXPECT_EQ(arrivals[1] - arrivals[0], std::chrono::seconds(2));
  // Both attempts are checked: a server error does not spend R1, so the retry sends the same token
  // and device id again.
  for (const auto& r : requests_to(kRefreshPath)) {
    EXPECT_EQ(r.body, R"({"refresh_token":"R1","device_id":")" + kDeviceId + R"("})");
    EXPECT_EQ(r.header("Content-Type"), "application/json");
    EXPECT_FALSE(r.has_header("Authorization"));
  }
  // The whole list is compared, so the failed first attempt must add no line of its own, and the
  // save is logged before the success.
  EXPECT_EQ(sink->messages(), (std::vector<std::string>{
                                  "🔄 Refreshing tokens...",
                                  "🔄 Retrying token refresh (attempt 2)...",
                                  "✅ Tokens saved to: " + vx::log::quoted(tokens_file()),
                                  "✅ Tokens refreshed, expires in 900 seconds",
                              }));
}

// A 401 is final, unlike a server error: there is one request and no retry, and the token file is
// deleted.
TEST_F(TokenRequestsTest, RefusedRefreshSignsOutAtOnce) {
  store({"A1", "R1", 0, "user-1"});
  ASSERT_TRUE(vx::tokens::save_user_id(*app, "user-1").ok());
  script_refresh({{401, "expired"}});

  auto result = vx::tokens::refresh_stored_tokens(*app, "R1");

  EXPECT_EQ(result.error(), "Session expired. Please log in again.");
  EXPECT_EQ(server.request_count(), 1u);
  EXPECT_FALSE(fs::exists(tokens_file()));
  // Only the tokens go. The user id file outlives a refused refresh, whereas a sign-out removes it
  // too.
  EXPECT_TRUE(fs::exists(tmp / "data" / "session.id"));
}

// With a single reply in a case, both attempts receive it, as the last entry repeats. The rows
// cover failing statuses and also 200 replies whose body cannot be read as a token reply, which
// count as failed attempts just the same.
TEST_F(TokenRequestsTest, FailedAttemptsAnswerTheSecondFailureAndKeepTheRecord) {
  struct Case {
    const char* name;
    std::vector<std::pair<int, std::string>> replies;
    std::string error;
  };
  // Left without its closing brace so that a case can add its own expires_in before closing the
  // object.
  const std::string reply_start = R"({"access_token":"A","refresh_token":"R","token_type":"t")";
  // The first row puts "401" in the text of a 500 reply: the status decides about signing out, not
  // the words of the error. The second row shows that the first failure's text is dropped when the
  // retry fails differently.
  const Case cases[] = {
      {"server error naming 401", {{500, "code 401"}}, "Server error 500 Internal Server Error: code 401"},
      {"second failure wins", {{500, "first"}, {502, "second"}}, "Server error 502 Bad Gateway: second"},
      {"empty body", {{503, ""}}, "Server error 503 Service Unavailable: "},
      {"unknown status", {{599, "odd"}}, "Server error 599 <unknown status code>: odd"},
      {"expires_in missing", {{200, reply_start + "}"}}, kParseFailure},
      {"expires_in negative", {{200, reply_start + R"(,"expires_in":-1})"}}, kParseFailure},
      {"expires_in fractional", {{200, reply_start + R"(,"expires_in":1.5})"}}, kParseFailure},
      {"key twice", {{200, reply_start + R"(,"expires_in":5,"expires_in":6})"}}, kParseFailure},
      {"array form", {{200, R"(["A","R","t",5])"}}, kParseFailure},
      {"trailing text", {{200, token_reply("A", "R", 5) + "x"}}, kParseFailure},
  };
  const TokenStorage record{"A1", "R1", 0, "user-1"};
  for (const Case& c : cases) {
    store(record);
    // script_refresh indexes by this count; without the reset, "second failure wins" would start
    // at its last reply and never serve "first".
    arrivals.clear();
    script_refresh(c.replies);
    const std::size_t before = server.request_count();

    auto result = vx::tokens::refresh_stored_tokens(*app, "R1");

    ASSERT_FALSE(result.ok()) << c.name;
    EXPECT_EQ(result.error(), c.error) << c.name;
    EXPECT_EQ(server.request_count() - before, 2u) << c.name;
    EXPECT_EQ(stored(), record) << c.name;
  }
}

// The single request is the proof: had the extra key or the changed order made the reply
// unreadable, a second attempt would have followed.
TEST_F(TokenRequestsTest, ExtraReplyKeysAreIgnored) {
  store({"A1", "R1", 0, "u"});
  script_refresh({{200, R"({"expires_in":60,"scope":["x"],"access_token":"A2","token_type":"t","refresh_token":"R2"})"}});
  auto result = vx::tokens::refresh_stored_tokens(*app, "R1");
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_EQ(result->access_token, "A2");
  EXPECT_EQ(server.request_count(), 1u);
}

TEST_F(TokenRequestsTest, UnreachableServiceGivesTheNetworkText) {
  // The address is changed after the fixture has built the app, and the error text names the
  // closed port, so the variable is read later than at construction.
  vx::testing::ClosedPort closed;
  ::setenv("VEXAMORA_SERVICE_URL", closed.url("").c_str(), 1);
  store({"A1", "R1", 0, "u"});
  const auto start = clock->now();

  auto result = vx::tokens::refresh_stored_tokens(*app, "R1");

  EXPECT_EQ(result.error(), "Network error: error sending request for url (" + closed.url(kRefreshPath) + ")");
  EXPECT_EQ(clock->now() - start, std::chrono::seconds(2));  // one pause: there were two attempts
  EXPECT_EQ(stored(), (TokenStorage{"A1", "R1", 0, "u"}));
}

// The user id is looked up again when the reply arrives. A record still on disk decides, even with
// an empty id; failing that comes the user id file, and failing that the empty string.
TEST_F(TokenRequestsTest, RefreshedRecordTakesItsUserIdFromWhatIsStored) {
  struct Case {
    const char* name;
    std::optional<std::string> record_user;  // nothing: the record vanishes during the request
    std::optional<std::string> session_user;
    std::string expected;
  };
  const Case cases[] = {
      {"record wins, even empty", "", "from-session", ""},
      {"record gone, session.id", std::nullopt, "from-session", "from-session"},
      {"neither", std::nullopt, std::nullopt, ""},
  };
  for (const Case& c : cases) {
    // "ignored" is in the record when the refresh starts but appears in no expectation, which
    // shows that an id read before the request is not carried over.
    store({"A1", "R1", 0, c.record_user.value_or("ignored")});
    // Removes the id file left by the previous case. The result is dropped on purpose; finding no
    // file is fine here.
    static_cast<void>(vx::tokens::clear_user_id(*app));
    if (c.session_user) {
      ASSERT_TRUE(vx::tokens::save_user_id(*app, *c.session_user).ok());
    }
    const bool vanish = !c.record_user;
    server.on("POST", kRefreshPath, [&, vanish](const httplib::Request&, httplib::Response& res) {
      // The deletion falls between the sending of the request and its reply, the one moment at
      // which the record can vanish from under a running refresh.
      if (vanish) fs::remove(tokens_file());
      res.set_content(token_reply("A2", "R2", 60), "application/json");
    });

    auto result = vx::tokens::refresh_stored_tokens(*app, "R1");

    ASSERT_TRUE(result.ok()) << c.name;
    EXPECT_EQ(result->user_id, c.expected) << c.name;
    EXPECT_EQ(stored()->user_id, c.expected) << c.name;
  }
}

// Once the service has traded R1, the new pair exists only in memory until a save succeeds. Losing
// it, or sending R1 again, would end the session, so the pair is kept and only the save is
// repeated.
TEST_F(TokenRequestsTest, FailedSaveKeepsThePairAndNeverSendsTheTradedTokenAgain) {
  store({"A1", "R1", 0, "u"});
  ASSERT_TRUE(vx::tokens::save_user_id(*app, "u").ok());
  trade_once_then_refuse_the_save();
  // Taken before the call, unlike in the retry test: the expiry is fixed when the reply arrives.
  // If the repeated save stamped it anew after the pause, the stored record would differ from this
  // one.
  const TokenStorage pair{"A2", "R2", now() + 600, "u"};
  const std::string save_error = "Is a directory (os error 21)";

  auto first = vx::tokens::refresh_stored_tokens(*app, "R1");

  EXPECT_EQ(first.error(), save_error);
  EXPECT_EQ(requests_to(kRefreshPath).size(), 1u);
  // The second attempt was the save alone, after the pause.
  EXPECT_TRUE(sink->contains(Level::Info, kTokens, "🔄 Retrying token refresh (attempt 2)..."));
  // The success line waits for the save, so a trade that could not be stored is not reported as
  // refreshed.
  EXPECT_FALSE(sink->contains(Level::Info, kTokens, "✅ Tokens refreshed, expires in 600 seconds"));

  // A caller still holding R1 while the disk refuses: the save's text, and nothing is sent.
  EXPECT_EQ(vx::tokens::refresh_stored_tokens(*app, "R1").error(), save_error);
  EXPECT_EQ(requests_to(kRefreshPath).size(), 1u);

  // The disk recovers with the old file in place, as a failed write leaves it.
  fs::remove_all(tokens_file());
  // save_tokens() and not store(): the latter begins a new session, and the pair held for the old
  // one would no longer apply.
  ASSERT_TRUE(vx::tokens::save_tokens(*app, {"A1", "R1", 0, "u"}).ok());
  // The file says A1 with expiry 0, which would normally call for a refresh. The held pair takes
  // precedence: it is written to disk and its A2 returned without another request.
  auto token = vx::tokens::load_valid_access_token(*app);

  ASSERT_TRUE(token.ok()) << token.error();
  EXPECT_EQ(*token, "A2");
  EXPECT_EQ(stored(), pair);
  EXPECT_EQ(requests_to(kRefreshPath).size(), 1u);
}

// The file is put back to R1 while R2 is held in memory, so a sign-out that trusted the file alone
// would send a token the service no longer accepts.
TEST_F(TokenRequestsTest, SignOutSendsTheHeldPairsToken) {
  store({"A1", "R1", 0, "u"});
  trade_once_then_refuse_the_save();
  ASSERT_FALSE(vx::tokens::refresh_stored_tokens(*app, "R1").ok());
  fs::remove_all(tokens_file());
  ASSERT_TRUE(vx::tokens::save_tokens(*app, {"A1", "R1", 0, "u"}).ok());
  server.reply("POST", kLogoutPath, 200, "{}");

  ASSERT_TRUE(vx::auth::commands::logout(*app).ok());

  // R1 is spent; R2 is the token the service still honours.
  EXPECT_EQ(requests_to(kLogoutPath).at(0).body, R"({"refresh_token":"R2"})");
  EXPECT_FALSE(fs::exists(tokens_file()));
}

// ---- obtain -----------------------------------------------------------------------------------

TEST_F(TokenRequestsTest, ObtainStoresTheNewPairForTheGivenUser) {
  store({"old", "old-r", 5, "someone-else"});
  server.reply("POST", kTokenPath, 200, token_reply("A", "R", 3600), "application/json");

  // The quotes in the user id check two treatments: the request body must escape them as JSON,
  // while the log line and the stored record keep them as given.
  auto result = vx::tokens::obtain_tokens(*app, "user \"2\"");

  ASSERT_TRUE(result.ok()) << result.error();
  const TokenStorage expected{"A", "R", now() + 3600, "user \"2\""};
  EXPECT_EQ(*result, expected);
  EXPECT_EQ(stored(), expected);
  const auto sent = requests_to(kTokenPath);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].body, R"({"user_id":"user \"2\"","device_id":")" + kDeviceId + R"(","device_name":"host-1"})");
  // The bearer comes from the record in place before the call, although that record is long
  // expired and belongs to another user.
  EXPECT_EQ(sent[0].header("Authorization"), "Bearer old");
  // The log gets the first eight digits of the device id, not the full digest that goes to the
  // service.
  EXPECT_TRUE(sink->contains(Level::Info, kTokens,
                             "🔐 Obtaining tokens for user user \"2\" on device " + kDeviceId.substr(0, 8)));
  EXPECT_TRUE(sink->contains(Level::Info, kTokens, "✅ Tokens obtained, expires in 3600 seconds"));
}

TEST_F(TokenRequestsTest, ObtainSendsTheHeldAccessTokenAsItsBearer) {
  struct Case {
    const char* name;
    std::optional<TokenStorage> held;
    std::optional<std::string> authorization;
  };
  // Expiry plays no part in choosing the bearer; only an empty token or the lack of a record
  // leaves the header out.
  const Case cases[] = {
      {"valid token held", TokenStorage{"A1", "R1", now() + 3600, "u"}, "Bearer A1"},
      {"expired token held, sent as it is", TokenStorage{"A0", "R0", 0, "u"}, "Bearer A0"},
      {"empty token held", TokenStorage{"", "R1", now() + 3600, "u"}, std::nullopt},
      {"nothing held", std::nullopt, std::nullopt},
  };
  server.reply("POST", kTokenPath, 200, token_reply("A", "R", 60), "application/json");
  for (const Case& c : cases) {
    // The previous case's call stored a new pair. Without this the "nothing held" case would find
    // that pair and send its token.
    fs::remove(tokens_file());
    if (c.held) store(*c.held);
    const std::size_t before = server.request_count();
    ASSERT_TRUE(vx::tokens::obtain_tokens(*app, "u").ok()) << c.name;
    ASSERT_EQ(server.request_count() - before, 1u) << c.name << ": one request, no refresh first";
    EXPECT_EQ(server.requests().back().path, kTokenPath) << c.name;
    EXPECT_EQ(server.requests().back().header("Authorization"), c.authorization) << c.name;
  }
}

TEST_F(TokenRequestsTest, ObtainWithoutHostNameSendsNull) {
  // A missing host shows up in two ways: the digest uses the text "unknown-host" in its place,
  // while device_name becomes a JSON null instead of that text.
  host.reset();
  server.reply("POST", kTokenPath, 200, token_reply("A", "R", 1), "application/json");
  ASSERT_TRUE(vx::tokens::obtain_tokens(*app, "u").ok());
  EXPECT_EQ(requests_to(kTokenPath).at(0).body,
            R"({"user_id":"u","device_id":")" + vx::auth::sha256_hex("machine-1-unknown-host") +
                R"(","device_name":null})");
}

// Obtaining differs from refreshing on failure: there is no second attempt, the service's own text
// is returned, and a 401 does not delete the stored record.
TEST_F(TokenRequestsTest, ObtainFailsOnceAndDeletesNothing) {
  store({"A1", "R1", 0, "u"});
  server.reply("POST", kTokenPath, 401, "no");
  EXPECT_EQ(vx::tokens::obtain_tokens(*app, "u").error(), "Server error 401 Unauthorized: no");
  EXPECT_EQ(server.request_count(), 1u);
  EXPECT_TRUE(stored().has_value());
}

// ---- the valid-token routine ------------------------------------------------------------------

TEST_F(TokenRequestsTest, StoredTokenIsUsedUntilSixtySecondsBeforeExpiry) {
  struct Case {
    const char* name;
    std::int64_t expires_in_from_now;  // relative to the manual clock; < -1e6 means 0
    std::string access;
    bool refreshes;
  };
  // Exactly 60 seconds left already counts as expired, 61 does not. The last row shows that the
  // time alone decides: an empty access token with time left is returned as it is.
  const Case cases[] = {
      {"61 s left", 61, "A1", false},
      {"60 s left", 60, "A1", true},
      {"expired", -10, "A1", true},
      {"expires_at 0", std::numeric_limits<std::int64_t>::min(), "A1", true},
      {"empty token, still valid", 3600, "", false},
  };
  script_refresh({{200, token_reply("fresh", "R2", 600)}});
  for (const Case& c : cases) {
    // The minimum is turned into 0 before the addition. Added to now() it would give a negative
    // number, and the cast to unsigned would make that a far future expiry, so the case would test
    // the opposite.
    const std::uint64_t at = c.expires_in_from_now == std::numeric_limits<std::int64_t>::min()
                                 ? 0
                                 : static_cast<std::uint64_t>(static_cast<std::int64_t>(now()) + c.expires_in_from_now);
    store({c.access, "R1", at, "u"});
    sink->clear();
    const std::size_t before = server.request_count();

    auto token = vx::tokens::load_valid_access_token(*app);

    ASSERT_TRUE(token.ok()) << c.name;
    EXPECT_EQ(*token, c.refreshes ? "fresh" : c.access) << c.name;
    EXPECT_EQ(server.request_count() - before, c.refreshes ? 1u : 0u) << c.name;
    EXPECT_EQ(sink->contains(Level::Info, kTokens, "🔄 Access token expired, refreshing..."), c.refreshes)
        << c.name;
  }
}

// The three failures follow from one another: with no record there is no request and no log line;
// the refused refresh then deletes the record, so the repeated call is back at the first answer
// and the request count stays at 1.
TEST_F(TokenRequestsTest, ValidTokenRoutineFailures) {
  EXPECT_EQ(vx::tokens::load_valid_access_token(*app).error(), "No tokens stored. Please log in.");
  EXPECT_EQ(server.request_count(), 0u);
  EXPECT_TRUE(sink->records().empty());

  store({"A1", "R1", 0, "u"});
  script_refresh({{401, ""}});
  EXPECT_EQ(vx::tokens::load_valid_access_token(*app).error(), "Session expired. Please log in again.");
  EXPECT_EQ(vx::tokens::load_valid_access_token(*app).error(), "No tokens stored. Please log in.");
  EXPECT_EQ(server.request_count(), 1u);
}

// ---- overlapping refreshes, sign-ins and sign-outs ---------------------------------------------

TEST_F(TokenRequestsTest, ConcurrentCallersShareOneRefresh) {
  store({"A1", "R1", 0, "u"});
  server.on("POST", kRefreshPath, [&](const httplib::Request&, httplib::Response& res) {
    server.wait_for_release();
    res.set_content(token_reply("A2", "R2", 3600), "application/json");
  });
  constexpr int kCallers = 8;
  // Sized in advance so that each thread writes a slot of its own; the slots are read after the
  // joins, so no lock is needed.
  std::vector<std::string> tokens(kCallers);
  std::vector<std::thread> callers;
  for (int i = 0; i < kCallers; ++i) {
    callers.emplace_back([&, i] {
      auto token = vx::tokens::load_valid_access_token(*app);
      tokens[i] = token.ok() ? *token : token.error();
    });
  }
  // The reply is released only once a refresh has reached the service, which gives the other
  // callers the chance to pile up behind it.
  ASSERT_TRUE(server.wait_for_requests(1));
  server.release();
  for (auto& t : callers) t.join();

  EXPECT_EQ(requests_to(kRefreshPath).size(), 1u);
  for (const auto& token : tokens) EXPECT_EQ(token, "A2");
  EXPECT_EQ(stored()->refresh_token, "R2");
}

TEST_F(TokenRequestsTest, SpentTokensOfTheSessionAreAnsweredWithTheCurrentPair) {
  store({"A1", "R1", 0, "u"});
  // Sending any token a second time would be refused and end the session.
  script_refresh({{200, token_reply("A2", "R2", 600)},
                  {200, token_reply("A3", "R3", 600)},
                  {200, token_reply("A4", "R4", 600)},
                  {200, token_reply("A5", "R5", 600)},
                  {401, ""}});
  // Each round hands in the refresh token the previous one returned: R1 brings R2, R2 brings R3,
  // R3 brings R4. That uses up the first three replies.
  std::string held = "R1";
  for (int trade = 0; trade < 3; ++trade) {
    auto pair = vx::tokens::refresh_stored_tokens(*app, held);
    ASSERT_TRUE(pair.ok()) << pair.error();
    held = pair->refresh_token;
  }
  const TokenStorage current{"A4", "R4", now() + 600, "u"};
  ASSERT_EQ(stored(), current);

  // Callers that read the record before the later trades stored their pairs.
  for (const char* spent : {"R3", "R2", "R1"}) {
    auto late = vx::tokens::refresh_stored_tokens(*app, spent);
    ASSERT_TRUE(late.ok()) << spent << ": " << late.error();
    EXPECT_EQ(*late, current) << spent;
  }
  EXPECT_EQ(server.request_count(), 3u);
  EXPECT_EQ(stored(), current);

  // Once the current pair has expired, a spent token refreshes with the current one.
  clock->advance(std::chrono::seconds(600));
  auto renewed = vx::tokens::refresh_stored_tokens(*app, "R1");
  ASSERT_TRUE(renewed.ok()) << renewed.error();
  EXPECT_EQ(renewed->refresh_token, "R5");
  // The caller passed R1, yet R4 went out. Sending R1 itself would have ended the session.
  EXPECT_EQ(requests_to(kRefreshPath).back().body,
            R"({"refresh_token":"R4","device_id":")" + kDeviceId + R"("})");

  // A new sign-in starts a session of its own: the old session's tokens answer nothing from it.
  ASSERT_TRUE(vx::auth::commands::store_tokens(*app, "A-new", "R-new", "u2").ok());
  EXPECT_EQ(vx::tokens::refresh_stored_tokens(*app, "R1").error(), "Session expired. Please log in again.");
  // The error concerns the old token only; the new session's record must still be there
  // afterwards.
  EXPECT_EQ(stored()->refresh_token, "R-new");
}

// A sign-out has a slow middle part, its request to the service, and a refresh can begin or end on
// either side of it. The four rows cross these two choices. In all of them the refresh must fail
// and must not bring the token file back.
TEST_F(TokenRequestsTest, NoRefreshThatStartedBeforeTheDeleteWritesTheFileAgain) {
  struct Case {
    const char* name;
    bool starts_before_sign_out;  // else while the sign-out's request is held at the service
    bool finishes_before_delete;  // else once the sign-out has returned
  };
  const Case cases[] = {
      {"starts before, finishes before the delete", true, true},
      {"starts before, finishes after the delete", true, false},
      {"starts during, finishes before the delete", false, true},
      {"starts during, finishes after the delete", false, false},
  };
  for (const Case& c : cases) {
    store({"A1", "R1", 0, "u"});
    ASSERT_TRUE(vx::tokens::save_user_id(*app, "u").ok());
    Gate refresh_reply;
    Gate sign_out_reply;
    // The future is copied into the handler rather than referenced, because the route stays
    // registered after this case's gate is gone.
    server.on("POST", kRefreshPath, [held = refresh_reply.held](const httplib::Request&, httplib::Response& res) {
      held.wait_for(std::chrono::seconds(10));
      res.set_content(token_reply("A2", "R2", 3600), "application/json");
    });
    server.on("POST", kLogoutPath, [held = sign_out_reply.held](const httplib::Request&, httplib::Response& res) {
      held.wait_for(std::chrono::seconds(10));
      res.set_content("{}", "application/json");
    });
    const std::size_t before = server.request_count();
    const std::size_t refreshes_before = requests_to(kRefreshPath).size();
    std::optional<vx::Result<TokenStorage>> refreshed;
    std::optional<vx::lib::CommandResult> signed_out;
    // Declared after the results and the gates, so it is destroyed, and thereby joined, before
    // them. If an assertion leaves the loop body early, the thread still has valid objects to
    // write to.
    std::jthread refresher;
    const auto start_refresh = [&] {
      refresher = std::jthread([&] { refreshed.emplace(vx::tokens::refresh_stored_tokens(*app, "R1")); });
    };

    if (c.starts_before_sign_out) {
      start_refresh();
      // Waiting for the request to arrive, not just for the thread to start, is what makes "starts
      // before" certain.
      ASSERT_TRUE(server.wait_for_requests(before + 1)) << c.name;
    }
    std::jthread signer([&] { signed_out.emplace(vx::auth::commands::logout(*app)); });
    // The sign-out has ended the session and waits for the service.
    ASSERT_TRUE(server.wait_for_requests(before + (c.starts_before_sign_out ? 2 : 1))) << c.name;
    if (!c.starts_before_sign_out) start_refresh();
    // This branch and its counterpart below exclude each other, so the refresh gate is opened
    // once. Here the sign-out is still held, so the file exists, and R1 in it shows that the
    // refresh did not write R2.
    if (c.finishes_before_delete) {
      refresh_reply.open();
      refresher.join();
      EXPECT_EQ(stored()->refresh_token, "R1") << c.name;
    }
    sign_out_reply.open();
    signer.join();
    if (!c.finishes_before_delete) {
      refresh_reply.open();
      refresher.join();
    }

    ASSERT_TRUE(signed_out->ok()) << c.name;
    EXPECT_EQ(requests_to(kLogoutPath).back().body, R"({"refresh_token":"R1"})") << c.name;
    ASSERT_FALSE(refreshed->ok()) << c.name << ": got " << (*refreshed)->refresh_token;
    EXPECT_EQ(refreshed->error(), "No tokens stored. Please log in.") << c.name;
    // Once the sign-out began, no refresh is sent at all.
    EXPECT_EQ(requests_to(kRefreshPath).size() - refreshes_before, c.starts_before_sign_out ? 1u : 0u)
        << c.name;
    EXPECT_FALSE(fs::exists(tokens_file())) << c.name;
    EXPECT_FALSE(fs::exists(tmp / "data" / "session.id")) << c.name;
  }
  // Signed out, a caller that read the record earlier sends nothing either.
  EXPECT_EQ(vx::tokens::refresh_stored_tokens(*app, "R1").error(), "No tokens stored. Please log in.");
}

// A refresh and a new sign-in overlap, and the late reply must not touch the newer record: a
// refusal may not delete it, and an accepted pair may not overwrite it.
TEST_F(TokenRequestsTest, RefreshOfAReplacedSessionLeavesTheNewRecord) {
  struct Case {
    const char* name;
    int status;
    std::string expected;  // the refresh's answer: the new session's access token, or an error
  };
  const Case cases[] = {
      {"refused", 401, "Session expired. Please log in again."},
      {"accepted", 200, "A-new"},
  };
  for (const Case& c : cases) {
    store({"A1", "R1", 0, "u"});
    std::promise<void> gate;  // holds this case's reply back
    // The status and the future are captured as values of their own, while the rest is taken by
    // reference. The future can be drawn from the promise once, so it is made shareable right
    // here.
    server.on("POST", kRefreshPath,
              [&, status = c.status, held = gate.get_future().share()](const httplib::Request&,
                                                                        httplib::Response& res) {
                held.wait();
                res.status = status;
                res.set_content(token_reply("A2", "R2", 3600), "application/json");
              });
    std::string answer;
    const std::size_t before = server.request_count();
    std::thread refresher([&] {
      auto r = vx::tokens::refresh_stored_tokens(*app, "R1");
      answer = r.ok() ? r->access_token : r.error();
    });
    ASSERT_TRUE(server.wait_for_requests(before + 1));
    // A new sign-in lands while the old pair's refresh is under way.
    EXPECT_TRUE(vx::auth::commands::store_tokens(*app, "A-new", "R-new", "u2").ok());
    gate.set_value();
    refresher.join();

    // For the accepted case the caller gets A-new, not the A2 that the service just granted, since
    // the old session's pair is of no use once a new one is stored.
    EXPECT_EQ(answer, c.expected) << c.name;
    ASSERT_TRUE(stored().has_value()) << c.name;
    EXPECT_EQ(stored()->refresh_token, "R-new") << c.name;
  }
}

// ---- request shape and service address --------------------------------------------------------

TEST_F(TokenRequestsTest, TokenRequestsCarryTimeLimitsAndNoBearer) {
  const auto r = vx::tokens::token_request("/auth/logout", "{}");
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.url, server.origin() + "/api/v1/auth/logout");
  EXPECT_EQ(r.connect_timeout, std::chrono::seconds(10));
  EXPECT_EQ(r.total_timeout, std::chrono::seconds(30));
  EXPECT_EQ(r.headers, (vx::http::Headers{{"Content-Type", "application/json"}}));
}

}  // namespace
