#include "support/error_reporting.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <future>
#include <map>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/json.hpp"
#include "support/log.hpp"
#include "support/test_server.hpp"

namespace {

using namespace std::chrono_literals;
namespace rep = vx::reporting;
namespace json = vx::json;
using vx::testing::TestServer;

constexpr const char* kKey = "0123456789abcdef0123456789abcdef";
constexpr const char* kEnvelopePath = "/api/42/envelope/";

std::optional<std::string> empty_env(std::string_view) { return std::nullopt; }

// ---- reading what the ingest server received ----

struct Item {
  json::Value header;
  std::string payload;
};

struct Envelope {
  json::Value header;
  std::vector<Item> items;
};

// Cuts each payload by the length its item header gives and expects the line end right after
// it, so a length that is off by any amount breaks the parse.
std::optional<Envelope> parse_envelope(const std::string& body) {
  Envelope out;
  std::size_t eol = body.find('\n');
  if (eol == std::string::npos) return std::nullopt;
  auto header = json::parse(std::string_view(body).substr(0, eol));
  if (!header) return std::nullopt;
  out.header = *header;
  std::size_t pos = eol + 1;
  while (pos < body.size()) {
    eol = body.find('\n', pos);
    if (eol == std::string::npos) return std::nullopt;
    auto item_header = json::parse(std::string_view(body).substr(pos, eol - pos));
    if (!item_header) return std::nullopt;
    const auto length = (*item_header)["length"].as_u64();
    if (!length || eol + 1 + *length > body.size()) return std::nullopt;
    out.items.push_back({*item_header, body.substr(eol + 1, *length)});
    pos = eol + 1 + *length;
    if (pos >= body.size() || body[pos++] != '\n') return std::nullopt;  // our items end in LF
  }
  return out;
}

json::Value payload_json(const Item& item) {
  auto value = json::parse(item.payload);
  EXPECT_TRUE(value.ok()) << item.payload;
  return value.ok() ? *value : json::Value();
}

class ReportingTest : public ::testing::Test {
 protected:
  ReportingTest() { server.reply("POST", kEnvelopePath, 200, R"({"id":"1"})", "application/json"); }

  void TearDown() override {
    vx::log::reset_logger_for_tests();
    rep::bind(nullptr);
    server.release();
    if (client) client->close();
  }

  std::string dsn_text() const {
    return "http://" + std::string(kKey) + "@127.0.0.1:" + std::to_string(server.port()) + "/42";
  }

  rep::Options options() const { return rep::default_options(*rep::Dsn::parse(dsn_text()), empty_env); }

  void start(const rep::Options& o) { client = rep::Client::start(o, clock); }

  // Holds every envelope request until the test calls server.release().
  void hang_server() {
    server.on("POST", kEnvelopePath, [this](const httplib::Request&, httplib::Response& res) {
      server.wait_for_release();
      res.status = 200;
    });
  }

  std::vector<Envelope> received() const {
    std::vector<Envelope> out;
    for (const auto& request : server.requests()) {
      auto envelope = parse_envelope(request.body);
      EXPECT_TRUE(envelope.has_value()) << request.body;
      if (envelope) out.push_back(std::move(*envelope));
    }
    return out;
  }

  std::vector<std::string> received_messages() const {
    std::vector<std::string> out;
    for (const auto& envelope : received()) {
      for (const auto& item : envelope.items) {
        const json::Value event = payload_json(item);
        if (const auto* text = event["message"]["formatted"].as_string()) out.push_back(*text);
      }
    }
    return out;
  }

  TestServer server;
  std::shared_ptr<vx::ManualClock> clock = std::make_shared<vx::ManualClock>();
  std::shared_ptr<rep::Client> client;
};

// ---- addresses and settings ----

TEST(ReportingDsn, ParsesTheStandardFormsAndRefusesTheRest) {
  struct Case {
    std::string text;
    std::string envelope_url;  // empty: refused
  };
  const std::vector<Case> cases = {
      {"https://abc123@o1.ingest.example.io/42", "https://o1.ingest.example.io/api/42/envelope/"},
      {"http://abc123@127.0.0.1:8000/7", "http://127.0.0.1:8000/api/7/envelope/"},
      {"https://abc123@example.io/reports/eu/42", "https://example.io/reports/eu/api/42/envelope/"},
      {"https://abc123:legacysecret@example.io/42", "https://example.io/api/42/envelope/"},
      {"https://abc123@example.io/42/", "https://example.io/api/42/envelope/"},
      {"http://abc123@[::1]:9000/5", "http://[::1]:9000/api/5/envelope/"},
      {"", ""},
      {"not a dsn", ""},
      {"https://example.io/42", ""},          // no public key
      {"https://@example.io/42", ""},         // empty public key
      {"ftp://abc123@example.io/42", ""},     // scheme
      {"abc123@example.io/42", ""},           // no scheme
      {"https://abc123@example.io", ""},      // no project id
      {"https://abc123@example.io/", ""},     // no project id
      {"https://abc123@example.io/proj", ""}, // project id not numeric
      {"https://abc123@:443/42", ""},         // no host
      {"https://abc123@example.io:/42", ""},  // empty port
      {"https://abc123@example.io:70000/42", ""},
      {"https://abc123@example.io/42?x=1", ""},
      {"https://abc123@example.io//42", ""},
      {"https://abc 123@example.io/42", ""},
  };
  for (const auto& c : cases) {
    const auto dsn = rep::Dsn::parse(c.text);
    if (c.envelope_url.empty()) {
      ASSERT_FALSE(dsn.ok()) << c.text;
      EXPECT_EQ(dsn.error(), "invalid value for DSN") << c.text;
    } else {
      ASSERT_TRUE(dsn.ok()) << c.text;
      EXPECT_EQ(dsn->envelope_url(), c.envelope_url) << c.text;
      EXPECT_EQ(dsn->public_key, "abc123") << c.text;
    }
  }
}

TEST(ReportingProxies, FollowTheEnvironmentOrder) {
  struct Case {
    std::map<std::string, std::string> env;
    rep::Proxies want;
  };
  const std::string upper = "http://upper:3128";
  const std::string lower = "http://lower:3128";
  const std::string secure = "http://secure:3128";
  const std::vector<Case> cases = {
      {{}, {}},
      {{{"HTTP_PROXY", upper}}, {upper, upper}},  // HTTPS falls back to the HTTP proxy
      {{{"http_proxy", lower}}, {lower, lower}},
      {{{"HTTP_PROXY", upper}, {"http_proxy", lower}}, {upper, upper}},
      {{{"HTTP_PROXY", ""}, {"http_proxy", lower}}, {lower, lower}},
      {{{"HTTPS_PROXY", secure}}, {std::nullopt, secure}},
      {{{"https_proxy", secure}, {"HTTP_PROXY", upper}}, {upper, secure}},
      {{{"HTTPS_PROXY", secure}, {"https_proxy", lower}}, {std::nullopt, secure}},
      {{{"ALL_PROXY", upper}, {"no_proxy", "*"}}, {}},  // only the four names count
  };
  for (const auto& c : cases) {
    const auto got = rep::proxies_from_env([&](std::string_view name) -> std::optional<std::string> {
      const auto it = c.env.find(std::string(name));
      if (it == c.env.end()) return std::nullopt;
      return it->second;
    });
    EXPECT_EQ(got, c.want) << "case with " << c.env.size() << " variables, first "
                           << (c.env.empty() ? "-" : c.env.begin()->first);
  }
}

TEST(ReportingOptions, ProgramSettings) {
  const auto dsn = rep::Dsn::parse("https://abc123@example.io/42");
  ASSERT_TRUE(dsn.ok());
  const auto env = [](std::string_view name) -> std::optional<std::string> {
    if (name == "http_proxy") return "http://proxy:8080";
    return std::nullopt;
  };
  const rep::Options o = rep::default_options(*dsn, env);
  EXPECT_EQ(rep::RELEASE_NAME(), "Vexamora@1.4.2");
  EXPECT_EQ(&rep::RELEASE_NAME(), &rep::RELEASE_NAME());
  EXPECT_EQ(o.release, "Vexamora@1.4.2");
  EXPECT_EQ(o.environment.size(), 23u);
  EXPECT_EQ(o.sample_rate, 1.0);
  EXPECT_EQ(o.max_breadcrumbs, 100u);
  EXPECT_EQ(o.shutdown_timeout, 2s);
  EXPECT_FALSE(o.debug);
  EXPECT_FALSE(o.attach_stacktrace);
  EXPECT_TRUE(o.enable_logs);
  EXPECT_FALSE(o.auto_session_tracking);
  EXPECT_EQ(o.http_proxy, "http://proxy:8080");
  EXPECT_EQ(o.https_proxy, "http://proxy:8080");
}

// ---- what reaches the ingest server ----

TEST_F(ReportingTest, EventEnvelopeCarriesScopeAndAuth) {
  ::setenv("VX_REPORTING_TEST_TOKEN", "secret-token-5e1f", 1);
  start(options());
  client->set_user("user-7");
  for (int i = 0; i < 105; ++i) client->add_breadcrumb({"crumb " + std::to_string(i), "ui"});
  const std::string id = client->capture_message("Failed to capture monitor 1 (area): gone");
  ::unsetenv("VX_REPORTING_TEST_TOKEN");
  ASSERT_TRUE(client->flush(5s));

  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto& request = requests[0];
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.path, kEnvelopePath);
  EXPECT_EQ(request.header("Content-Type"), "application/x-sentry-envelope");
  const std::string auth = request.header("X-Sentry-Auth").value_or("");
  EXPECT_TRUE(auth.starts_with("Sentry ")) << auth;
  EXPECT_NE(auth.find("sentry_version=7"), std::string::npos) << auth;
  EXPECT_NE(auth.find(std::string("sentry_key=") + kKey), std::string::npos) << auth;
  EXPECT_EQ(request.body.find("secret-token-5e1f"), std::string::npos);

  const auto envelope = parse_envelope(request.body);
  ASSERT_TRUE(envelope.has_value()) << request.body;
  ASSERT_EQ(id.size(), 32u);
  EXPECT_EQ(envelope->header["event_id"], json::Value(id));
  ASSERT_EQ(envelope->items.size(), 1u);
  EXPECT_EQ(envelope->items[0].header["type"], json::Value("event"));

  const json::Value event = payload_json(envelope->items[0]);
  EXPECT_EQ(event["event_id"], json::Value(id));
  EXPECT_EQ(event["level"], json::Value("error"));
  EXPECT_EQ(event["release"], json::Value("Vexamora@1.4.2"));
  EXPECT_EQ(event["environment"], json::Value(rep::kEnvironment));
  EXPECT_EQ(event["user"], json::Value::object({{"id", "user-7"}}));  // the id and nothing else
  EXPECT_EQ(event["message"]["formatted"],
            json::Value("Failed to capture monitor 1 (area): gone"));
  EXPECT_EQ(event["timestamp"].as_f64(), 1704067200.0);  // the manual clock's wall time
  const json::Value& crumbs = event["breadcrumbs"]["values"];
  ASSERT_EQ(crumbs.size(), 100u);  // the oldest five fell out of the ring
  EXPECT_EQ(crumbs[0]["message"], json::Value("crumb 5"));
  EXPECT_EQ(crumbs[99]["message"], json::Value("crumb 104"));

  utsname u{};
  ASSERT_EQ(uname(&u), 0);
  EXPECT_EQ(event["contexts"]["os"]["kernel_version"], json::Value(u.release));
  EXPECT_EQ(event["contexts"]["device"]["arch"], json::Value(u.machine));
  EXPECT_EQ(event["contexts"]["runtime"]["name"], json::Value("C++"));
}

TEST_F(ReportingTest, BoundaryExceptionsNameTheirTypeAndText) {
  struct Case {
    std::exception_ptr error;
    std::string type;
    std::string value;
  };
  const std::vector<Case> cases = {
      {std::make_exception_ptr(std::runtime_error("disk full")), "std::runtime_error", "disk full"},
      {std::make_exception_ptr(std::out_of_range("index 9")), "std::out_of_range", "index 9"},
      {std::make_exception_ptr(std::string("plain text")), "std::string", "plain text"},
      {std::make_exception_ptr(42), "int", ""},
  };
  start(options());
  EXPECT_EQ(rep::report_exception(cases[0].error, "sync worker"), "");  // no client bound yet
  rep::bind(client);
  for (const auto& c : cases) EXPECT_NE(rep::report_exception(c.error, "sync worker"), "");
  ASSERT_TRUE(client->flush(5s));

  const auto envelopes = received();
  ASSERT_EQ(envelopes.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const json::Value event = payload_json(envelopes[i].items.at(0));
    const json::Value& exception = event["exception"]["values"][0];
    EXPECT_EQ(exception["type"], json::Value(cases[i].type)) << i;
    EXPECT_EQ(exception["value"], json::Value(cases[i].value)) << i;
    EXPECT_EQ(exception["mechanism"]["handled"], json::Value(false)) << i;
    EXPECT_EQ(event["tags"]["where"], json::Value("sync worker")) << i;
  }
}

TEST_F(ReportingTest, LogRecordsArriveAsLogItemsThroughTheFacadeFilter) {
  start(options());
  ASSERT_TRUE(vx::log::install_logger(client, vx::log::log_record_filter));
  vx::log::error("vexamora_lib::tokens", "❌ Failed to refresh: {}", 401);
  vx::log::info(vx::log::kTickTarget, "📝 Tick #{}", 1);
  vx::log::error(vx::log::kTickTarget, "tick failed");
  vx::log::warn("vexamora_lib", "tray missing");
  vx::log::error("vexamora_lib", "⚠️ soft failure");
  vx::log::debug("vexamora_lib", "never formed");
  vx::log::info("vexamora::tracker::tick::inner", "sent: only the exact target is dropped");
  ASSERT_TRUE(client->flush(5s));

  struct Seen {
    std::string level, target, body;
    bool operator==(const Seen&) const = default;
  };
  std::vector<Seen> seen;
  for (const auto& envelope : received()) {
    for (const auto& item : envelope.items) {
      ASSERT_EQ(item.header["type"], json::Value("log"));  // no record becomes an event
      const json::Value payload = payload_json(item);
      EXPECT_EQ(item.header["item_count"].as_u64(), payload["items"].size());
      for (const auto& log : *payload["items"].as_array()) {
        EXPECT_EQ(log["attributes"]["sentry.release"]["value"], json::Value("Vexamora@1.4.2"));
        seen.push_back({*log["level"].as_string(), *log["attributes"]["log.target"]["value"].as_string(),
                        *log["body"].as_string()});
      }
    }
  }
  const std::vector<Seen> want = {
      {"error", "vexamora_lib::tokens", "❌ Failed to refresh: 401"},
      {"warn", "vexamora_lib", "tray missing"},
      {"warn", "vexamora_lib", "⚠️ soft failure"},
      {"info", "vexamora::tracker::tick::inner", "sent: only the exact target is dropped"},
  };
  ASSERT_EQ(seen.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) EXPECT_TRUE(seen[i] == want[i]) << i << " " << seen[i].body;
}

TEST_F(ReportingTest, FlushGivesUpAtItsTimeoutWhileTheServerHangs) {
  hang_server();
  start(options());
  client->capture_message("first");
  ASSERT_TRUE(server.wait_for_requests(1));

  auto flushed = std::async(std::launch::async, [this] { return client->flush(2s); });
  clock->wait_for_waiters(1);
  clock->advance(2s);
  EXPECT_FALSE(flushed.get());

  server.release();
  EXPECT_TRUE(client->flush(2s));  // the reply came: nothing is waiting any more
  EXPECT_EQ(received_messages(), std::vector<std::string>{"first"});
}

TEST_F(ReportingTest, FullQueueDropsTheOldestReports) {
  hang_server();
  rep::Options o = options();
  o.queue_capacity = 3;
  start(o);
  client->capture_message("m0");
  ASSERT_TRUE(server.wait_for_requests(1));  // m0 is in flight, out of the queue
  for (int i = 1; i <= 5; ++i) client->capture_message("m" + std::to_string(i));
  EXPECT_EQ(client->dropped(), 2u);

  server.release();
  ASSERT_TRUE(client->flush(5s));
  EXPECT_EQ(received_messages(), (std::vector<std::string>{"m0", "m3", "m4", "m5"}));
}

TEST_F(ReportingTest, ReportsGoThroughTheConfiguredProxy) {
  rep::Options o = rep::default_options(
      *rep::Dsn::parse(std::string("http://") + kKey + "@ingest.example.invalid/42"), empty_env);
  o.http_proxy = server.origin();  // the proxy forwards nothing: it only has to be asked
  start(o);
  client->capture_message("via proxy");
  ASSERT_TRUE(client->flush(5s));
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].header("Host"), "ingest.example.invalid");
  EXPECT_NE(requests[0].body.find("via proxy"), std::string::npos);
}

TEST_F(ReportingTest, ClosedClientSendsNothingMore) {
  start(options());
  client->capture_message("before");
  EXPECT_TRUE(client->close());
  EXPECT_EQ(client->capture_message("after"), "");
  client->write({vx::log::Level::Error, "vexamora_lib", "after", {}});
  EXPECT_TRUE(client->close());
  EXPECT_EQ(received_messages(), std::vector<std::string>{"before"});
}

// ---- the terminate handler ----

struct Crash {
  int status = 0;
  std::string stderr_text;
  std::vector<std::string> bodies;  // envelopes that reached the ingest endpoint
};

// Runs `crash` in a child process with the hook installed and a client bound to a loopback
// ingest server that the parent serves. The server listens only after the fork, so the child
// inherits no thread.
Crash crash_in_child(void (*crash)()) {
  Crash out;
  std::mutex mu;
  httplib::Server ingest;
  ingest.Post(kEnvelopePath, [&](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mu);
    out.bodies.push_back(req.body);
    res.status = 200;
  });
  const int port = ingest.bind_to_any_port("127.0.0.1");
  int err[2];
  if (port <= 0 || ::pipe(err) != 0) {
    ADD_FAILURE() << "no loopback port or pipe";
    return out;
  }

  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(err[1], STDERR_FILENO);
    ::close(err[0]);
    const auto dsn = rep::Dsn::parse("http://" + std::string(kKey) + "@127.0.0.1:" +
                                     std::to_string(port) + "/42");
    const auto client = rep::Client::start(rep::default_options(*dsn, empty_env));
    rep::bind(client);
    rep::install_panic_hook();
    crash();
    ::_exit(0);  // not reached
  }

  ::close(err[1]);
  std::thread serving([&] { ingest.listen_after_bind(); });
  char buf[512];
  for (ssize_t n; (n = ::read(err[0], buf, sizeof buf)) > 0;) out.stderr_text.append(buf, n);
  ::close(err[0]);
  if (pid < 0 || ::waitpid(pid, &out.status, 0) != pid) ADD_FAILURE() << "child lost";
  // stop() does nothing before the accept loop runs.
  for (int i = 0; i < 5000 && !ingest.is_running(); ++i) std::this_thread::sleep_for(1ms);
  ingest.stop();
  serving.join();
  return out;
}

TEST(ReportingPanicHook, TerminateReportsAndFlushesBeforeTheProcessEnds) {
  struct Case {
    const char* name;
    void (*crash)();
    std::string previous_handler_says;  // on stderr: the previous handler ran after ours
    json::Value exception_type;         // null: a plain message
    json::Value text;                   // the exception's value, or the message
  };
  const std::vector<Case> cases = {
      {"exception escaping a thread",
       [] { std::thread([] { throw std::runtime_error("worker blew up"); }).join(); },
       "terminate called after throwing an instance of 'std::runtime_error'", "std::runtime_error",
       "worker blew up"},
      {"terminate without an exception", [] { std::terminate(); },
       "terminate called without an active exception", nullptr, "terminate called"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Crash crash = crash_in_child(c.crash);
    ASSERT_TRUE(WIFSIGNALED(crash.status)) << crash.status;
    EXPECT_EQ(WTERMSIG(crash.status), SIGABRT);
    EXPECT_NE(crash.stderr_text.find(c.previous_handler_says), std::string::npos)
        << crash.stderr_text;

    ASSERT_EQ(crash.bodies.size(), 1u);
    const auto envelope = parse_envelope(crash.bodies[0]);
    ASSERT_TRUE(envelope.has_value()) << crash.bodies[0];
    const json::Value event = payload_json(envelope->items.at(0));
    EXPECT_EQ(event["level"], json::Value("fatal"));
    EXPECT_EQ(event["release"], json::Value("Vexamora@1.4.2"));
    if (c.exception_type.is_null()) {
      EXPECT_EQ(event["message"]["formatted"], c.text);
    } else {
      EXPECT_EQ(event["exception"]["values"][0]["type"], c.exception_type);
      EXPECT_EQ(event["exception"]["values"][0]["value"], c.text);
    }
  }
}

}  // namespace
