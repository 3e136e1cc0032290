#pragma once
// What the token operations share within one running application: the clock and the pause
// between refresh attempts, and the bookkeeping that keeps overlapping refreshes, sign-ins and
// sign-outs from undoing each other. The rules all live in context.cpp:
//  - one refresh in flight at a time; callers that arrive meanwhile share its result;
//  - a refresh token is spent once the service traded it: the session remembers its last
//    trades, and a caller holding one of them gets the current pair (refreshed with the
//    current token when that pair has expired), so no traded token is ever sent again;
//  - a pair whose save failed is held in memory and its save retried, never its request;
//  - a session generation, bumped by every sign-in and sign-out, so that a refresh that
//    finishes late never rewrites the record of another session;
//  - from the start of a sign-out until the next sign-in no refresh starts or stores;
//  - a refused refresh deletes the record only while it holds that session's tokens.
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "auth/device_id.hpp"
#include "shell/app.hpp"
#include "support/clock.hpp"
#include "support/result.hpp"
#include "support/runtime.hpp"
#include "tokens/storage.hpp"

namespace vx::tokens {

class TokenContext {
 public:
  // The runtime's clock and timers; until one is given, the system clock and a plain sleep.
  void use_runtime(Runtime* runtime);
  Clock& clock();
  std::uint64_t now_unix();
  // The pause before a second refresh attempt; releases the worker slot meanwhile.
  void pause(Clock::duration d);

  // Where the device identifier and the device name come from (tests substitute them).
  void use_device_sources(auth::DeviceSources sources);
  auth::DeviceSources device_sources();
  std::string device_id();

  // Refresh coordination. `run` trades `refresh_token` under the given session generation;
  // it runs at most once for overlapping callers, and not at all when the answer is known.
  using Refresh =
      std::function<Result<TokenStorage>(const std::string& refresh_token, std::uint64_t generation)>;
  Result<TokenStorage> shared_refresh(shell::App& app, const std::string& refresh_token,
                                      const Refresh& run);

  // Stores the record of a new session (sign-in, obtained tokens): later saves of an older
  // session's refresh are dropped.
  Status store_new_session(shell::App& app, const TokenStorage& record);
  // The sign-out's first step, before its request to the service: ends the session, so no
  // refresh under way stores its pair and none starts until the next sign-in. Answers the
  // record whose refresh token the service should forget (a held pair before the file's).
  std::optional<TokenStorage> begin_sign_out(shell::App& app);
  // Deletes tokens.json in step with the session bookkeeping.
  Status clear_stored(shell::App& app);

  enum class Commit { Saved, Failed, Superseded };
  // Takes the pair the service gave for `traded_token` (which is spent from now on) and saves
  // it, unless the session changed since `generation`. The record's user id comes from the
  // stored record, else from session.id, else empty. On a failed save the pair stays held
  // and `save_error` takes the save's text.
  Commit accept_pair(shell::App& app, std::uint64_t generation, const std::string& traded_token,
                     TokenStorage& record, std::string& save_error);
  // Saves the held pair again after a failed save.
  Commit save_held(shell::App& app, std::uint64_t generation, TokenStorage& record,
                   std::string& save_error);
  // What a refresh that lost to a sign-in or sign-out answers: the new session's record, or
  // "No tokens stored" after a sign-out.
  Result<TokenStorage> superseded_answer(shell::App& app);
  // After the service refused `refresh_token`: deletes tokens.json only while it still holds
  // that token or one the session already spent.
  void forget_refused(shell::App& app, const std::string& refresh_token);

  // How many spent refresh tokens a session remembers.
  static constexpr std::size_t kRememberedTrades = 8;

 private:
  struct Flight {
    std::string refresh_token;
    std::optional<Result<TokenStorage>> result;
  };
  // The newest pair of the session, and whether tokens.json holds it.
  struct Held {
    TokenStorage record;
    bool saved = false;
  };

  bool is_spent(const std::string& refresh_token) const;
  void forget_session();

  std::atomic<Runtime*> runtime_{nullptr};

  std::mutex sources_mu_;
  auth::DeviceSources sources_;

  // Guards the session state below and every write or delete of tokens.json made here.
  std::mutex file_mu_;
  std::uint64_t generation_ = 0;
  bool signed_out_ = false;
  std::deque<std::string> spent_;  // oldest first
  std::optional<Held> held_;

  std::mutex flight_mu_;
  std::condition_variable flight_done_;
  std::shared_ptr<Flight> flight_;
};

// The application's context, created on first use.
TokenContext& token_context(shell::App& app);

// Lets token work wait on the program's runtime (its clock and timers). Called at start-up;
// tests pass a runtime on a manual clock.
void use_runtime(shell::App& app, Runtime& runtime);

}  // namespace vx::tokens
