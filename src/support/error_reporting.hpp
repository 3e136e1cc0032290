#pragma once
// Our own error-reporting client: events, breadcrumbs and structured log records, sent as
// envelopes to the ingest endpoint named by a DSN, from one background sender thread.
//
// The client never logs through the log facade: it is the facade's sink, so a line written
// from here would come straight back to it.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "support/clock.hpp"
#include "support/json.hpp"
#include "support/log.hpp"
#include "support/result.hpp"

namespace vx::reporting {

inline constexpr std::string_view kProductName = "Vexamora";
inline constexpr std::string_view kVersion = "1.4.2";
// Marks reports of the native production build (the pages report under their own names).
inline constexpr std::string_view kEnvironment = "native-production-build";

// "Vexamora@1.4.2", formed once on first use.
const std::string& RELEASE_NAME();

// {scheme}://{public_key}[:secret]@{host}[:port][/path]/{project_id}
struct Dsn {
  std::string scheme;  // "http" or "https"
  std::string public_key;
  std::string host;  // an IPv6 address keeps its brackets
  std::optional<std::uint16_t> port;
  std::string path;  // prefix before the project id, "" or "/..." without a trailing slash
  std::string project_id;

  // Fails with "invalid value for DSN". A legacy secret key is accepted and dropped.
  static Result<Dsn> parse(std::string_view text);

  // {scheme}://{host}[:port]{path}/api/{project_id}/envelope/
  std::string envelope_url() const;
  // The X-Sentry-Auth header value (protocol version 7, the public key, the client's name).
  std::string auth_header() const;
};

// Reads one environment variable; nullopt when it is not set.
using EnvLookup = std::function<std::optional<std::string>(std::string_view name)>;
std::optional<std::string> process_env(std::string_view name);

struct Proxies {
  std::optional<std::string> http;
  std::optional<std::string> https;
  friend bool operator==(const Proxies&, const Proxies&) = default;
};

// HTTP: HTTP_PROXY, else http_proxy. HTTPS: HTTPS_PROXY, else https_proxy, else the HTTP
// proxy. A variable set to the empty text counts as not set.
Proxies proxies_from_env(const EnvLookup& env);

struct Options {
  Dsn dsn;
  std::string release;
  std::string environment;
  double sample_rate = 1.0;  // share of error events sent; log records are never sampled
  std::size_t max_breadcrumbs = 100;
  std::chrono::milliseconds shutdown_timeout{2000};  // how long close() waits for the queue
  bool debug = false;                                // the client's own diagnostics on stderr
  bool attach_stacktrace = false;  // no stack traces are attached to messages either way
  bool enable_logs = true;         // log records reach the service as log items
  bool auto_session_tracking = false;  // release-health sessions are never started
  // Chosen by the DSN's scheme; unset means no proxy at all. Loopback is always reached
  // directly.
  std::optional<std::string> http_proxy;
  std::optional<std::string> https_proxy;
  // TLS verification stays on: there is no switch to turn it off.
  static constexpr bool accept_invalid_certs = false;
  // Reports waiting for the sender. When full, the OLDEST waiting report is dropped: the
  // newest (a crash report above all) says most about the state the program is in.
  std::size_t queue_capacity = 100;
};

// The program's options: the built-in DSN, RELEASE_NAME, kEnvironment, the defaults above,
// and the proxies read from the environment.
Options default_options(Dsn dsn, const EnvLookup& env = process_env);

enum class Level { Debug, Info, Warning, Error, Fatal };
std::string_view level_name(Level level);  // "debug" ... "fatal", as the protocol spells them

struct Breadcrumb {
  std::string message;
  std::string category;
  Level level = Level::Info;
  std::string type = "default";
};

class Client final : public log::Sink {
 public:
  // Starts the sender thread. The clock stamps reports and bounds flush(); the system clock
  // when none is given.
  static std::shared_ptr<Client> start(Options options, std::shared_ptr<Clock> clock = nullptr);
  ~Client() override;  // close()

  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  const Options& options() const { return options_; }

  // The user id that every later report carries (nothing else about the user); nullopt clears.
  void set_user(std::optional<std::string> id);
  // Kept in a ring of at most max_breadcrumbs; every later event carries them.
  void add_breadcrumb(Breadcrumb crumb);

  // Each answers the event id (32 hex digits), or "" when the event was not queued (sampled
  // out, or the client is closed).
  std::string capture_message(std::string_view text, Level level = Level::Error);
  // The exception's type and what(); `where` names the thread or task it escaped from.
  std::string capture_exception(const std::exception_ptr& error, std::string_view where = {},
                                Level level = Level::Error, bool handled = true);

  // log::Sink: queues the record as a structured log item. The facade's filter decides what
  // arrives here; nothing here turns a record into a breadcrumb or an event.
  void write(const log::Record& record) override;

  // Waits until every queued report has been sent (or refused by the server), at most
  // `timeout` on the client's clock. False when reports were still waiting at the deadline.
  bool flush(std::chrono::milliseconds timeout);
  // flush(shutdown_timeout), then abandons what is left and stops the sender. Later captures
  // are dropped. Answers the flush's outcome; safe to call more than once.
  bool close();

  // Reports dropped because the queue was full.
  std::size_t dropped() const;

 private:
  struct Pending {
    enum class Kind { Event, Log } kind;
    std::string event_id;  // events only
    std::string payload;   // the event object, or one log item, as JSON text
  };
  struct StampedCrumb {
    Breadcrumb crumb;
    std::chrono::system_clock::time_point time;
  };

  Client(Options options, std::shared_ptr<Clock> clock);
  // Adds the scope (release, user, breadcrumbs, contexts...) to `event` and queues it.
  std::string queue_event(json::Value event, Level level);
  void enqueue(Pending item);
  void run_sender();
  void send(const std::string& body);

  const Options options_;
  const std::shared_ptr<Clock> clock_;
  const std::string envelope_url_;
  const std::string auth_header_;
  const std::string trace_id_;  // ties this process's log items together

  mutable std::mutex scope_mu_;
  std::optional<std::string> user_id_;
  std::deque<StampedCrumb> breadcrumbs_;

  mutable std::mutex queue_mu_;
  std::condition_variable queue_cv_;  // the sender waits for work
  std::condition_variable idle_cv_;   // flush waits for the queue to empty
  std::deque<Pending> queue_;
  bool in_flight_ = false;
  bool closed_ = false;
  std::size_t dropped_ = 0;
  std::atomic<bool> cancel_{false};  // aborts the transfer in flight
  std::once_flag stop_once_;

  std::thread sender_;
};

// The process's reporting hub: the one client that panics and thread boundaries report to.
void bind(std::shared_ptr<Client> client);  // nullptr unbinds
std::shared_ptr<Client> current();

// Installs a terminate handler that reports the exception being handled (or "terminate
// called") to the bound client as a fatal event, flushes for at most 2 s, then calls the
// handler that was installed before. Installing twice keeps the first installation.
void install_panic_hook();

// For thread and task boundaries: reports an exception that escaped a body to the bound
// client (nothing when none is bound). Answers the event id, "" when nothing was queued.
std::string report_exception(std::exception_ptr error, std::string_view where);

}  // namespace vx::reporting
