#include "tokens/requests.hpp"

#include <limits>
#include <utility>

#include "shell/app_config.hpp"
#include "support/log.hpp"
#include "support/runtime.hpp"
#include "tokens/context.hpp"

namespace vx::tokens {

namespace {

bool refused(const http::Outcome& outcome) {
  if (outcome.ok()) return outcome->status == 401;
  return outcome.error().status() == 401;  // the refusal arrived, its body broke off
}

std::uint64_t expiry(std::uint64_t now, std::uint64_t expires_in) {
  const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  return expires_in > max - now ? max : now + expires_in;
}

Result<TokenResponse> expect_token_response(http::Outcome outcome) {
  return http::expect_success_parsed<TokenResponse>(
      std::move(outcome), [](const http::Bytes& body) { return parse_token_response(body); });
}

Result<TokenStorage> run_refresh(shell::App& app, TokenContext& ctx, const std::string& refresh_token,
                                 std::uint64_t generation) {
  log::info(kTokensTarget, "🔄 Refreshing tokens...");
  std::string last_failure;
  // Once the service has traded the token, only the new pair's save is retried.
  std::optional<TokenStorage> pair;
  std::uint64_t expires_in = 0;
  for (int attempt = 1; attempt <= 2; ++attempt) {
    if (attempt > 1) {
      ctx.pause(kRetryPause);
      log::info(kTokensTarget, "🔄 Retrying token refresh (attempt {})...", attempt);
    }
    TokenContext::Commit commit = TokenContext::Commit::Failed;
    std::string save_error;
    if (pair) {
      commit = ctx.save_held(app, generation, *pair, save_error);
    } else {
      const std::string body = json::write_compact(json::Value::object(
          {{"refresh_token", refresh_token}, {"device_id", ctx.device_id()}}));
      http::Outcome outcome = send_request(token_request("/auth/refresh", body));
      const bool rejected = refused(outcome);
      Result<TokenResponse> reply = expect_token_response(std::move(outcome));
      if (!reply) {
        if (rejected) {
          ctx.forget_refused(app, refresh_token);
          return Err{std::string(kSessionExpired)};
        }
        last_failure = reply.take_error();
        continue;
      }
      expires_in = reply->expires_in;
      pair.emplace(TokenStorage{reply->access_token, reply->refresh_token,
                                expiry(ctx.now_unix(), expires_in), {}});
      commit = ctx.accept_pair(app, generation, refresh_token, *pair, save_error);
    }
    switch (commit) {
      case TokenContext::Commit::Saved:
        log::info(kTokensTarget, "✅ Tokens refreshed, expires in {} seconds", expires_in);
        return std::move(*pair);
      case TokenContext::Commit::Superseded:
        // A sign-in or sign-out came first; what it left is the answer.
        return ctx.superseded_answer(app);
      case TokenContext::Commit::Failed:
        last_failure = std::move(save_error);
        break;
    }
  }
  return Err{std::move(last_failure)};
}

}  // namespace

std::optional<TokenResponse> parse_token_response(std::string_view body) {
  Result<json::Value> parsed = json::parse(body);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  auto reply = json::read<TokenResponse>(*parsed, json::Keys::unique);
  if (!reply) return std::nullopt;
  return std::move(reply).value();
}

http::Outcome send_request(const http::Request& request) {
  std::optional<http::Outcome> outcome;
  block_in_place([&] { outcome.emplace(http::Client().send(request)); });
  return std::move(*outcome);
}

http::Request token_request(std::string_view path, std::string body) {
  http::Request r;
  r.method = "POST";
  r.url = shell::api_base() + std::string(path);
  r.headers.emplace_back("Content-Type", "application/json");
  r.body = std::move(body);
  r.connect_timeout = kConnectLimit;
  r.total_timeout = kRequestLimit;
  return r;
}

Result<TokenStorage> refresh_stored_tokens(shell::App& app, const std::string& refresh_token) {
  TokenContext& ctx = token_context(app);
  return ctx.shared_refresh(app, refresh_token, [&](const std::string& token, std::uint64_t generation) {
    return run_refresh(app, ctx, token, generation);
  });
}

Result<TokenStorage> obtain_tokens(shell::App& app, const std::string& user_id) {
  TokenContext& ctx = token_context(app);
  const auth::DeviceSources sources = ctx.device_sources();
  const std::string device_id = auth::get_device_id(sources);
  const std::optional<std::string> host =
      sources.host_name ? sources.host_name() : auth::system_host_name();
  log::info(kTokensTarget, "🔐 Obtaining tokens for user {} on device {}", user_id,
            device_id.substr(0, 8));
  const std::string body = json::write_compact(json::Value::object(
      {{"user_id", user_id}, {"device_id", device_id}, {"device_name", json::Value(host)}}));
  http::Request request = token_request("/auth/token", body);
  // The service grants a pair only to the holder of one of that user's sessions.
  if (const std::optional<TokenStorage> held = load_tokens(app); held && !held->access_token.empty())
    request.headers.emplace_back("Authorization", "Bearer " + held->access_token);
  Result<TokenResponse> reply = expect_token_response(send_request(request));
  if (!reply) return Err{reply.take_error()};
  TokenStorage record{reply->access_token, reply->refresh_token,
                      expiry(ctx.now_unix(), reply->expires_in), user_id};
  if (Status st = ctx.store_new_session(app, record); !st) return Err{st.take_error()};
  log::info(kTokensTarget, "✅ Tokens obtained, expires in {} seconds", reply->expires_in);
  return record;
}

Result<std::string> load_valid_access_token(shell::App& app) {
  TokenContext& ctx = token_context(app);
  const std::optional<TokenStorage> stored = load_tokens(app);
  if (!stored) return Err{std::string(kNoTokens)};
  if (is_token_valid(stored->expires_at, ctx.now_unix())) return stored->access_token;
  log::info(kTokensTarget, "🔄 Access token expired, refreshing...");
  Result<TokenStorage> refreshed = refresh_stored_tokens(app, stored->refresh_token);
  if (!refreshed) return Err{refreshed.take_error()};
  return std::move(refreshed->access_token);
}

std::optional<std::string> read_sync_access_token(shell::App& app) {
  TokenContext& ctx = token_context(app);
  const std::optional<TokenStorage> stored = load_tokens(app);
  if (!stored) return std::nullopt;
  if (is_token_valid(stored->expires_at, ctx.now_unix())) return stored->access_token;
  log::info(kTokensTarget, "⚠️ [Sync] Access token expired");
  Result<std::string> renewed = load_valid_access_token(app);
  if (!renewed) return std::nullopt;
  return std::move(*renewed);
}

}  // namespace vx::tokens
