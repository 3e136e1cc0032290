// Accounts: validation table, sign-up, sign-in with refresh rotation, recovery, profile.
#include "crypto.hpp"
#include "service_fixture.hpp"

namespace vx::service::testing {
namespace {

using nlohmann::json;

// Drives the account routes over HTTP against the service the fixture runs, with a clock the tests
// move by hand. Most tests sign in or sign up, change something about the session, password or
// profile, and then use the old and new tokens again to see which still work. Codes are picked up
// with printed_code, as a user would read them. Expiry is tested by setting the clock, so the
// exact second of a limit can be checked without waiting. What a token is worth is judged by
// asking for /api/v1/users/me.
class AccountsTest : public ServiceTest {};

// One row per request that needs no setup of its own: a name, the method, path and body, whether
// to send the token, then the expected status and detail. Wrong password and unknown user expect
// the same answer, and so do the reset and resend rows for an unknown address expect a plain 200,
// so the replies do not tell who has an account.
TEST_F(AccountsTest, RequestTable) {
  auto token = login_demo()["access_token"].get<std::string>();
  // Spliced into the raw strings below by closing and reopening them, so the rows follow whatever
  // address the demo account has.
  const std::string demo = service_->demo().email;
  const std::vector<Exchange> table = {
      {"malformed json", "POST", "/api/v1/auth/login", "{nope", false, 400, "Request body is not valid JSON"},
      {"not an object", "POST", "/api/v1/auth/login", "[]", false, 422, "Request body must be a JSON object"},
      {"missing email", "POST", "/api/v1/auth/login", R"({"password":"x"})", false, 422, "email is required"},
      {"email of wrong type", "POST", "/api/v1/auth/login", R"({"email":5,"password":"x"})", false, 422,
       "email must be a string"},
      {"not an address", "POST", "/api/v1/auth/login", R"({"email":"nobody","password":"x"})", false, 422,
       "email is not a valid e-mail address"},
      {"wrong password", "POST", "/api/v1/auth/login", R"({"email":")" + demo + R"(","password":"wrong pass"})",
       false, 401, "Invalid email or password"},
      {"unknown user", "POST", "/api/v1/auth/login", R"({"email":"ghost@example.com","password":"whatever1"})",
       false, 401, "Invalid email or password"},
      {"short password", "POST", "/api/v1/auth/register",
       R"({"email":"a@example.com","password":"1234567","first_name":"A","last_name":"B"})", false, 422,
       "password must be at least 8 characters"},
      {"blank first name", "POST", "/api/v1/auth/register",
       R"({"email":"a@example.com","password":"12345678","first_name":"  ","last_name":"B"})", false, 422,
       "first_name must not be empty"},
      {"taken address", "POST", "/api/v1/auth/register",
       R"({"email":")" + demo + R"(","password":"12345678","first_name":"A","last_name":"B"})", false, 409,
       "An account with this email already exists"},
      {"wrong verification code", "POST", "/api/v1/auth/verify-email",
       R"({"email":")" + demo + R"(","code":"000000"})", false, 400, "Invalid or expired verification code"},
      {"unknown address asks a reset", "POST", "/api/v1/auth/forgot-password", R"({"email":"ghost@example.com"})",
       false, 200, ""},
      {"unknown address asks a resend", "POST", "/api/v1/auth/resend-verification",
       R"({"email":"ghost@example.com"})", false, 200, ""},
      {"wrong reset code", "POST", "/api/v1/auth/reset-password",
       R"({"email":")" + demo + R"(","code":"123456","new_password":"12345678"})", false, 400,
       "Invalid or expired reset code"},
      {"unknown refresh token", "POST", "/api/v1/auth/refresh", R"({"refresh_token":"nope","device_id":"d"})", false,
       401, "Invalid refresh token"},
      {"refresh token of wrong type", "POST", "/api/v1/auth/refresh", R"({"refresh_token":5})", false, 422,
       "refresh_token must be a string"},
      {"logout with an unknown token", "POST", "/api/v1/auth/logout", R"({"refresh_token":""})", false, 200, ""},
      {"token request without proof", "POST", "/api/v1/auth/token",
       R"({"user_id":"abc","device_id":"machine","device_name":null})", false, 401, "Not authenticated"},
      {"profile without a token", "GET", "/api/v1/users/me", "", false, 401, "Not authenticated"},
      {"profile with the demo token", "GET", "/api/v1/users/me", "", true, 200, "~\"email\":\"" + demo + "\""},
      {"unknown theme", "PATCH", "/api/v1/users/me", R"({"settings":{"theme":"blue"}})", true, 422,
       "theme must be light, dark or system"},
      {"bad country", "PATCH", "/api/v1/users/me", R"({"settings":{"country":"fra"}})", true, 422, "country is too long"},
      {"bad time zone", "PATCH", "/api/v1/users/me", R"({"settings":{"timezone":"../etc"}})", true, 422,
       "timezone must be a time-zone name such as Europe/Paris"},
      {"wrong current password", "PATCH", "/api/v1/auth/change-password",
       R"({"current_password":"wrong","new_password":"12345678"})", true, 400, "Current password is incorrect"},
      {"unknown route", "GET", "/api/v1/nothing-here", "", false, 404, "Not Found"},
  };
  auto c = client();
  // The rows run in order against one service, so a new row must not change the demo account in a
  // way that a later row would notice.
  for (const auto& e : table) expect_exchange(c, e, token);
}

// Picks a replacement that is sure to differ: "A" becomes "B" and anything else becomes "A". The
// token is taken by value, so the caller's copy stays usable. at must lie inside it.
std::string tampered(std::string token, std::size_t at) {
  token[at] = token[at] == 'A' ? 'B' : 'A';
  return token;
}

TEST_F(AccountsTest, BearerTokensThatMustNotPass) {
  auto good = login_demo()["access_token"].get<std::string>();
  // Cuts out the payload between the first and the last dot. For "aa.bbb.cc" the dots are at 2 and
  // 6, so it takes 6 - 2 - 1 = 3 characters from position 3.
  auto claims = json::parse(*crypto::base64url_decode(good.substr(good.find('.') + 1, good.rfind('.') - good.find('.') - 1)));
  // Together with the genuine claims and an empty signature this makes a token whose content is
  // right and whose algorithm is the sole reason to refuse it.
  auto none_header = crypto::base64url_encode(R"({"alg":"none","typ":"JWT"})");
  auto forged_claims = crypto::base64url_encode(claims.dump());
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"garbage", "Bearer garbage"},
      {"alg none", "Bearer " + none_header + "." + forged_claims + "."},
      {"signed with another key", "Bearer " + crypto::jwt_sign(claims, "another secret")},
      // A character inside the signature: every one of its bits counts (the last one has spare bits).
      {"tampered signature", "Bearer " + tampered(good, good.size() - 10)},
      {"empty bearer", "Bearer "},
  };
  auto c = client();
  for (const auto& [name, header] : cases) {
    auto res = c.Get("/api/v1/users/me", {{"Authorization", header}});
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 401) << name;
    EXPECT_EQ(res->get_header_value("WWW-Authenticate"), "Bearer") << name;
  }
  // The untouched token still works at this point, which shows that the refusals above came from
  // the changes made to it.
  EXPECT_EQ(c.Get("/api/v1/users/me", bearer(good))->status, 200);
  // 15 * 60 = 900 seconds, the lifetime reported as expires_in. The token is already refused at
  // that exact second, not one later.
  clock_->advance(15 * 60);
  EXPECT_EQ(c.Get("/api/v1/users/me", bearer(good))->status, 401) << "expired";
}

TEST_F(AccountsTest, SignUpVerifyAndSignIn) {
  // Mixed case on purpose: the account is created with this spelling, while the code and the
  // profile are expected under the lower-case form.
  const std::string email = "New.User@Example.com";
  post_json("/api/v1/auth/register",
            {{"email", email}, {"password", "correct horse"}, {"first_name", "Ada"}, {"last_name", "Lovelace"}}, 201);
  const std::string canonical = "new.user@example.com";
  auto first_code = printed_code("verification", canonical);
  ASSERT_EQ(first_code.size(), 6u);

  // Not verified yet: sign-in is refused and a new code is printed.
  auto refused = post_json("/api/v1/auth/login", {{"email", email}, {"password", "correct horse"}}, 403);
  EXPECT_EQ(refused["detail"], "Email not verified. A new verification code has been sent.");
  // Read again because the refused sign-in has printed a new code since first_code was taken.
  auto code = printed_code("verification", canonical);

  // Verifying the address also signs the user in: the reply carries a token pair, so no separate
  // login is needed before the profile is read.
  auto tokens = post_json("/api/v1/auth/verify-email", {{"email", canonical}, {"code", code}});
  EXPECT_EQ(tokens["token_type"], "bearer");
  EXPECT_EQ(tokens["expires_in"], 900);
  ASSERT_TRUE(tokens["user_id"].is_string());

  auto me = get_json("/api/v1/users/me", tokens["access_token"]);
  EXPECT_EQ(me["id"], tokens["user_id"]);
  EXPECT_EQ(me["email"], canonical);
  // Compares the whole object, so avatar_url has to be present with the value null, and an extra
  // key would fail the test.
  EXPECT_EQ(me["profile"], json({{"first_name", "Ada"}, {"last_name", "Lovelace"}, {"avatar_url", nullptr}}));
  EXPECT_EQ(me["settings"]["start_logging_on_startup"], false);

  // A code is good once.
  post_json("/api/v1/auth/verify-email", {{"email", canonical}, {"code", code}}, 400);
  // The same password that got a 403 before is accepted now, and the failed second use of the code
  // has not undone the verification.
  post_json("/api/v1/auth/login", {{"email", canonical}, {"password", "correct horse"}});
}

TEST_F(AccountsTest, RefreshRotatesAndAnswersEveryReplayWithinThirtySeconds) {
  auto first = login_demo();
  // Spends the first token at kStartTime, since the clock has not moved yet. The replay window is
  // counted from here.
  auto rotated = post_json("/api/v1/auth/refresh", {{"refresh_token", first["refresh_token"]}, {"device_id", "native"}});
  EXPECT_NE(rotated["refresh_token"], first["refresh_token"]);
  EXPECT_NE(rotated["access_token"], first["access_token"]);

  // Replies got lost; the client sends the same token again, and again, and gets the same pair.
  for (int at : {20, 25, 30}) {
    // Sets an absolute time, so the steps do not add up. The last one, 30, shows that the end of
    // the window is still inside it.
    clock_->set(kStartTime + at);
    auto again = post_json("/api/v1/auth/refresh", {{"refresh_token", first["refresh_token"]}, {"device_id", "native"}});
    EXPECT_EQ(again["access_token"], rotated["access_token"]) << at;
    EXPECT_EQ(again["refresh_token"], rotated["refresh_token"]) << at;
    // The replay returns the access token issued at the start, so its remaining life shrinks: 900
    // - 20 = 880 at the first step and 870 at the last.
    EXPECT_EQ(again["expires_in"], 900 - at);
  }
  get_json("/api/v1/users/me", rotated["access_token"]);

  // After the window, a spent token means a leak: the session ends, the new pair included.
  clock_->set(kStartTime + 31);
  // The latest replay was one second ago, yet this is refused: replays do not extend the window,
  // which still runs from the first rotation.
  auto reuse = post_json("/api/v1/auth/refresh", {{"refresh_token", first["refresh_token"]}}, 401);
  EXPECT_EQ(reuse["detail"], "Refresh token was already used. Please log in again.");
  post_json("/api/v1/auth/refresh", {{"refresh_token", rotated["refresh_token"]}}, 401);
  get_json("/api/v1/users/me", rotated["access_token"], 401);
}

// Sends the same refresh token from several threads at once. Whichever request rotates it first,
// the others have to receive that same pair, not an error or a second pair.
TEST_F(AccountsTest, ConcurrentRefreshesWithOneTokenShareOnePairAndKeepTheSession) {
  for (int callers_count : {2, 3, 10}) {
    // A new login for each round, because the token of the round before has been spent.
    auto first = login_demo();
    std::string body = json({{"refresh_token", first["refresh_token"]}, {"device_id", "native"}}).dump();
    // Sized before the threads start, so the strings do not move and each thread writes to its own
    // element without a lock.
    std::vector<std::string> replies(callers_count);
    std::vector<std::thread> callers;
    for (auto& reply : replies)
      callers.emplace_back([&, this] {
        // Each thread makes its own client, so the requests do not share a connection and can
        // overlap.
        auto res = client().Post("/api/v1/auth/refresh", body, "application/json");
        // A failed call leaves its string empty. The check for that is made after the join, on the
        // test's own thread.
        if (res && res->status == 200) reply = res->body;
      });
    for (auto& t : callers) t.join();
    for (const auto& reply : replies) {
      ASSERT_FALSE(reply.empty()) << callers_count << " callers";
      EXPECT_EQ(json::parse(reply)["refresh_token"], json::parse(replies[0])["refresh_token"]) << callers_count;
      EXPECT_EQ(json::parse(reply)["access_token"], json::parse(replies[0])["access_token"]) << callers_count;
    }
    // Equal replies are not enough: the shared pair must also open the profile and be good for a
    // further rotation, which shows that the burst was not taken for misuse.
    auto pair = json::parse(replies[0]);
    get_json("/api/v1/users/me", pair["access_token"]);
    post_json("/api/v1/auth/refresh", {{"refresh_token", pair["refresh_token"]}});
  }
}

// The same limit as above but with no replay in between: 31 seconds after the rotation the spent
// token is refused, and the access token from the newer pair stops working with it.
TEST_F(AccountsTest, SpentRefreshTokenAfterTheGraceWindowIsRefused) {
  auto first = login_demo();
  auto rotated = post_json("/api/v1/auth/refresh", {{"refresh_token", first["refresh_token"]}});
  clock_->advance(31);
  post_json("/api/v1/auth/refresh", {{"refresh_token", first["refresh_token"]}}, 401);
  get_json("/api/v1/users/me", rotated["access_token"], 401);
}

TEST_F(AccountsTest, RotationChainKeepsWorkingAndExpiredRefreshTokensAreRefused) {
  auto pair = login_demo();
  for (int i = 0; i < 3; ++i) {
    // 600 seconds stay under the 900 an access token lives. Three rounds come to 1800, longer than
    // one token lasts, so the session survives by rotation alone.
    clock_->advance(600);
    pair = post_json("/api/v1/auth/refresh", {{"refresh_token", pair["refresh_token"]}});
    get_json("/api/v1/users/me", pair["access_token"]);
  }
  // 31 days without a refresh. The token was never spent, so the expected detail is "Refresh token
  // expired" and not the one for a token already used.
  clock_->advance(31LL * 24 * 3600);
  auto expired = post_json("/api/v1/auth/refresh", {{"refresh_token", pair["refresh_token"]}}, 401);
  EXPECT_EQ(expired["detail"], "Refresh token expired");
}

TEST_F(AccountsTest, LogoutEndsTheSession) {
  auto pair = login_demo();
  // A second session of the same user, there to show that signing out ends one session and not the
  // whole account.
  auto other = login_demo("second-device");
  post_json("/api/v1/auth/logout", {{"refresh_token", pair["refresh_token"]}});
  post_json("/api/v1/auth/refresh", {{"refresh_token", pair["refresh_token"]}}, 401);
  // The clock has not moved, so this access token is well within its 900 seconds. It is refused
  // because its session has ended.
  get_json("/api/v1/users/me", pair["access_token"], 401);
  get_json("/api/v1/users/me", other["access_token"]);  // other sessions stay
}

TEST_F(AccountsTest, TokenRequestNeedsProofOfThatUsersSession) {
  auto pair = login_demo("page-device");
  const std::string user_id = pair["user_id"];
  // The device holds a session and its id is no secret: that alone grants nothing.
  auto live = post_json("/api/v1/auth/refresh", {{"refresh_token", pair["refresh_token"]}, {"device_id", "native-device"}});
  auto other = sign_up("other@example.com");
  auto ended = sign_up("ended@example.com");
  // Gives a token that is correctly signed and not yet expired, but whose session is over.
  post_json("/api/v1/auth/logout", {{"refresh_token", ended["refresh_token"]}});
  struct Case {
    std::string name;
    std::string user_id;
    httplib::Headers headers;
    std::string refresh_token;  // sent in the body when set
    int status;
    std::string detail;
  };
  // 401 is for a missing or invalid proof, and 403 for a valid one that belongs to somebody else.
  // The spent refresh token is refused although no time has passed since its rotation, so the
  // grace that the refresh route gives to replays does not apply here.
  const std::vector<Case> cases = {
      {"nothing but the ids", user_id, {}, "", 401, "Not authenticated"},
      {"own access token", user_id, bearer(live["access_token"]), "", 200, ""},
      {"own refresh token", user_id, {}, live["refresh_token"], 200, ""},
      {"another user's access token", user_id, bearer(other["access_token"]), "", 403,
       "The token does not belong to this user"},
      {"another user's refresh token", user_id, {}, other["refresh_token"], 403, "The token does not belong to this user"},
      {"a spent refresh token", user_id, {}, pair["refresh_token"], 401, "Invalid or expired token"},
      {"a signed-out session's token", ended["user_id"], bearer(ended["access_token"]), "", 401,
       "Invalid or expired token"},
      {"a forged bearer", user_id, bearer("e30.e30.c2ln"), "", 401, "Invalid or expired token"},
  };
  for (const auto& c : cases) {
    json body = {{"user_id", c.user_id}, {"device_id", "native-device"}, {"device_name", "host"}};
    // The key is left out altogether when the case has no token, so those cases test a missing
    // field and not an empty one.
    if (!c.refresh_token.empty()) body["refresh_token"] = c.refresh_token;
    auto reply = post_json("/api/v1/auth/token", body, c.status, c.headers);
    if (c.status == 200) {
      // Status 200 is not enough: the token that was handed out must open the profile of the user
      // who was asked for.
      EXPECT_EQ(get_json("/api/v1/users/me", reply["access_token"])["id"], user_id) << c.name;
    } else {
      EXPECT_EQ(reply["detail"], c.detail) << c.name;
    }
  }
}

TEST_F(AccountsTest, PasswordResetReplacesThePasswordAndEndsSessions) {
  auto pair = sign_up("reset@example.com");
  post_json("/api/v1/auth/forgot-password", {{"email", "reset@example.com"}});
  auto code = printed_code("password reset", "reset@example.com");
  ASSERT_EQ(code.size(), 6u);
  post_json("/api/v1/auth/reset-password",
            {{"email", "reset@example.com"}, {"code", code}, {"new_password", "brand new secret"}});
  // Issued before the reset and still within its lifetime, so the refusal shows that the reset
  // ended the session.
  get_json("/api/v1/users/me", pair["access_token"], 401);
  // "correct horse" is the password the account had until the reset. It must stop working, and the
  // new one on the next line must work.
  post_json("/api/v1/auth/login", {{"email", "reset@example.com"}, {"password", "correct horse"}}, 401);
  post_json("/api/v1/auth/login", {{"email", "reset@example.com"}, {"password", "brand new secret"}});
  // The code was spent by the reset above, so a second use fails even though it was right and has
  // not expired.
  post_json("/api/v1/auth/reset-password",
            {{"email", "reset@example.com"}, {"code", code}, {"new_password", "another secret"}}, 400);
}

TEST_F(AccountsTest, WrongGuessesUseUpACode) {
  sign_up("guess@example.com");
  post_json("/api/v1/auth/forgot-password", {{"email", "guess@example.com"}});
  auto code = printed_code("password reset", "guess@example.com");
  // Must differ from the real code whatever that is, so there is a second choice for the case
  // where the code is "000000".
  auto wrong = code == "000000" ? "111111" : "000000";
  // Five wrong guesses use up the code. The right one, sent sixth, is then refused too;
  // new_password has the required 8 characters throughout, so the 400 is about the code.
  for (int i = 0; i < 5; ++i)
    post_json("/api/v1/auth/reset-password",
              {{"email", "guess@example.com"}, {"code", wrong}, {"new_password", "12345678"}}, 400);
  post_json("/api/v1/auth/reset-password", {{"email", "guess@example.com"}, {"code", code}, {"new_password", "12345678"}},
            400);
}

TEST_F(AccountsTest, CodesExpire) {
  post_json("/api/v1/auth/register",
            {{"email", "late@example.com"}, {"password", "12345678"}, {"first_name", "A"}, {"last_name", "B"}}, 201);
  // 901 seconds, one past the 15 minutes. The code sent next is the one that was printed, so its
  // age is what gets it refused.
  clock_->advance(15 * 60 + 1);
  post_json("/api/v1/auth/verify-email",
            {{"email", "late@example.com"}, {"code", printed_code("verification", "late@example.com")}}, 400);
}

TEST_F(AccountsTest, ChangePasswordKeepsOnlyTheCallersSession) {
  auto mine = sign_up("change@example.com");
  // A second session for the same account, which the password change is expected to end.
  auto other = post_json("/api/v1/auth/login", {{"email", "change@example.com"}, {"password", "correct horse"}});
  auto res = client().Patch("/api/v1/auth/change-password", bearer(mine["access_token"]),
                            json({{"current_password", "correct horse"}, {"new_password", "battery staple"}}).dump(),
                            "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200) << res->body;
  // The session that made the change goes on with its old access token, while the other one is
  // refused. The login at the end confirms that the new password was stored.
  get_json("/api/v1/users/me", mine["access_token"]);
  get_json("/api/v1/users/me", other["access_token"], 401);
  post_json("/api/v1/auth/login", {{"email", "change@example.com"}, {"password", "battery staple"}});
}

TEST_F(AccountsTest, ProfileUpdatesMergeAndSurviveARestart) {
  auto token = login_demo()["access_token"].get<std::string>();
  auto patch = [&](const json& body) {
    auto res = client().Patch("/api/v1/users/me", bearer(token), body.dump(), "application/json");
    EXPECT_TRUE(res && res->status == 200) << (res ? res->body : "no reply");
    return json::parse(res->body);
  };
  patch({{"settings", {{"timezone", "Europe/Paris"}, {"start_logging_on_startup", true}}}});
  // The id and email in the body are not rejected but have no effect on the address, as the next
  // check shows. The profile holds just a first name and the settings just a country, to see
  // whether the other values survive.
  auto updated = patch({{"id", "someone-else"}, {"email", "x@example.com"}, {"profile", {{"first_name", "Grace"}}},
                        {"settings", {{"country", "FR"}}}});
  EXPECT_EQ(updated["email"], service_->demo().email);
  EXPECT_EQ(updated["profile"]["first_name"], "Grace");
  // Not sent in either patch, so it has to come from the stored profile. The time zone checked
  // below likewise comes from the first patch.
  EXPECT_EQ(updated["profile"]["last_name"], "User");
  EXPECT_EQ(updated["settings"]["timezone"], "Europe/Paris");
  EXPECT_EQ(updated["settings"]["country"], "FR");
  EXPECT_EQ(updated["settings"]["start_logging_on_startup"], true);

  restart();
  // Uses the token issued before the restart, so this one request tests the signing secret, the
  // session and the saved profile together.
  auto me = get_json("/api/v1/users/me", token);  // signing secret and sessions are kept too
  EXPECT_EQ(me["profile"], updated["profile"]);
  EXPECT_EQ(me["settings"], updated["settings"]);
}

}  // namespace
}  // namespace vx::service::testing
