/*
 * Turns messages, exceptions and log records into JSON reports and posts them over HTTP from one
 * background thread. The capturing thread builds and serialises a report itself and puts it on a
 * bounded queue; run_sender takes it off, wraps it in an envelope and hands it to send. Two
 * mutexes split a client's state: scope_mu_ guards the user id and breadcrumbs, queue_mu_ the
 * queue and its flags, and no method holds both at once. The terminate handler and
 * report_exception reach a client only through the global hub, so they report nothing until bind
 * has supplied one.
 */
#include "support/error_reporting.hpp"

#include <curl/curl.h>
#include <cxxabi.h>
#include <sys/utsname.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <random>
#include <typeinfo>
#include <utility>
#include <vector>

namespace vx::reporting {

namespace {

using namespace std::chrono_literals;

constexpr std::string_view kDsnFailure = "invalid value for DSN";
constexpr std::string_view kClientName = "vexamora-native";
// Loopback ingest (the local stand-in, tests) is never reached through a proxy.
constexpr const char* kNoProxy = "localhost,127.0.0.0/8,::1";
constexpr std::size_t kMaxLogsPerEnvelope = 100;
constexpr auto kConnectTimeout = 10s;
constexpr auto kTransferTimeout = 30s;
// Also sets how long a second terminating thread waits in on_terminate: this plus one second.
constexpr auto kPanicFlushTimeout = 2s;

// ---- small text helpers ----

bool is_digit(char c) { return c >= '0' && c <= '9'; }
// Plain ASCII ranges rather than std::isalnum, so the locale has no say and a negative char is
// harmless.
bool is_alnum(char c) { return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
// The dot is let through as well, for IPv6 addresses that end in dotted IPv4 form.
bool is_hex_or_colon(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == ':' || c == '.';
}
bool is_host_char(char c) { return is_alnum(c) || c == '-' || c == '.' || c == '_'; }

// Unlike std::all_of, this is false for empty text. Dsn::parse relies on that to refuse an empty
// key, host or project id.
template <class Pred>
bool all_of(std::string_view text, Pred pred) {
  return !text.empty() && std::all_of(text.begin(), text.end(), pred);
}

// The five-character limit is checked first so that std::stoi cannot overflow. "00080" gives 80;
// "0", "65536" and "+80" give nullopt.
std::optional<std::uint16_t> parse_port(std::string_view text) {
  if (text.size() > 5 || !all_of(text, is_digit)) return std::nullopt;
  const int port = std::stoi(std::string(text));
  if (port < 1 || port > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(port);
}

// ---- identifiers and time ----

std::mutex g_random_mu;

// One engine for the process, seeded on first use. The engine itself is not thread-safe, so
// callers hold g_random_mu while they draw from it.
std::mt19937_64& random_engine() {
  static std::mt19937_64 engine = [] {
    std::random_device device;
    std::seed_seq seed{device(), device(), device(), device()};
    return std::mt19937_64(seed);
  }();
  return engine;
}

// Two 64-bit draws, each zero-padded to 16 hex digits, make 32 characters; the buffer's 33rd byte
// is for the terminator. Serves for both event ids and the trace id.
std::string random_hex32() {
  std::lock_guard lock(g_random_mu);
  char out[33];
  std::snprintf(out, sizeof out, "%016llx%016llx",
                static_cast<unsigned long long>(random_engine()()),
                static_cast<unsigned long long>(random_engine()()));
  return out;
}

double random_unit() {
  std::lock_guard lock(g_random_mu);
  return std::uniform_real_distribution<double>(0.0, 1.0)(random_engine());
}

// Goes through whole microseconds, so 1,500,000 us becomes 1.5 and anything finer is cut off.
double unix_seconds_f(std::chrono::system_clock::time_point t) {
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch());
  return static_cast<double>(us.count()) / 1e6;
}

// Splits the time into whole seconds for the calendar fields and a remainder for the fraction:
// 1704067200123 ms gives "2024-01-01T00:00:00.123Z". gmtime_r fills a local tm, so threads do not
// share a result buffer.
std::string rfc3339(std::chrono::system_clock::time_point t) {
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  const std::time_t secs = static_cast<std::time_t>(ms / 1000);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char out[80];
  std::snprintf(out, sizeof out, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                static_cast<int>(ms % 1000));
  return out;
}

// ---- event pieces ----

// What every event says about where it came from: the kernel, the machine, the language.
// Only uname's fields: nothing from the environment, which can hold tokens.
const json::Value& contexts() {
  // Built once, on first use, and shared by later events. If uname fails, the name falls back to
  // "Linux" and the other fields from it are empty.
  static const json::Value value = [] {
    utsname u{};
    const bool known = uname(&u) == 0;
    return json::Value::object({
        {"os", json::Value::object({{"type", "os"},
                                    {"name", known ? u.sysname : "Linux"},
                                    {"kernel_version", known ? u.release : ""}})},
        {"device", json::Value::object({{"type", "device"}, {"arch", known ? u.machine : ""}})},
        {"runtime", json::Value::object({{"type", "runtime"},
                                         {"name", "C++"},
                                         {"version", std::to_string(__cplusplus)}})},
    });
  }();
  return value;
}

json::Value sdk_info() {
  return json::Value::object({{"name", kClientName}, {"version", kVersion}});
}

// __cxa_demangle returns malloc'ed memory, so the text is copied into `out` before free. When
// demangling fails, the raw name is used instead.
std::string demangle(const char* name) {
  int status = 0;
  char* readable = abi::__cxa_demangle(name, nullptr, nullptr, &status);
  std::string out = status == 0 && readable ? readable : name;
  std::free(readable);
  return out;
}

struct ExceptionText {
  std::string type;
  std::string value;
};

// Rethrows the exception to find its type, since an exception_ptr cannot be inspected directly.
// Both texts are copied into strings, so the result does not depend on the exception object
// staying alive.
ExceptionText describe(const std::exception_ptr& error) {
  if (!error) return {"unknown", ""};
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    // typeid on the reference gives the dynamic type, so a std::out_of_range is reported under
    // that name and not as std::exception.
    return {demangle(typeid(e).name()), e.what()};
  } catch (const std::string& s) {
    return {"std::string", s};
  } catch (const char* s) {
    return {"const char*", s ? s : ""};
  } catch (...) {
    // There is no object to ask here, so the type comes from the C++ ABI. An int thrown by value
    // is reported as type "int" with an empty value.
    const std::type_info* type = abi::__cxa_current_exception_type();
    return {type ? demangle(type->name()) : "unknown", ""};
  }
}

// Log items spell this level "warn", while events use level_name, which says "warning"; the two
// tables are not interchangeable.
std::string_view log_level_name(log::Level level) {
  switch (level) {
    case log::Level::Error: return "error";
    case log::Level::Warn: return "warn";
    case log::Level::Info: return "info";
    case log::Level::Debug: return "debug";
    case log::Level::Trace: return "trace";
  }
  return "info";
}

json::Value string_attribute(std::string_view value) {
  return json::Value::object({{"value", value}, {"type", "string"}});
}

// ---- envelopes ----

std::string envelope(const json::Value& header, const json::Value& item_header,
                     std::string_view payload) {
  // Three lines: envelope header, item header, payload. The "length" that run_sender puts in the
  // item header counts the payload bytes alone, without the newline added after them.
  std::string out = json::write_compact(header);
  out += '\n';
  out += json::write_compact(item_header);
  out += '\n';
  out += payload;
  out += '\n';
  return out;
}

// ---- transport ----

std::once_flag g_curl_once;

// Claims the whole chunk as consumed; a smaller count would make libcurl abort the transfer.
// Without a write callback libcurl would print the response body to stdout.
size_t discard_body(char*, size_t size, size_t count, void*) { return size * count; }

// `cancel` is the client's cancel_ flag, passed through CURLOPT_XFERINFODATA. A nonzero answer
// makes libcurl abort the transfer, which is how close() cuts one short.
int on_progress(void* cancel, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<const std::atomic<bool>*>(cancel)->load() ? 1 : 0;
}

// ---- the hub and the panic hook ----

std::mutex g_hub_mu;
std::shared_ptr<Client> g_hub;  // guarded by g_hub_mu

// Null until install_panic_hook has stored the earlier handler; on_terminate then goes straight to
// std::abort.
std::atomic<std::terminate_handler> g_previous_terminate{nullptr};
std::once_flag g_hook_once;
// Held by the first thread that reports a termination, for good: a second thread that
// terminates meanwhile waits for that report instead of ending the process under it.
std::timed_mutex g_terminate_mu;
// Set on a thread's first entry to on_terminate. If reporting itself terminates on that thread,
// the second entry skips reporting and does not try to lock a mutex the thread already owns.
thread_local bool t_terminating = false;

[[noreturn]] void on_terminate() noexcept {
  if (!t_terminating) {
    t_terminating = true;
    // Waits up to 3 s, one more than the flush may take, so a report under way on another thread
    // has time to finish. The mutex is not unlocked on any path; a thread that times out goes on
    // to the previous handler without reporting.
    if (g_terminate_mu.try_lock_for(kPanicFlushTimeout + 1s)) {
      try {
        if (const auto client = current()) {
          // Null when std::terminate was called with no exception active, for instance by
          // destroying a joinable std::thread. Then the plain message is sent instead.
          const std::exception_ptr error = std::current_exception();
          if (error) {
            client->capture_exception(error, {}, Level::Fatal, false);
          } else {
            client->capture_message("terminate called", Level::Fatal);
          }
          // The report has only been queued so far; without this wait the process would end before
          // the sender thread could post it.
          client->flush(std::chrono::duration_cast<std::chrono::milliseconds>(kPanicFlushTimeout));
        }
      } catch (...) {
        // Reporting must not stand between the program and its end.
      }
    }
  }
  // A terminate handler is not supposed to return, but if the previous one does, abort still ends
  // the process.
  if (const std::terminate_handler previous = g_previous_terminate.load()) previous();
  std::abort();
}

}  // namespace

// ---- names and settings ----

const std::string& RELEASE_NAME() {
  static const std::string name = std::string(kProductName) + "@" + std::string(kVersion);
  return name;
}

Result<Dsn> Dsn::parse(std::string_view text) {
  // Every failure gives this same text, so the caller does not learn which part was wrong.
  const Err failure{std::string(kDsnFailure)};
  // The path prefix gets no character check of its own further down, so this is what keeps blanks,
  // line breaks, queries and fragments out of envelope_url().
  if (text.find_first_of(" \t\r\n?#") != std::string_view::npos) return failure;

  Dsn dsn;
  const std::size_t scheme_end = text.find("://");
  if (scheme_end == std::string_view::npos) return failure;
  dsn.scheme = std::string(text.substr(0, scheme_end));
  if (dsn.scheme != "http" && dsn.scheme != "https") return failure;

  std::string_view rest = text.substr(scheme_end + 3);
  const std::size_t slash = rest.find('/');
  if (slash == std::string_view::npos) return failure;  // no project id
  const std::string_view authority = rest.substr(0, slash);
  std::string_view path = rest.substr(slash);

  // The last '@' divides user info from host, so a legacy secret may contain one: in "a:b@c@host"
  // the key is "a" and the host is "host".
  const std::size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return failure;  // no public key
  const std::string_view user_info = authority.substr(0, at);
  // Without a ':' find answers npos and substr takes the whole user info; with one, the secret
  // after it is ignored.
  const std::string_view key = user_info.substr(0, user_info.find(':'));
  if (!all_of(key, is_alnum)) return failure;
  dsn.public_key = std::string(key);

  std::string_view host_port = authority.substr(at + 1);
  std::string_view port_text;
  // A bracketed address is handled apart because its own colons would be taken for the port
  // separator. For "[::1]:9000", close is 4, the text checked is "::1", the host stored is "[::1]"
  // and the port text is "9000".
  if (host_port.starts_with('[')) {
    const std::size_t close = host_port.find(']');
    if (close == std::string_view::npos) return failure;
    if (!all_of(host_port.substr(1, close - 1), is_hex_or_colon)) return failure;
    dsn.host = std::string(host_port.substr(0, close + 1));
    host_port.remove_prefix(close + 1);
    if (!host_port.empty()) {
      if (host_port.front() != ':') return failure;
      port_text = host_port.substr(1);
      // A bare trailing colon must be refused here, because further down an empty port_text means
      // that no port was given.
      if (port_text.empty()) return failure;
    }
  } else {
    const std::size_t colon = host_port.find(':');
    const std::string_view host = host_port.substr(0, colon);
    if (!all_of(host, is_host_char)) return failure;
    dsn.host = std::string(host);
    if (colon != std::string_view::npos) {
      port_text = host_port.substr(colon + 1);
      if (port_text.empty()) return failure;
    }
  }
  if (!port_text.empty()) {
    dsn.port = parse_port(port_text);
    if (!dsn.port) return failure;
  }

  // The size check leaves a lone "/" in place, so the rfind below still finds a slash; the project
  // id is then empty and refused.
  if (path.size() > 1 && path.ends_with('/')) path.remove_suffix(1);  // ".../42/" as ".../42"
  // "/pre/42" splits at index 4 into path "/pre" and project "42"; "/42" splits at 0 and leaves
  // the path empty.
  const std::size_t last = path.rfind('/');
  const std::string_view project = path.substr(last + 1);
  if (!all_of(project, is_digit)) return failure;
  dsn.project_id = std::string(project);
  dsn.path = std::string(path.substr(0, last));
  // Catches doubled slashes: "/pre//42" would leave the path "/pre/". The stored path can
  // therefore be joined to "/api/" as it is.
  if (dsn.path.ends_with('/') || dsn.path.find("//") != std::string::npos) return failure;
  return dsn;
}

// Relies on what parse ensures about the path: prefix "/pre" with project 42 ends in
// "/pre/api/42/envelope/". Without a port the scheme's default applies.
std::string Dsn::envelope_url() const {
  std::string url = scheme + "://" + host;
  if (port) url += ":" + std::to_string(*port);
  return url + path + "/api/" + project_id + "/envelope/";
}

std::string Dsn::auth_header() const {
  return "Sentry sentry_version=7, sentry_key=" + public_key + ", sentry_client=" +
         std::string(kClientName) + "/" + std::string(kVersion);
}

// getenv needs a terminated string, which a string_view does not promise, hence the copy. A
// variable set to nothing comes back as an empty string, not nullopt; proxies_from_env skips such
// values.
std::optional<std::string> process_env(std::string_view name) {
  const char* value = std::getenv(std::string(name).c_str());
  if (!value) return std::nullopt;
  return std::string(value);
}

Proxies proxies_from_env(const EnvLookup& env) {
  const auto first_set = [&](std::initializer_list<std::string_view> names) {
    for (const std::string_view name : names) {
      if (auto value = env(name); value && !value->empty()) return value;
    }
    return std::optional<std::string>();
  };
  Proxies proxies;
  proxies.http = first_set({"HTTP_PROXY", "http_proxy"});
  proxies.https = first_set({"HTTPS_PROXY", "https_proxy"});
  // Since empty values are skipped, setting HTTPS_PROXY to nothing does not switch the proxy off
  // for HTTPS; it falls back to the HTTP one.
  if (!proxies.https) proxies.https = proxies.http;
  return proxies;
}

Options default_options(Dsn dsn, const EnvLookup& env) {
  Options options;
  options.dsn = std::move(dsn);
  options.release = RELEASE_NAME();
  options.environment = std::string(kEnvironment);
  Proxies proxies = proxies_from_env(env);
  options.http_proxy = std::move(proxies.http);
  options.https_proxy = std::move(proxies.https);
  return options;
}

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Debug: return "debug";
    case Level::Info: return "info";
    case Level::Warning: return "warning";
    case Level::Error: return "error";
    case Level::Fatal: return "fatal";
  }
  return "error";
}

// ---- the client ----

std::shared_ptr<Client> Client::start(Options options, std::shared_ptr<Clock> clock) {
  // The constructor is private, so std::make_shared could not reach it; hence the plain new.
  if (!clock) clock = shared_system_clock();
  return std::shared_ptr<Client>(new Client(std::move(options), std::move(clock)));
}

// Members are initialised in the order the class declares them, and the URL and auth header read
// options_, so options_ must stay declared before them. The thread starts last, once everything
// run_sender uses exists.
Client::Client(Options options, std::shared_ptr<Clock> clock)
    : options_(std::move(options)),
      clock_(std::move(clock)),
      envelope_url_(options_.dsn.envelope_url()),
      auth_header_(options_.dsn.auth_header()),
      trace_id_(random_hex32()) {
  // libcurl's global setup must come before the first easy handle, and once is enough for the
  // process however many clients are started.
  std::call_once(g_curl_once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  sender_ = std::thread([this] { run_sender(); });
}

// close() joins the sender, which uses this object through a raw `this`; destroying a joinable
// std::thread would also terminate the program.
Client::~Client() { close(); }

void Client::set_user(std::optional<std::string> id) {
  std::lock_guard lock(scope_mu_);
  user_id_ = std::move(id);
}

// The time is taken when the crumb is added, not when an event carries it. With a limit of 100,
// the 101st crumb pushes out the first.
void Client::add_breadcrumb(Breadcrumb crumb) {
  if (options_.max_breadcrumbs == 0) return;
  std::lock_guard lock(scope_mu_);
  breadcrumbs_.push_back(StampedCrumb{std::move(crumb), clock_->wall()});
  while (breadcrumbs_.size() > options_.max_breadcrumbs) breadcrumbs_.pop_front();
}

std::string Client::capture_message(std::string_view text, Level level) {
  return queue_event(json::Value::object({{"message", json::Value::object({{"formatted", text}})}}),
                     level);
}

// The exception goes into a one-element "values" list, and a non-empty `where` becomes a tag.
// `handled` is false when the exception escaped its thread or ended the program.
std::string Client::capture_exception(const std::exception_ptr& error, std::string_view where,
                                      Level level, bool handled) {
  const ExceptionText text = describe(error);
  json::Value exception = json::Value::object({
      {"type", text.type},
      {"value", text.value},
      {"mechanism", json::Value::object({{"type", "generic"}, {"handled", handled}})},
  });
  json::Value event = json::Value::object(
      {{"exception", json::Value::object({{"values", json::Value::array({exception})}})}});
  if (!where.empty()) event.set("tags", json::Value::object({{"where", where}}));
  return queue_event(std::move(event), level);
}

// `event` must be a JSON object, as both capture methods build it, because its members are moved
// out without a check. The checks for a closed client and for sampling come first, so a refused
// event costs no serialising.
std::string Client::queue_event(json::Value event, Level level) {
  {
    std::lock_guard lock(queue_mu_);
    // Only a shortcut: close() may still run after this lock is released, so enqueue checks
    // closed_ again.
    if (closed_) return {};
  }
  // The draw lies in [0, 1). A rate of 0.25 keeps draws below 0.25, a rate of 0 keeps none, and a
  // rate of 1 or more skips the draw.
  if (options_.sample_rate < 1.0 && random_unit() >= options_.sample_rate) return {};

  const std::string id = random_hex32();
  json::Value full = json::Value::object({
      {"event_id", id},
      {"timestamp", unix_seconds_f(clock_->wall())},
      {"platform", "native"},
      {"level", level_name(level)},
      {"release", options_.release},
      {"environment", options_.environment},
  });
  for (json::Member& member : *event.as_object()) full.set(member.key, std::move(member.value));
  {
    // One lock covers both reads, so the user id and the breadcrumbs in an event belong to the
    // same moment.
    std::lock_guard lock(scope_mu_);
    if (user_id_) full.set("user", json::Value::object({{"id", *user_id_}}));
    json::Value crumbs = json::Value::array();
    for (const StampedCrumb& c : breadcrumbs_) {
      json::Value item = json::Value::object({
          {"timestamp", unix_seconds_f(c.time)},
          {"type", c.crumb.type},
          {"level", level_name(c.crumb.level)},
          {"message", c.crumb.message},
      });
      if (!c.crumb.category.empty()) item.set("category", c.crumb.category);
      crumbs.push_back(std::move(item));
    }
    if (crumbs.size() > 0) full.set("breadcrumbs", json::Value::object({{"values", crumbs}}));
  }
  full.set("contexts", contexts());
  full.set("sdk", sdk_info());
  // Serialised before queueing, so later changes to the user or the breadcrumbs do not alter a
  // waiting event.
  enqueue(Pending{Pending::Kind::Event, id, json::write_compact(full)});
  return id;
}

// Turns the record into JSON text before returning, so nothing queued refers back to `record`.
// There is no sampling here, and a closed client is dealt with in enqueue.
void Client::write(const log::Record& record) {
  if (!options_.enable_logs) return;
  json::Value attributes = json::Value::object({
      {"sentry.release", string_attribute(options_.release)},
      {"sentry.environment", string_attribute(options_.environment)},
      {"sentry.sdk.name", string_attribute(kClientName)},
      {"sentry.sdk.version", string_attribute(kVersion)},
      {"log.target", string_attribute(record.target)},
  });
  {
    std::lock_guard lock(scope_mu_);
    if (user_id_) attributes.set("user.id", string_attribute(*user_id_));
  }
  const json::Value item = json::Value::object({
      {"timestamp", unix_seconds_f(record.time)},
      {"trace_id", trace_id_},
      {"level", log_level_name(record.level)},
      {"body", record.message},
      {"attributes", attributes},
  });
  enqueue(Pending{Pending::Kind::Log, {}, json::write_compact(item)});
}

void Client::enqueue(Pending item) {
  {
    std::lock_guard lock(queue_mu_);
    if (closed_) return;
    // Zero needs its own branch: size() >= 0 holds even for an empty queue, so the loop below
    // would pop from an empty deque.
    if (options_.queue_capacity == 0) {
      ++dropped_;
      return;
    }
    // Events and log records share this one limit. At a capacity of 100 with 100 waiting, the
    // front item goes, dropped_ rises by one and the new item takes the last place.
    while (queue_.size() >= options_.queue_capacity) {
      queue_.pop_front();
      ++dropped_;
    }
    queue_.push_back(std::move(item));
  }
  queue_cv_.notify_one();
}

bool Client::flush(std::chrono::milliseconds timeout) {
  std::unique_lock lock(queue_mu_);
  const Clock::time_point deadline = deadline_after(clock_->now(), timeout);
  // An empty queue is not enough, since the sender removes a batch before posting it; in_flight_
  // covers that gap. An early wake-up loops with the same deadline, so it does not lengthen the
  // wait.
  while (!queue_.empty() || in_flight_) {
    // The condition is looked at again after a timeout, so work that finishes right at the
    // deadline still counts as flushed.
    if (clock_->wait_until(lock, idle_cv_, deadline) == std::cv_status::timeout &&
        (!queue_.empty() || in_flight_)) {
      return false;
    }
  }
  return true;
}

bool Client::close() {
  // The flush must come before closed_ is set, because the sender exits as soon as it sees that
  // flag, even with reports waiting.
  const bool flushed = flush(options_.shutdown_timeout);
  // Lets one caller stop and join the thread; another calling at the same time blocks here until
  // that is done.
  std::call_once(stop_once_, [this] {
    {
      // Changed under the mutex the sender waits with, so it cannot miss the change between
      // testing its condition and going to sleep. Reports cleared here are not added to dropped_.
      std::lock_guard lock(queue_mu_);
      closed_ = true;
      queue_.clear();
    }
    // Set before the join, which could otherwise last as long as a stalled transfer may take, up
    // to 30 s.
    cancel_ = true;
    queue_cv_.notify_all();
    idle_cv_.notify_all();
    if (sender_.joinable()) sender_.join();
  });
  return flushed;
}

std::size_t Client::dropped() const {
  std::lock_guard lock(queue_mu_);
  return dropped_;
}

// Sender thread body: take a batch under the lock, build and post it without the lock, then
// announce that it is done. Posting unlocked lets other threads go on capturing during a slow
// transfer.
void Client::run_sender() {
  for (;;) {
    std::vector<Pending> batch;
    {
      std::unique_lock lock(queue_mu_);
      queue_cv_.wait(lock, [this] { return closed_ || !queue_.empty(); });
      if (closed_) return;
      batch.push_back(std::move(queue_.front()));
      queue_.pop_front();
      // Log records waiting side by side travel in one envelope.
      while (batch.front().kind == Pending::Kind::Log && !queue_.empty() &&
             queue_.front().kind == Pending::Kind::Log && batch.size() < kMaxLogsPerEnvelope) {
        // Only neighbours at the front are joined, which keeps the queue's order: Log, Log, Event,
        // Log goes out as an envelope of two logs, then the event, then one log.
        batch.push_back(std::move(queue_.front()));
        queue_.pop_front();
      }
      // Set under the same lock as the pops, so flush cannot see an empty queue while this batch
      // is still unsent.
      in_flight_ = true;
    }

    const std::string sent_at = rfc3339(clock_->wall());
    std::string body;
    if (batch.front().kind == Pending::Kind::Event) {
      const Pending& event = batch.front();
      body = envelope(json::Value::object({{"event_id", event.event_id}, {"sent_at", sent_at}}),
                      json::Value::object({{"type", "event"},
                                           {"length", event.payload.size()},
                                           {"content_type", "application/json"}}),
                      event.payload);
    } else {
      // The items are already JSON text, so they are joined with commas, as in {"items":[a,b]},
      // and not parsed again.
      std::string payload = "{\"items\":[";
      for (std::size_t i = 0; i < batch.size(); ++i) {
        if (i > 0) payload += ',';
        payload += batch[i].payload;
      }
      payload += "]}";
      body = envelope(json::Value::object({{"sent_at", sent_at}}),
                      json::Value::object({{"type", "log"},
                                           {"item_count", batch.size()},
                                           {"content_type", "application/vnd.sentry.items.log+json"},
                                           {"length", payload.size()}}),
                      payload);
    }
    send(body);

    {
      std::lock_guard lock(queue_mu_);
      // Cleared whether or not send succeeded: for flush, a failed report is finished too.
      in_flight_ = false;
    }
    idle_cv_.notify_all();
  }
}

// Runs on the sender thread with a fresh handle per envelope. libcurl does not copy the body, the
// header list or the error buffer, so they must stay alive until curl_easy_perform returns.
void Client::send(const std::string& body) {
  CURL* h = curl_easy_init();
  if (!h) return;
  curl_slist* headers = nullptr;
  const std::string auth = "X-Sentry-Auth: " + auth_header_;
  // "Expect:" with no value removes the header libcurl may add to larger posts, which would make
  // it pause for a 100 Continue answer.
  for (const std::string& line :
       {std::string("Content-Type: application/x-sentry-envelope"), auth, std::string("Expect:")}) {
    // On failure curl_slist_append returns null and leaves the old list intact; overwriting
    // `headers` with that null would leak the list.
    if (curl_slist* next = curl_slist_append(headers, line.c_str())) headers = next;
  }
  const std::optional<std::string>& proxy =
      options_.dsn.scheme == "https" ? options_.https_proxy : options_.http_proxy;
  // An explicit empty proxy keeps libcurl from reading proxy variables of its own choosing.
  const std::string proxy_text = proxy.value_or("");
  const std::string agent = std::string(kClientName) + "/" + std::string(kVersion);
  // Zeroed so that errors[0] shows afterwards whether libcurl wrote a message.
  char errors[CURL_ERROR_SIZE] = {};

  curl_easy_setopt(h, CURLOPT_URL, envelope_url_.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  // Redirects are not followed, so a 3xx answer counts as not accepted below.
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  // Keeps libcurl from using signals for timeouts, which do not mix with a program that has
  // several threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(h, CURLOPT_PROXY, proxy_text.c_str());
  curl_easy_setopt(h, CURLOPT_NOPROXY, kNoProxy);
  curl_easy_setopt(h, CURLOPT_USERAGENT, agent.c_str());
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
  // The explicit size keeps libcurl from measuring the body with strlen.
  curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>(std::chrono::milliseconds(kConnectTimeout).count()));
  // Limits the whole request, connecting included, so the 10 s for connecting are part of these 30
  // s.
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS,
                   static_cast<long>(std::chrono::milliseconds(kTransferTimeout).count()));
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, discard_body);
  // libcurl calls the progress function only when NOPROGRESS is 0; without this line cancel_ would
  // have no effect on a running transfer.
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &cancel_);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errors);

  const CURLcode rc = curl_easy_perform(h);
  // Stays 0 when no response arrived, which the diagnostic below prints as the status.
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(h);
  curl_slist_free_all(headers);

  // A refused report is not retried: the next one may fare better, and the queue stays short.
  if (options_.debug && (rc != CURLE_OK || status < 200 || status > 299)) {
    std::fprintf(stderr, "error reporting: envelope not accepted (%s, status %ld)\n",
                 rc != CURLE_OK ? (errors[0] ? errors : curl_easy_strerror(rc)) : "sent", status);
  }
}

// ---- the hub and the panic hook ----

void bind(std::shared_ptr<Client> client) {
  // Declared outside the locked block so that it is destroyed after the unlock. A client's close()
  // may wait for its flush and join its thread, and every current() call would be held up
  // meanwhile.
  std::shared_ptr<Client> old;
  {
    std::lock_guard lock(g_hub_mu);
    old = std::exchange(g_hub, std::move(client));
  }
  // `old` may be the last owner: let it close outside the lock.
}

// Hands out shared ownership, so the client stays alive for the caller even if bind replaces it
// straight afterwards.
std::shared_ptr<Client> current() {
  std::lock_guard lock(g_hub_mu);
  return g_hub;
}

void install_panic_hook() {
  // A second set_terminate would return on_terminate itself as the previous handler, and the
  // handler would then call itself without end.
  std::call_once(g_hook_once, [] { g_previous_terminate = std::set_terminate(on_terminate); });
}

// Marks the exception as unhandled but at Error level, since the program goes on; on_terminate
// uses Fatal.
std::string report_exception(std::exception_ptr error, std::string_view where) {
  const auto client = current();
  if (!client) return {};
  return client->capture_exception(error, where, Level::Error, false);
}

}  // namespace vx::reporting
