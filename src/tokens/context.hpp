#pragma once
// What the token operations share within one running application: the service address, the
// clock and the pause between refresh attempts, and the bookkeeping that keeps overlapping
// refreshes, sign-ins and sign-outs from undoing each other:
//  - one refresh in flight at a time; callers that arrive meanwhile share its result, and a
//    caller holding a refresh token that was already traded gets that trade's result;
//  - a session generation, bumped by every sign-in and sign-out, so that a refresh that
//    finishes late never rewrites the record of another session (or a deleted one);
//  - a refused refresh deletes the record only while it still holds the refused token.
#include <atomic>
#include <condition_variable>
#include <cstdint>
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

// The service origin (no trailing slash) and its API base, origin + "/api/v1". The origin is
// the build-time setting; a build whose setting is a loopback address also accepts a loopback
// origin from VEXAMORA_SERVICE_URL, so each test can run its own server.
std::string service_base_url();
std::string api_base();
// The override rule on its own: the origin to use, given the built-in one and the variable.
std::string choose_service_url(std::string_view built_in, const char* from_environment);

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

  // Refresh coordination. `run` performs the refresh with `refresh_token` under the given
  // session generation; it runs at most once for overlapping callers.
  using Refresh = std::function<Result<TokenStorage>(std::uint64_t generation)>;
  Result<TokenStorage> shared_refresh(const std::string& refresh_token, const Refresh& run);

  // Stores the record of a new session (sign-in, obtained tokens): later saves of an older
  // session's refresh are dropped.
  Status store_new_session(shell::App& app, const TokenStorage& record);
  // Marks the end of the session before the sign-out deletes anything.
  void end_session();
  // Deletes tokens.json in step with the session bookkeeping.
  Status clear_stored(shell::App& app);

  enum class Commit { Saved, Failed, Superseded };
  // Saves a refreshed record unless the session changed since `generation`; `save_error`
  // takes the save's text on failure. The record's user id comes from the stored record, else
  // from session.id, else empty.
  Commit commit_refresh(shell::App& app, std::uint64_t generation, const std::string& traded_token,
                        TokenStorage& record, std::string& save_error);
  // After the service refused `refresh_token`: deletes tokens.json only while it still holds it.
  void forget_refused(shell::App& app, const std::string& refresh_token);

 private:
  struct Flight {
    std::string refresh_token;
    std::optional<Result<TokenStorage>> result;
  };
  struct Traded {
    std::string refresh_token;
    std::uint64_t generation;
    TokenStorage record;
  };

  std::atomic<Runtime*> runtime_{nullptr};

  std::mutex sources_mu_;
  auth::DeviceSources sources_;

  // Guards the generation, the last trade and every write or delete of tokens.json made here.
  std::mutex file_mu_;
  std::uint64_t generation_ = 0;
  std::optional<Traded> traded_;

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
