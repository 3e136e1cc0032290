/*
 * Keeps one application's sign-in session consistent while threads refresh, sign in and sign out.
 * shared_refresh runs one token trade at a time, with no lock held, and gives its result to
 * callers who arrive meanwhile. accept_pair and save_held compare the generation the trade began
 * with, so a trade that outlived a sign-in or sign-out stores nothing. held_ keeps the newest
 * traded pair even when saving it fails, and spent_ remembers recently traded tokens so that a
 * late caller does not send one again.
 */
#include "tokens/context.hpp"

#include <algorithm>
#include <exception>

#include "tokens/requests.hpp"
#include "tokens/session.hpp"

namespace vx::tokens {

// ---- TokenContext ----------------------------------------------------------------------------

void TokenContext::use_runtime(Runtime* runtime) { runtime_.store(runtime); }

Clock& TokenContext::clock() {
  Runtime* runtime = runtime_.load();
  return runtime ? runtime->clock() : system_clock();
}

std::uint64_t TokenContext::now_unix() { return current_unix_seconds(clock()); }

void TokenContext::pause(Clock::duration d) {
  if (Runtime* runtime = runtime_.load()) {
    runtime->sleep(d);
  } else {
    block_in_place([&] { system_clock().sleep_for(d); });
  }
}

void TokenContext::use_device_sources(auth::DeviceSources sources) {
  std::lock_guard lock(sources_mu_);
  sources_ = std::move(sources);
}

auth::DeviceSources TokenContext::device_sources() {
  std::lock_guard lock(sources_mu_);
  return sources_;
}

// Works on a copy of the sources, outside sources_mu_.
std::string TokenContext::device_id() { return auth::get_device_id(device_sources()); }

// ---- the session's rules ---------------------------------------------------------------------
// Every rule below runs under file_mu_; shared_refresh takes flight_mu_ first.

bool TokenContext::is_spent(const std::string& refresh_token) const {
  return std::find(spent_.begin(), spent_.end(), refresh_token) != spent_.end();
}

void TokenContext::forget_session() {
  // A trade still running carries the old number, so its later accept_pair or save_held answers
  // Superseded.
  ++generation_;
  spent_.clear();
  held_.reset();
}

Result<TokenStorage> TokenContext::shared_refresh(shell::App& app, const std::string& refresh_token,
                                                  const Refresh& run) {
  std::unique_lock lock(flight_mu_);
  if (flight_) {
    // The caller's own token is not compared: it takes the running trade's outcome, errors
    // included. The copied pointer keeps that flight readable after flight_ is reset or replaced
    // by a newer one.
    const std::shared_ptr<Flight> joined = flight_;
    block_in_place([&] { flight_done_.wait(lock, [&] { return joined->result.has_value(); }); });
    return *joined->result;
  }
  std::string to_trade = refresh_token;
  std::uint64_t generation = 0;
  {
    std::lock_guard file_lock(file_mu_);
    // Signing out or signed out: nothing may bring the tokens back.
    if (signed_out_) return Err{std::string(kNoTokens)};
    // The caller read the record before an earlier refresh traded this token: sending it
    // again would be refused and sign the user out. The session's newest pair answers.
    if (is_spent(refresh_token) && held_) {
      // A pair whose save failed is written before it is used; otherwise the file could still hold
      // the spent token after a restart.
      if (!held_->saved) {
        if (Status st = save_tokens(app, held_->record); !st) return Err{st.take_error()};
        held_->saved = true;
      }
      // Say A was traded for B: a late caller with A gets B's record while that is valid, and once
      // it has expired B is traded instead of A.
      if (is_token_valid(held_->record.expires_at, now_unix())) return held_->record;
      to_trade = held_->record.refresh_token;
    }
    generation = generation_;
  }
  auto flight = std::make_shared<Flight>();
  flight->refresh_token = to_trade;
  // flight_mu_ has been held since flight_ was checked, so no second caller can start a trade
  // before this one is visible.
  flight_ = flight;
  lock.unlock();

  std::optional<Result<TokenStorage>> result;
  // Exceptions become error results: if one escaped, flight_ would stay set and later callers
  // would wait for a result that never comes.
  try {
    result.emplace(run(to_trade, generation));
  } catch (const std::exception& e) {
    result.emplace(Err{std::string(e.what())});
  } catch (...) {
    result.emplace(Err{std::string("token refresh failed")});
  }

  lock.lock();
  flight->result = *result;
  flight_.reset();
  lock.unlock();
  flight_done_.notify_all();
  return std::move(*result);
}

Status TokenContext::store_new_session(shell::App& app, const TokenStorage& record) {
  std::lock_guard lock(file_mu_);
  forget_session();
  signed_out_ = false;
  return save_tokens(app, record);
}

std::optional<TokenStorage> TokenContext::begin_sign_out(shell::App& app) {
  std::lock_guard lock(file_mu_);
  std::optional<TokenStorage> to_forget;
  // A held pair that could not be saved is newer than the file, and live at the service.
  if (held_ && !held_->saved) to_forget = held_->record;
  forget_session();
  signed_out_ = true;
  // The file is only read here, as the caller's copy of what to forget; clear_stored removes it.
  if (!to_forget) to_forget = load_tokens(app);
  return to_forget;
}

Status TokenContext::clear_stored(shell::App& app) {
  std::lock_guard lock(file_mu_);
  return clear_tokens(app);
}

TokenContext::Commit TokenContext::accept_pair(shell::App& app, std::uint64_t generation,
                                               const std::string& traded_token,
                                               TokenStorage& record, std::string& save_error) {
  std::lock_guard lock(file_mu_);
  if (generation != generation_ || signed_out_) return Commit::Superseded;
  if (auto stored = load_tokens(app)) {
    record.user_id = stored->user_id;
  } else {
    record.user_id = read_stored_user_id(app).value_or("");
  }
  // Spent from here on, whether or not the new pair reaches the disk.
  if (!is_spent(traded_token)) spent_.push_back(traded_token);
  while (spent_.size() > kRememberedTrades) spent_.pop_front();
  // Held before the save and marked unsaved, so that after a failed write save_held or a late
  // shared_refresh can still store this pair.
  held_ = Held{record, false};
  if (Status st = save_tokens(app, record); !st) {
    save_error = st.take_error();
    return Commit::Failed;
  }
  held_->saved = true;
  return Commit::Saved;
}

TokenContext::Commit TokenContext::save_held(shell::App& app, std::uint64_t generation,
                                             TokenStorage& record, std::string& save_error) {
  std::lock_guard lock(file_mu_);
  if (generation != generation_ || signed_out_ || !held_) return Commit::Superseded;
  // The caller's record is replaced by the held pair, and a save already done elsewhere counts as
  // success.
  record = held_->record;
  if (held_->saved) return Commit::Saved;
  if (Status st = save_tokens(app, record); !st) {
    save_error = st.take_error();
    return Commit::Failed;
  }
  held_->saved = true;
  return Commit::Saved;
}

Result<TokenStorage> TokenContext::superseded_answer(shell::App& app) {
  std::lock_guard lock(file_mu_);
  if (!signed_out_) {
    // held_ comes first because it may be newer than the file; after a new sign-in it is empty and
    // the file answers.
    if (held_) return held_->record;
    if (auto stored = load_tokens(app)) return std::move(*stored);
  }
  return Err{std::string(kNoTokens)};
}

void TokenContext::forget_refused(shell::App& app, const std::string& refresh_token) {
  std::lock_guard lock(file_mu_);
  auto stored = load_tokens(app);
  // The file goes only if it holds the refused token or one already traded, so the record of a
  // newer sign-in stays.
  if (stored && (stored->refresh_token == refresh_token || is_spent(stored->refresh_token))) {
    static_cast<void>(clear_tokens(app));
  }
  if (held_ && held_->record.refresh_token == refresh_token) {
    spent_.clear();
    held_.reset();
  }
}

// ---- per application ---------------------------------------------------------------------------

TokenContext& token_context(shell::App& app) {
  if (auto existing = app.state<TokenContext>()) return *existing;
  // Two first callers may race here: manage() keeps the first, and both read that one back.
  app.manage(std::make_shared<TokenContext>());
  return *app.state<TokenContext>();
}

void use_runtime(shell::App& app, Runtime& runtime) { token_context(app).use_runtime(&runtime); }

}  // namespace vx::tokens
