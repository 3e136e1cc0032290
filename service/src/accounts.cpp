// Accounts: registration with e-mail codes, sign-in, password recovery, token issue and
// rotation, sign-out and the current user's record.
#include <regex>

#include "crypto.hpp"
#include "routes.hpp"

namespace vx::service {
namespace {

// Lifetimes are in seconds: 900 for an access token and 2,592,000 for a refresh token.
constexpr std::int64_t kAccessTokenSeconds = 15 * 60;
constexpr std::int64_t kRefreshTokenSeconds = 30LL * 24 * 3600;
// Clients that lost the reply to a refresh, or refreshed at the same time, may send the same
// token again this long after; each gets the same new pair.
constexpr std::int64_t kRefreshGraceSeconds = 30;
constexpr std::int64_t kCodeSeconds = 15 * 60;
// Counts wrong guesses per stored code. Once five are recorded, redeem_code refuses even the right
// code.
constexpr int kCodeMaxAttempts = 5;
constexpr std::size_t kMinPassword = 8;
constexpr std::size_t kMaxPassword = 128;
constexpr const char* kDemoEmail = "demo@vexamora.local";

// Written as JSON text into a new user's row; patch_me later changes single keys of it.
const Json kDefaultSettings = {{"theme", "light"}, {"notifications", true}, {"start_logging_on_startup", false}};

std::string need_password(const Json& body, const char* key) {
  auto pw = need_string(body, key, kMaxPassword);
  // fail must not return: callers here go straight on to use the checked value, and elsewhere to
  // dereference a row that was just tested for absence.
  if (pw.size() < kMinPassword) fail(422, std::string(key) + " must be at least 8 characters");
  return pw;
}

std::string need_name(const Json& body, const char* key) {
  auto name = need_string(body, key, 100);
  // Catches names that have a length but show nothing, which a plain test for empty would let
  // through.
  if (!has_visible_char(name)) fail(422, std::string(key) + " must not be empty");
  return name;
}

// An optional name that may be cleared (null) or left empty, but not made of invisible characters.
std::optional<std::string> opt_name(const Json& body, const char* key, std::size_t max_len) {
  auto name = opt_string(body, key, max_len);
  if (name && !name->empty() && !has_visible_char(*name)) fail(422, std::string(key) + " has no visible character");
  return name;
}

// Reads columns by position, so the SELECT in load_user must keep this order. The settings are
// parsed without exceptions: unreadable text yields a discarded JSON value instead of a throw.
Json user_json(const Row& r) {
  // Columns: id, email, first_name, last_name, username, avatar_url, settings, created_at, updated_at
  Json user = {{"id", r.text(0)},
               {"email", r.text(1)},
               {"profile",
                {{"first_name", r.null(2) ? Json() : Json(r.text(2))},
                 {"last_name", r.null(3) ? Json() : Json(r.text(3))},
                 {"avatar_url", r.null(5) ? Json() : Json(r.text(5))}}},
               {"settings", Json::parse(r.text(6), nullptr, false)},
               {"created_at", iso_time(r.integer(7))},
               {"updated_at", iso_time(r.integer(8))}};
  // A null username is left out of the object, whereas null profile fields appear as JSON null.
  // patch_me therefore reads username with a default.
  if (!r.null(4)) user["username"] = r.text(4);
  return user;
}

Json load_user(Env& env, const std::string& id) {
  auto lk = env.db.lock();
  auto row = env.db.query_one(
      "SELECT id, email, first_name, last_name, username, avatar_url, settings, created_at, updated_at "
      "FROM users WHERE id = ?",
      {id});
  // A token can still be valid after its user's row is gone; the caller then gets the same answer
  // as for a bad token.
  if (!row) fail(401, "Invalid or expired token");
  return user_json(*row);
}

// Stores the code under the address and a purpose, so a "verify" code cannot be redeemed as a
// "reset" code. A fresh code starts with no attempts used and the full 15 minutes. The caller has
// to deliver the returned text.
std::string issue_code(Env& env, const std::string& email, const char* purpose) {
  auto code = crypto::random_code();
  auto lk = env.db.lock();
  env.db.exec("INSERT OR REPLACE INTO codes(email, purpose, code, expires_at, attempts) VALUES(?,?,?,?,0)",
              {email, purpose, code, env.clock.now() + kCodeSeconds});
  return code;
}

// A code is good once; wrong guesses use up its attempts.
bool redeem_code(Env& env, const std::string& email, const char* purpose, const std::string& code) {
  // Held from the lookup to the delete or the count, so two requests on this database cannot both
  // redeem one code or lose a wrong guess between them.
  auto lk = env.db.lock();
  auto row = env.db.query_one("SELECT code, expires_at, attempts FROM codes WHERE email = ? AND purpose = ?",
                              {email, purpose});
  if (!row) return false;
  // The expiry second itself is already too late: a code issued at 1000 works up to 1899 and is
  // refused at 1900. After five wrong guesses attempts is 5, so the sixth try lands here and
  // removes the row.
  if (row->integer(1) <= env.clock.now() || row->integer(2) >= kCodeMaxAttempts) {
    env.db.exec("DELETE FROM codes WHERE email = ? AND purpose = ?", {email, purpose});
    return false;
  }
  // The comparison takes the same time wherever the codes differ, so timing does not show how many
  // leading characters were right.
  if (!crypto::equal_constant_time(row->text(0), code)) {
    env.db.exec("UPDATE codes SET attempts = attempts + 1 WHERE email = ? AND purpose = ?", {email, purpose});
    return false;
  }
  // Removed before success is reported, which is what makes the code single-use.
  env.db.exec("DELETE FROM codes WHERE email = ? AND purpose = ?", {email, purpose});
  return true;
}

// Creates the row that refresh tokens point to. It has to run before issue_tokens; where callers
// nest the two calls, the language evaluates this argument first.
std::string new_session(Env& env, const std::string& user_id, const std::optional<std::string>& device_id,
                        const std::optional<std::string>& device_name) {
  auto sid = crypto::random_hex(16);
  auto lk = env.db.lock();
  env.db.exec("INSERT INTO sessions(id, user_id, device_id, device_name, created_at) VALUES(?,?,?,?,?)",
              {sid, user_id, device_id, device_name, env.clock.now()});
  return sid;
}

// A fresh pair for a session: a signed access token and an opaque refresh token, of which
// only the digest is kept.
Json issue_tokens(Env& env, const std::string& user_id, const std::string& sid) {
  // One clock reading serves the claims and the refresh expiry, so they agree: at 1000 the access
  // token gets iat 1000 and exp 1900.
  auto now = env.clock.now();
  Json claims = {{"sub", user_id}, {"sid", sid}, {"typ", "access"}, {"iat", now},
                 {"exp", now + kAccessTokenSeconds}, {"jti", crypto::random_hex(8)}};
  auto refresh = crypto::random_hex(32);
  auto lk = env.db.lock();
  // Looking a token up means hashing what the client sent and comparing digests, as refresh,
  // session_proof and logout do.
  env.db.exec("INSERT INTO refresh_tokens(hash, session_id, expires_at) VALUES(?,?,?)",
              {crypto::sha256_hex(refresh), sid, now + kRefreshTokenSeconds});
  return {{"access_token", crypto::jwt_sign(claims, env.jwt_secret)},
          {"refresh_token", refresh},
          {"token_type", "bearer"},
          {"expires_in", kAccessTokenSeconds},
          {"user_id", user_id}};
}

// Ends a user's live sessions, except keep_sid when one is given. Sessions that had already ended
// keep their original revoked_at. Refresh tokens are left in place, because refresh and
// session_proof check the session they belong to.
void revoke_sessions(Env& env, const std::string& user_id, const std::string& keep_sid = {}) {
  auto lk = env.db.lock();
  env.db.exec("UPDATE sessions SET revoked_at = ? WHERE user_id = ? AND id != ? AND revoked_at IS NULL",
              {env.clock.now(), user_id, keep_sid});
}

struct UserRow {
  std::string id, password_hash;
  bool verified;
};

// Callers pass the address as need_email returned it, so the lookup uses the same form that
// register_user stored. No value means an unknown address.
std::optional<UserRow> find_user(Env& env, const std::string& email) {
  auto lk = env.db.lock();
  auto row = env.db.query_one("SELECT id, password_hash, verified FROM users WHERE email = ?", {email});
  if (!row) return std::nullopt;
  return UserRow{row->text(0), row->text(1), row->integer(2) != 0};
}

// An unverified address may be registered again: the row keeps its id while password and names are
// replaced, so an abandoned attempt does not block the address. A verified one gives 409.
void register_user(Env& env, const httplib::Request& req, httplib::Response& res) {
  auto body = json_body(req);
  auto email = need_email(body, "email");
  auto password = need_password(body, "password");
  auto first = need_name(body, "first_name");
  auto last = need_name(body, "last_name");
  // Hashing is slow by design, so it is done before the database lock is taken; inside it, other
  // requests would wait.
  auto hash = crypto::hash_password(password, env.password_iterations);
  {
    // Lookup and write share this lock, so two simultaneous registrations cannot both find the
    // address free and insert it.
    auto lk = env.db.lock();
    auto now = env.clock.now();
    // find_user takes the lock again on the same thread, so the lock has to be re-entrant.
    auto existing = find_user(env, email);
    if (existing && existing->verified) fail(409, "An account with this email already exists");
    if (existing) {
      env.db.exec("UPDATE users SET password_hash = ?, first_name = ?, last_name = ?, updated_at = ? WHERE id = ?",
                  {hash, first, last, now, existing->id});
    } else {
      env.db.exec(
          "INSERT INTO users(id, email, password_hash, first_name, last_name, verified, settings, created_at, updated_at) "
          "VALUES(?,?,?,?,?,0,?,?,?)",
          {crypto::random_hex(12), email, hash, first, last, kDefaultSettings.dump(), now, now});
    }
  }
  env.say("verification code for " + email + ": " + issue_code(env, email, "verify"));
  reply_json(res, 201, {{"message", "Registration successful. Check your email for the verification code."}});
}

void verify_email(Env& env, const httplib::Request& req, httplib::Response& res) {
  auto body = json_body(req);
  auto email = need_email(body, "email");
  auto code = need_string(body, "code", 16);
  auto user = find_user(env, email);
  // An unknown address and a bad code get the same answer. The user is tested first, so
  // redeem_code is not reached without one.
  if (!user || !redeem_code(env, email, "verify", code)) fail(400, "Invalid or expired verification code");
  {
    auto lk = env.db.lock();
    env.db.exec("UPDATE users SET verified = 1, updated_at = ? WHERE id = ?", {env.clock.now(), user->id});
  }
  // Proving the address also signs the user in, with a session that has no device attached.
  reply_json(res, 200, issue_tokens(env, user->id, new_session(env, user->id, std::nullopt, std::nullopt)));
}

void resend_verification(Env& env, const httplib::Request& req, httplib::Response& res) {
  auto email = need_email(json_body(req), "email");
  // The same answer whether or not the address is known, so it cannot be probed.
  if (auto user = find_user(env, email); user && !user->verified)
    env.say("verification code for " + email + ": " + issue_code(env, email, "verify"));
  reply_json(res, 200, {{"message", "If the account exists and is not verified yet, a new code has been sent."}});
}

void login(Env& env, const httplib::Request& req, httplib::Response& res) {
  auto body = json_body(req);
  auto email = need_email(body, "email");
  // Bounded in length but not held to the minimum, so a short wrong password gets the ordinary 401
  // instead of a 422.
  auto password = need_string(body, "password", kMaxPassword);
  auto device_id = opt_string(body, "device_id");
  auto device_name = opt_string(body, "device_name", 1000);
  auto user = find_user(env, email);
  // An unknown address costs the same hashing as a wrong password.
  bool good = crypto::verify_password(password, user ? user->password_hash : env.decoy_hash);
  // Tested after the hashing, with one message for both cases, so neither the wording nor the work
  // tells which part was wrong.
  if (!user || !good) fail(401, "Invalid email or password");
  // Checked after the password, so just a caller who knows it learns that the account is
  // unverified or triggers a new code here.
  if (!user->verified) {
    env.say("verification code for " + email + ": " + issue_code(env, email, "verify"));
    fail(403, "Email not verified. A new verification code has been sent.");
  }
  reply_json(res, 200, issue_tokens(env, user->id, new_session(env, user->id, device_id, device_name)));
}

void forgot_password(Env& env, const httplib::Request& req, httplib::Response& res) {
  auto email = need_email(json_body(req), "email");
  // Unverified accounts get a code too, since redeeming it also verifies the address. The reply
  // below is the same for unknown addresses.
  if (find_user(env, email)) env.say("password reset code for " + email + ": " + issue_code(env, email, "reset"));
  reply_json(res, 200, {{"message", "If an account exists with this email, a reset code has been sent."}});
}

void reset_password(Env& env, const httplib::Request& req, httplib::Response& res) {
  auto body = json_body(req);
  auto email = need_email(body, "email");
  auto code = need_string(body, "code", 16);
  // Validated before the code is redeemed: otherwise a too-short new password would use up the
  // code and force the user to request another.
  auto password = need_password(body, "new_password");
  auto user = find_user(env, email);
  if (!user || !redeem_code(env, email, "reset", code)) fail(400, "Invalid or expired reset code");
  auto hash = crypto::hash_password(password, env.password_iterations);
  {
    auto lk = env.db.lock();
    // The code proved the address, so the account counts as verified from here on.
    env.db.exec("UPDATE users SET password_hash = ?, verified = 1, updated_at = ? WHERE id = ?",
                {hash, env.clock.now(), user->id});
  }
  // No session is spared, so refresh tokens obtained under the old password stop working and the
  // user has to sign in again.
  revoke_sessions(env, user->id);
  reply_json(res, 200, {{"message", "Password has been reset. You can now sign in with your new password."}});
}

void change_password(Env& env, const httplib::Request& req, httplib::Response& res) {
  // Comes before the body is parsed, so a caller without a valid token is turned away whatever the
  // body holds.
  auto caller = require_user(env, req);
  auto body = json_body(req);
  auto current = need_string(body, "current_password", kMaxPassword);
  auto next = need_password(body, "new_password");
  // Copied out of the row so that the lock is released before the slow password check.
  std::string stored;
  {
    auto lk = env.db.lock();
    stored = env.db.query_one("SELECT password_hash FROM users WHERE id = ?", {caller.user_id})->text(0);
  }
  // A 400 and not a 401, because the caller's token was accepted and only this field is wrong.
  if (!crypto::verify_password(current, stored)) fail(400, "Current password is incorrect");
  auto hash = crypto::hash_password(next, env.password_iterations);
  {
    auto lk = env.db.lock();
    env.db.exec("UPDATE users SET password_hash = ?, updated_at = ? WHERE id = ?", {hash, env.clock.now(), caller.user_id});
  }
  // The session making the request survives; the user's other sessions end.
  revoke_sessions(env, caller.user_id, caller.session_id);
  reply_json(res, 200, {{"message", "Password changed successfully"}});
}

// The user whose live session a token request proves: a bearer access token, else an unspent
// refresh token in the body. User and device ids alone prove nothing: anyone local can know them.
std::string session_proof(Env& env, const httplib::Request& req, const Json& body) {
  // The header decides alone when present: a bad bearer token is refused even if the body carries
  // a good refresh token.
  if (req.has_header("Authorization")) return require_user(env, req).user_id;
  auto refresh = opt_string(body, "refresh_token", 512);
  if (!refresh) fail(401, "Not authenticated");
  auto lk = env.db.lock();
  // The token is looked at but not rotated, so it can still be used for a refresh afterwards.
  // Unlike in refresh, there is no grace period: a token that has been rotated is refused at once.
  auto row = env.db.query_one(
      "SELECT s.user_id FROM refresh_tokens r JOIN sessions s ON s.id = r.session_id "
      "WHERE r.hash = ? AND r.rotated_at IS NULL AND r.expires_at > ? AND s.revoked_at IS NULL",
      {crypto::sha256_hex(*refresh), env.clock.now()});
  if (!row) fail(401, "Invalid or expired token");
  return row->text(0);
}

// Tokens for a user on a device, asked without a password: a new session for the holder of
// one of that user's sessions.
void obtain_tokens(Env& env, const httplib::Request& req, httplib::Response& res) {
  auto body = json_body(req);
  auto user_id = need_string(body, "user_id", 64);
  auto device_id = need_string(body, "device_id", kMaxShortText);
  auto device_name = opt_string(body, "device_name", 1000);
  if (device_id.empty()) fail(422, "device_id must not be empty");
  // The proof and the claimed user_id must match, so a session of one user cannot open a session
  // for another.
  if (session_proof(env, req, body) != user_id) fail(403, "The token does not belong to this user");
  // The session that served as proof stays as it is; the device gets a separate one that can be
  // ended on its own.
  reply_json(res, 200, issue_tokens(env, user_id, new_session(env, user_id, device_id, device_name)));
}

// Swaps a refresh token for a new pair. A token not yet rotated is rotated, one rotated up to 30
// seconds ago gets the pair it produced then, and a later return ends the session. Unknown or
// expired tokens and ended sessions are refused without changing anything.
void refresh(Env& env, const httplib::Request& req, httplib::Response& res) {
  auto body = json_body(req);
  auto token = need_string(body, "refresh_token", 512);
  auto device_id = opt_string(body, "device_id");
  auto now = env.clock.now();
  // A refusal is noted here and raised after the transaction. Throwing inside could roll back the
  // revocation that a reused token must leave behind.
  std::optional<std::string> refused;
  Json pair;
  // Held for the whole exchange, so of two requests with the same token the second sees the first
  // one's rotation and takes the grace branch instead of issuing another pair. issue_tokens locks
  // again inside it.
  auto lk = env.db.lock();
  env.db.transaction([&] {
    auto row = env.db.query_one(
        "SELECT r.session_id, r.expires_at, r.rotated_at, r.successor, s.user_id, s.revoked_at "
        "FROM refresh_tokens r JOIN sessions s ON s.id = r.session_id WHERE r.hash = ?",
        {crypto::sha256_hex(token)});
    if (!row) {
      refused = "Invalid refresh token";
      return;
    }
    auto sid = row->text(0);
    auto hash = crypto::sha256_hex(token);
    // Tested first, so an ended session can be revived neither by an unspent token nor by the
    // grace period.
    if (!row->null(5)) {
      refused = "Session has ended. Please log in again.";
    } else if (row->integer(1) <= now) {
      refused = "Refresh token expired";
    } else if (row->null(2)) {
      // Runs inside the transaction, so the new token's row and the mark on the old one below
      // belong to the same unit of work.
      pair = issue_tokens(env, row->text(4), sid);
      Json kept = pair;
      // expires_in is relative and would be wrong in a later replay, so the absolute time is
      // stored beside it: a refresh at 1000 keeps 1900.
      kept["expires_at"] = now + pair["expires_in"].get<std::int64_t>();
      env.db.exec("UPDATE refresh_tokens SET rotated_at = ?, successor = ? WHERE hash = ?", {now, kept.dump(), hash});
      // An absent or empty device_id leaves the session's device alone. A grace replay does not
      // come this way and never changes it.
      if (device_id && !device_id->empty())
        env.db.exec("UPDATE sessions SET device_id = ? WHERE id = ?", {*device_id, sid});
    } else if (now - row->integer(2) <= kRefreshGraceSeconds) {
      // A retry after a lost reply, or a refresh that raced the first: the same new pair.
      pair = Json::parse(row->text(3));
      // Turns the stored time back into a remaining lifetime: with 1900 stored, a retry at 1020
      // answers expires_in 880. The stored key is dropped, so the replay has the same fields as
      // the first reply.
      auto expires_at = pair["expires_at"].get<std::int64_t>();
      pair.erase("expires_at");
      pair["expires_in"] = std::max<std::int64_t>(0, expires_at - now);
    } else {
      // A spent token coming back means it leaked: end the whole session.
      env.db.exec("UPDATE sessions SET revoked_at = ? WHERE id = ?", {now, sid});
      // For a token rotated at 1000, a return at 1030 is still a retry and one at 1031 ends up
      // here. The successor token hangs on the same session, so it stops working too.
      refused = "Refresh token was already used. Please log in again.";
    }
  });
  if (refused) fail(401, *refused);
  reply_json(res, 200, pair);
}

// Ends the session behind the token, whether or not the token was already rotated or has expired.
// An unknown token or an ended session matches no row and still gets a 200, so signing out twice
// is harmless.
void logout(Env& env, const httplib::Request& req, httplib::Response& res) {
  auto token = need_string(json_body(req), "refresh_token", 512);
  auto lk = env.db.lock();
  env.db.exec(
      "UPDATE sessions SET revoked_at = ? WHERE revoked_at IS NULL AND id = "
      "(SELECT session_id FROM refresh_tokens WHERE hash = ?)",
      {env.clock.now(), crypto::sha256_hex(token)});
  reply_json(res, 200, {{"message", "Logged out successfully"}});
}

// Loads the user as JSON, applies the fields that were sent and writes them back in one UPDATE.
// Checks that can fail come before that UPDATE, so a refused request changes nothing, not even its
// valid fields.
void patch_me(Env& env, const httplib::Request& req, httplib::Response& res) {
  auto caller = require_user(env, req);
  auto body = json_body(req);
  auto user = load_user(env, caller.user_id);
  // Read-only fields (id, email, timestamps) and unknown ones are ignored; known ones are checked.
  if (body.contains("username")) {
    auto name = opt_name(body, "username", 50);
    // A null in the request clears the username; a missing key never gets here and keeps the old
    // one.
    user["username"] = name ? Json(*name) : Json();
  }
  // A null profile counts as not sent, while a null for a field inside it clears that field. The
  // settings block below treats null as a whole the same way.
  if (body.contains("profile") && !body["profile"].is_null()) {
    const auto& p = need_object(body, "profile");
    for (const char* key : {"first_name", "last_name"})
      if (p.contains(key)) user["profile"][key] = opt_name(p, key, 100) ? p[key] : Json();
    if (p.contains("avatar_url")) {
      auto url = opt_string(p, "avatar_url", 2048);
      if (url && !url->empty() && url->rfind("https://", 0) != 0 && url->rfind("http://", 0) != 0)
        fail(422, "avatar_url must be an http or https address");
      user["profile"]["avatar_url"] = url ? Json(*url) : Json();
    }
  }
  if (body.contains("settings") && !body["settings"].is_null()) {
    const auto& s = need_object(body, "settings");
    // A reference into user, so the assignments below change the object that is written back.
    // Stored keys that the request does not mention keep their values.
    auto& out = user["settings"];
    // Theme and the two switches have no cleared state: without a value they stay as they are.
    // Time zone and country can be removed with null.
    if (auto theme = opt_string(s, "theme", 16)) {
      if (*theme != "light" && *theme != "dark" && *theme != "system") fail(422, "theme must be light, dark or system");
      out["theme"] = *theme;
    }
    if (auto v = opt_bool(s, "notifications")) out["notifications"] = *v;
    if (auto v = opt_bool(s, "start_logging_on_startup")) out["start_logging_on_startup"] = *v;
    if (s.contains("timezone")) {
      // Accepts one to three parts separated by slashes, the first starting with a letter: UTC,
      // Europe/Paris and America/Argentina/Buenos_Aires pass. The shape is checked, not whether
      // such a zone exists. Being static, the pattern is compiled once.
      static const std::regex zone(R"([A-Za-z][A-Za-z0-9_+\-]*(/[A-Za-z0-9_+\-]+){0,2})");
      auto tz = opt_string(s, "timezone", 64);
      if (tz && !std::regex_match(*tz, zone)) fail(422, "timezone must be a time-zone name such as Europe/Paris");
      if (tz) out["timezone"] = *tz;
      else out.erase("timezone");
    }
    if (s.contains("country")) {
      // Two capitals: FR passes, fr does not. The code is not looked up in a list of countries.
      static const std::regex code(R"([A-Z]{2})");
      auto country = opt_string(s, "country", 2);
      if (country && !std::regex_match(*country, code)) fail(422, "country must be a two-letter country code");
      if (country) out["country"] = *country;
      else out.erase("country");
    }
  }
  // Maps a JSON string to a value and anything else, such as null, to no value, which is how a
  // cleared field reaches the database.
  auto opt = [](const Json& j) { return j.is_string() ? std::optional<std::string>(j.get<std::string>()) : std::nullopt; };
  {
    auto lk = env.db.lock();
    env.db.exec(
        "UPDATE users SET username = ?, first_name = ?, last_name = ?, avatar_url = ?, settings = ?, updated_at = ? "
        "WHERE id = ?",
        {opt(user.value("username", Json())), opt(user["profile"]["first_name"]), opt(user["profile"]["last_name"]),
         opt(user["profile"]["avatar_url"]), user["settings"].dump(), env.clock.now(), caller.user_id});
  }
  // Read again, not echoed from memory, so the reply shows the new updated_at and what was really
  // stored.
  reply_json(res, 200, load_user(env, caller.user_id));
}

}  // namespace

// Connects the handlers above to their paths. The handlers keep a reference to the environment, so
// it has to outlive the registered routes.
void add_accounts(Api& api) {
  auto& env = api.env();
  // Adapts a plain function to the two-argument handler the router takes. fn is captured by value,
  // because the parameter is gone once the lambda has been returned.
  auto route = [&env](void (*fn)(Env&, const httplib::Request&, httplib::Response&)) {
    return [&env, fn](const httplib::Request& req, httplib::Response& res) { fn(env, req, res); };
  };
  api.post("/api/v1/auth/register", route(register_user));
  api.post("/api/v1/auth/verify-email", route(verify_email));
  api.post("/api/v1/auth/resend-verification", route(resend_verification));
  api.post("/api/v1/auth/login", route(login));
  api.post("/api/v1/auth/forgot-password", route(forgot_password));
  api.post("/api/v1/auth/reset-password", route(reset_password));
  api.patch("/api/v1/auth/change-password", route(change_password));
  api.post("/api/v1/auth/token", route(obtain_tokens));
  api.post("/api/v1/auth/refresh", route(refresh));
  api.post("/api/v1/auth/logout", route(logout));
  api.get("/api/v1/users/me", [&env](const httplib::Request& req, httplib::Response& res) {
    reply_json(res, 200, load_user(env, require_user(env, req).user_id));
  });
  api.patch("/api/v1/users/me", route(patch_me));
}

// Returns the demo sign-in, creating what is missing. The password is kept in a file because the
// database holds its hash alone, from which it could not be read back on the next start.
DemoAccount ensure_demo_account(Env& env, const std::filesystem::path& data_dir) {
  auto file = data_dir / "demo-account.json";
  DemoAccount demo{kDemoEmail, {}};
  if (auto text = read_file(file)) {
    auto j = Json::parse(*text, nullptr, false);
    // Text that does not parse is not an object, and a password under 8 bytes is not taken over;
    // in both cases a new one is made below.
    if (j.is_object() && j.value("password", "").size() >= kMinPassword) demo.password = j["password"];
  }
  if (demo.password.empty()) {
    demo.password = "demo-" + crypto::random_hex(6);
    // Written before the user is inserted: if the write fails, the throw leaves no new account
    // whose password nobody knows.
    if (auto st = write_file_atomic(file, Json{{"email", demo.email}, {"password", demo.password}}.dump()); !st)
      throw std::runtime_error("cannot write " + file.string() + ": " + st.error());
  }
  auto lk = env.db.lock();
  // An existing user is left untouched. A new one is inserted with verified set to 1, so login
  // accepts it without an e-mailed code.
  if (!env.db.query_one("SELECT 1 FROM users WHERE email = ?", {demo.email})) {
    auto now = env.clock.now();
    env.db.exec(
        "INSERT INTO users(id, email, password_hash, first_name, last_name, verified, settings, created_at, updated_at) "
        "VALUES(?,?,?,?,?,1,?,?,?)",
        {crypto::random_hex(12), demo.email, crypto::hash_password(demo.password, env.password_iterations), "Demo", "User",
         kDefaultSettings.dump(), now, now});
  }
  return demo;
}

}  // namespace vx::service
