/*
 * Answers the account calls that pages make: storing, reading, refreshing and ending a session,
 * and keeping the user id. The handlers hold no state of their own; each reaches the stored
 * session through the App it is given, by way of the tokens functions and the token context.
 * Failures come back as Err, while the plain reads answer an empty Value or a default when nothing
 * is stored. register_account_commands ties each handler to its page name and decides whether it
 * runs on the main thread or as a task.
 */
#include "auth/commands.hpp"

#include <algorithm>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

#include "shell/app_config.hpp"
#include "support/base64.hpp"
#include "support/http.hpp"
#include "support/log.hpp"
#include "tokens/context.hpp"
#include "tokens/requests.hpp"
#include "tokens/session.hpp"
#include "tokens/storage.hpp"

namespace vx::auth {

using json::Value;
using lib::CommandResult;
using shell::App;
using tokens::kTokensTarget;

namespace {

// Seconds of life assumed for an access token whose own expiry cannot be read.
constexpr std::uint64_t kDefaultLifetime = 3600;
constexpr std::chrono::seconds kCurrentUserLimit{10};

// A plain JSON value as pages receive it: object keys sorted by bytes at every depth, a key
// given twice counting once with its last value.
Value with_sorted_keys(const Value& v) {
  if (const json::Array* items = v.as_array()) {
    json::Array out;
    out.reserve(items->size());
    for (const Value& item : *items) out.push_back(with_sorted_keys(item));
    return Value::array(std::move(out));
  }
  if (const json::Object* members = v.as_object()) {
    json::Object out;
    for (const json::Member& m : *members) {
      // A linear search keeps the first position and overwrites the value: b=1, a=2, b=3 becomes
      // b=3, a=2, and the sort then gives a=2, b=3.
      auto same = std::find_if(out.begin(), out.end(), [&](const json::Member& o) { return o.key == m.key; });
      if (same != out.end()) {
        same->value = with_sorted_keys(m.value);
      } else {
        out.push_back({m.key, with_sorted_keys(m.value)});
      }
    }
    // Keys are unique by now, so an unstable sort still has just one possible result.
    std::sort(out.begin(), out.end(),
              [](const json::Member& a, const json::Member& b) { return a.key < b.key; });
    return Value::object(std::move(out));
  }
  return v;
}

CommandResult status_reply(Status st) {
  if (!st) return Err{st.take_error()};
  return Value();
}

}  // namespace

// Takes the expiry from the exp claim in the middle part of a three-part token. Anything that
// cannot be read that way gives now + 3600 instead of an error: with now = 1000, the token "abc"
// has one part and yields 4600.
std::uint64_t expiry_from_access_token(std::string_view access_token, std::uint64_t now) {
  // The limit is tested before adding, since the unsigned sum would otherwise wrap to a small
  // number and the token would look long expired.
  const std::uint64_t fallback =
      now > std::numeric_limits<std::uint64_t>::max() - kDefaultLifetime
          ? std::numeric_limits<std::uint64_t>::max()
          : now + kDefaultLifetime;
  std::vector<std::string_view> parts;
  for (std::size_t start = 0;;) {
    const std::size_t dot = access_token.find('.', start);
    // For the last part dot is npos and the length is huge, but substr stops at the end of the
    // text. "a.b.c" starts at 0, 2 and 4; a trailing dot gives an empty last part.
    parts.push_back(access_token.substr(start, dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (parts.size() != 3) return fallback;
  auto payload = base64::decode_url_safe_unpadded(parts[1]);
  if (!payload) return fallback;
  auto claims = json::parse(std::string_view(reinterpret_cast<const char*>(payload->data()), payload->size()));
  if (!claims || !claims->is_object()) return fallback;
  const Value* exp = claims->find("exp");
  if (exp == nullptr) return fallback;
  return exp->as_u64().value_or(fallback);
}

namespace commands {

// The expiry is worked out from the token itself, so the page does not pass one. A failed store is
// returned as the error and nothing is logged as stored.
CommandResult store_tokens(App& app, const std::string& access_token, const std::string& refresh_token,
                           const std::string& user_id) {
  tokens::TokenContext& ctx = tokens::token_context(app);
  const tokens::TokenStorage record{access_token, refresh_token,
                                    expiry_from_access_token(access_token, ctx.now_unix()), user_id};
  if (Status st = ctx.store_new_session(app, record); !st) return Err{st.take_error()};
  log::info(kTokensTarget, "✅ Pre-obtained tokens stored, expires_at={}", record.expires_at);
  return Value();
}

// Never refreshes: an expired token gives the same empty Value as no session, and the stored pair
// stays. get_valid_access_token is the call that can answer with an error.
CommandResult get_access_token(App& app) {
  const auto stored = tokens::load_tokens(app);
  if (!stored) return Value();
  if (tokens::is_token_valid(stored->expires_at, tokens::token_context(app).now_unix())) {
    return Value(stored->access_token);
  }
  log::info(kTokensTarget, "⚠️ Access token expired");
  return Value();
}

// Looks only at the refresh token, so a session with an expired access token still answers true.
CommandResult has_valid_tokens(App& app) {
  const auto stored = tokens::load_tokens(app);
  return Value(stored.has_value() && !stored->refresh_token.empty());
}

CommandResult get_token_info(App& app) {
  const auto stored = tokens::load_tokens(app);
  if (!stored) return Value();
  tokens::TokenContext& ctx = tokens::token_context(app);
  const std::uint64_t now = ctx.now_unix();
  // Clamped because the subtraction is unsigned: expires_at 900 at now 1000 gives 0, not a huge
  // number.
  const std::uint64_t expires_in = stored->expires_at >= now ? stored->expires_at - now : 0;
  // Uses the same test as get_access_token, so the page sees a token as expired exactly by that
  // rule and not by expires_in_seconds reaching 0.
  const bool expired = !tokens::is_token_valid(stored->expires_at, ctx.now_unix());
  return Value::object({{"expires_in_seconds", expires_in},
                        {"has_refresh_token", !stored->refresh_token.empty()},
                        {"is_expired", expired},
                        {"user_id", stored->user_id}});
}

CommandResult get_valid_access_token(App& app) {
  auto token = tokens::load_valid_access_token(app);
  if (!token) return Err{token.take_error()};
  return Value(std::move(token).value());
}

CommandResult refresh_tokens(App& app) {
  const auto stored = tokens::load_tokens(app);
  if (!stored) return Err{std::string(tokens::kNoTokens)};
  auto refreshed = tokens::refresh_stored_tokens(app, stored->refresh_token);
  if (!refreshed) return Err{refreshed.take_error()};
  return json::to_value(*refreshed);
}

CommandResult obtain_tokens(App& app, const std::string& user_id) {
  auto obtained = tokens::obtain_tokens(app, user_id);
  if (!obtained) return Err{obtained.take_error()};
  return json::to_value(*obtained);
}

// Ends the session here whether or not the server can be told. Without a stored session no request
// is sent, but the clearing below still runs.
CommandResult logout(App& app) {
  tokens::TokenContext& ctx = tokens::token_context(app);
  // Ends the session before the request, which can take a while: no refresh under way, or
  // started until the next sign-in, may store a pair and so undo the delete below.
  if (const auto stored = ctx.begin_sign_out(app)) {
    const std::string body =
        json::write_compact(Value::object({{"refresh_token", stored->refresh_token}}));
    // The outcome is dropped on purpose: an unreachable server must not keep the user signed in on
    // this machine.
    static_cast<void>(tokens::send_request(tokens::token_request("/auth/logout", body)));
    log::info(kTokensTarget, "📤 Sent logout request to server");
  }
  // If the stored pair cannot be cleared the caller gets the error, and the user id is left as it
  // was.
  if (Status st = ctx.clear_stored(app); !st) return Err{st.take_error()};
  static_cast<void>(tokens::clear_user_id(app));
  log::info(kTokensTarget, "✅ Logged out successfully");
  return Value();
}

// Gets a usable token first, so without one no request is made. The reply passes through
// with_sorted_keys, which gives pages a fixed key order.
CommandResult fetch_current_user(App& app) {
  auto token = tokens::load_valid_access_token(app);
  if (!token) return Err{token.take_error()};
  auto client = http::Client::build(http::ClientSettings{});
  if (!client) return Err{"Failed to build HTTP client: " + client.error().to_string()};
  http::Request request;
  request.url = shell::api_base() + "/users/me";
  request.headers.emplace_back("Authorization", "Bearer " + *token);
  request.total_timeout = kCurrentUserLimit;
  std::optional<http::Outcome> outcome;
  // The send blocks this thread until the reply or the time limit, so it is wrapped to let the
  // runtime know. The optional carries the outcome out of the lambda.
  block_in_place([&] { outcome.emplace(client->send(request)); });
  auto reply = http::expect_success(std::move(*outcome));
  if (!reply) return Err{reply.take_error()};
  auto user = json::parse(reply->body);
  if (!user) return Err{http::parse_failure()};
  return with_sorted_keys(*user);
}

CommandResult get_device_id(App& app) { return Value(tokens::token_context(app).device_id()); }

CommandResult save_user_id(App& app, const std::string& user_id) {
  return status_reply(tokens::save_user_id(app, user_id));
}

CommandResult get_user_id(App& app) {
  // A missing id is answered as the text "unknown", not as an error or an empty Value, so callers
  // must compare with it.
  return Value(tokens::read_stored_user_id(app).value_or("unknown"));
}

CommandResult clear_user_id(App& app) { return status_reply(tokens::clear_user_id(app)); }

}  // namespace commands

// Commands that only touch local storage run on the main thread; those that may wait on the
// network run as tasks, so that the window keeps responding.
void register_account_commands(lib::Dispatcher& d) {
  using lib::Runs;
  using Str = std::string;
  d.add<Str>("save_user_id", Runs::Main, {"userId"}, commands::save_user_id);
  d.add<>("clear_user_id", Runs::Main, {}, commands::clear_user_id);
  d.add<>("get_user_id", Runs::Main, {}, commands::get_user_id);
  d.add<>("get_device_id", Runs::Main, {}, commands::get_device_id);
  d.add<>("get_access_token", Runs::Main, {}, commands::get_access_token);
  d.add<>("has_valid_tokens", Runs::Main, {}, commands::has_valid_tokens);
  // The names pair with the handler's parameters by position. All three are strings, so a swapped
  // pair would still compile and store the wrong values.
  d.add<Str, Str, Str>("store_tokens", Runs::Main, {"accessToken", "refreshToken", "userId"},
                       commands::store_tokens);
  d.add<>("get_token_info", Runs::Main, {}, commands::get_token_info);
  d.add<>("get_valid_access_token", Runs::Task, {}, commands::get_valid_access_token);
  d.add<Str>("obtain_tokens", Runs::Task, {"userId"}, commands::obtain_tokens);
  d.add<>("refresh_tokens", Runs::Task, {}, commands::refresh_tokens);
  d.add<>("logout", Runs::Task, {}, commands::logout);
  d.add<>("fetch_current_user", Runs::Task, {}, commands::fetch_current_user);
}

}  // namespace vx::auth
