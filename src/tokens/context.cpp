#include "tokens/context.hpp"

#include <cstdlib>
#include <exception>

#include "shell/app_config.hpp"
#include "tokens/session.hpp"

namespace vx::tokens {

namespace {

std::string_view without_trailing_slash(std::string_view url) {
  while (!url.empty() && url.back() == '/') url.remove_suffix(1);
  return url;
}

// "http://127.0.0.1", "http://localhost" or "http://[::1]", with an optional port.
bool is_loopback_origin(std::string_view url) {
  constexpr std::string_view kScheme = "http://";
  if (url.substr(0, kScheme.size()) != kScheme) return false;
  std::string_view rest = url.substr(kScheme.size());
  for (std::string_view host : {"127.0.0.1", "localhost", "[::1]"}) {
    if (rest.substr(0, host.size()) != host) continue;
    std::string_view port = rest.substr(host.size());
    if (port.empty()) return true;
    if (port.front() != ':' || port.size() < 2 || port.size() > 6) return false;
    port.remove_prefix(1);
    for (char c : port) {
      if (c < '0' || c > '9') return false;
    }
    return true;
  }
  return false;
}

}  // namespace

std::string choose_service_url(std::string_view built_in, const char* from_environment) {
  built_in = without_trailing_slash(built_in);
  if (from_environment != nullptr && is_loopback_origin(built_in)) {
    const std::string_view wanted = without_trailing_slash(from_environment);
    if (is_loopback_origin(wanted)) return std::string(wanted);
  }
  return std::string(built_in);
}

std::string service_base_url() {
  return choose_service_url(shell::app_config().service_url, std::getenv("VEXAMORA_SERVICE_URL"));
}

std::string api_base() { return service_base_url() + "/api/v1"; }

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

std::string TokenContext::device_id() { return auth::get_device_id(device_sources()); }

Result<TokenStorage> TokenContext::shared_refresh(const std::string& refresh_token,
                                                  const Refresh& run) {
  std::unique_lock lock(flight_mu_);
  if (flight_) {
    const std::shared_ptr<Flight> joined = flight_;
    block_in_place([&] { flight_done_.wait(lock, [&] { return joined->result.has_value(); }); });
    return *joined->result;
  }
  std::uint64_t generation = 0;
  {
    std::lock_guard file_lock(file_mu_);
    // The caller read the record before an earlier refresh traded this token: sending it
    // again would be refused and sign the user out.
    if (traded_ && traded_->refresh_token == refresh_token && traded_->generation == generation_) {
      return traded_->record;
    }
    generation = generation_;
  }
  auto flight = std::make_shared<Flight>();
  flight->refresh_token = refresh_token;
  flight_ = flight;
  lock.unlock();

  std::optional<Result<TokenStorage>> result;
  try {
    result.emplace(run(generation));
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
  ++generation_;
  traded_.reset();
  return save_tokens(app, record);
}

void TokenContext::end_session() {
  std::lock_guard lock(file_mu_);
  ++generation_;
  traded_.reset();
}

Status TokenContext::clear_stored(shell::App& app) {
  std::lock_guard lock(file_mu_);
  return clear_tokens(app);
}

TokenContext::Commit TokenContext::commit_refresh(shell::App& app, std::uint64_t generation,
                                                  const std::string& traded_token,
                                                  TokenStorage& record, std::string& save_error) {
  std::lock_guard lock(file_mu_);
  if (generation != generation_) return Commit::Superseded;
  if (auto stored = load_tokens(app)) {
    record.user_id = stored->user_id;
  } else {
    record.user_id = read_stored_user_id(app).value_or("");
  }
  if (Status st = save_tokens(app, record); !st) {
    save_error = st.take_error();
    return Commit::Failed;
  }
  traded_ = Traded{traded_token, generation, record};
  return Commit::Saved;
}

void TokenContext::forget_refused(shell::App& app, const std::string& refresh_token) {
  std::lock_guard lock(file_mu_);
  auto stored = load_tokens(app);
  if (stored && stored->refresh_token == refresh_token) static_cast<void>(clear_tokens(app));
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
