#pragma once
// The native side's token conversation with the service: refreshing the stored pair (one
// retry after 2 s; a refused refresh ends the sign-in), obtaining a pair for a user on this
// device, and the valid-token routine through which every native caller gets its bearer token.
// Only the token request carries an Authorization header: the access token held, if any.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "shell/app.hpp"
#include "support/http.hpp"
#include "support/json.hpp"
#include "support/result.hpp"
#include "tokens/storage.hpp"

namespace vx::tokens {

inline constexpr std::string_view kNoTokens = "No tokens stored. Please log in.";
inline constexpr std::string_view kSessionExpired = "Session expired. Please log in again.";

// A hung service must not hold screenshots or sign-out: token, refresh and sign-out requests
// give up after these.
inline constexpr std::chrono::seconds kConnectLimit{10};
inline constexpr std::chrono::seconds kRequestLimit{30};
inline constexpr std::chrono::seconds kRetryPause{2};

// The service's reply to the token and refresh requests.
struct TokenResponse {
  std::string access_token;
  std::string refresh_token;
  std::string token_type;
  std::uint64_t expires_in = 0;
};

// One JSON object with each of the four keys exactly once (others ignored), nothing else.
std::optional<TokenResponse> parse_token_response(std::string_view body);

// Sends one request, leaving the worker slot to other tasks while it waits on the network.
http::Outcome send_request(const http::Request& request);

// A POST of compact JSON to the API base + `path`, with the time limits above.
http::Request token_request(std::string_view path, std::string body);

// Trades `refresh_token` for a new pair and stores it (user id carried over from the stored
// record, else session.id, else empty). Overlapping calls share one request; a token this
// session already traded is answered with the session's newest pair and never sent again.
// A failed save is retried without a second request.
// Errors: kSessionExpired after a 401 (the record is deleted if it still holds the session's
// tokens), the request conventions' texts, a save's text, or kNoTokens once a sign-out began.
Result<TokenStorage> refresh_stored_tokens(shell::App& app, const std::string& refresh_token);

// Asks the service for a pair for `user_id` on this device and stores it as a new session.
// Sends the held access token as its bearer (none when none is held); a 401 deletes nothing.
Result<TokenStorage> obtain_tokens(shell::App& app, const std::string& user_id);

// The stored access token while now < expires_at - 60, else the token of a fresh refresh.
// Errors: kNoTokens without a record, else the refresh's text.
Result<std::string> load_valid_access_token(shell::App& app);

// The upload worker's bearer token for one batch: the stored access token while valid; an
// expired one logs "⚠️ [Sync] Access token expired" and is renewed as load_valid_access_token
// does. Nothing when no record is stored or no renewal can be had: the batch goes without.
std::optional<std::string> read_sync_access_token(shell::App& app);

}  // namespace vx::tokens

template <>
struct vx::json::Record<vx::tokens::TokenResponse> {
  static constexpr const char* name = "TokenResponse";
  static constexpr auto fields =
      std::make_tuple(field("access_token", &vx::tokens::TokenResponse::access_token),
                      field("refresh_token", &vx::tokens::TokenResponse::refresh_token),
                      field("token_type", &vx::tokens::TokenResponse::token_type),
                      field("expires_in", &vx::tokens::TokenResponse::expires_in));
};
