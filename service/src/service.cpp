#include "service.hpp"

#include <httplib.h>
#include <sys/stat.h>

#include <thread>

#include "crypto.hpp"

namespace vx::service {
namespace {

constexpr int kReadTimeoutSeconds = 30;
constexpr int kWriteTimeoutSeconds = 30;

std::string host_for_url(const std::string& host) {
  if (host == "::1") return "[::1]";
  return host;
}

}  // namespace

Result<std::unique_ptr<Service>> Service::create(Options options, std::shared_ptr<Clock> clock, Output say) {
  if (!is_loopback_host(options.host)) return Err{"refusing to listen on " + options.host + ": not a loopback address"};
  std::unique_ptr<Service> s(new Service());
  s->options_ = std::move(options);
  s->clock_ = std::move(clock);
  const auto& dir = s->options_.data_dir;
  std::error_code ec;
  std::filesystem::create_directories(dir / "objects", ec);
  if (ec) return Err{"cannot create " + dir.string() + ": " + ec.message()};
  ::chmod(dir.c_str(), 0700);
  auto db = Db::open(dir / "service.db");
  if (!db) return Err{db.error()};
  s->db_ = std::move(*db);
  s->objects_ = std::make_unique<Objects>(dir / "objects");
  auto jwt = load_or_create_secret(dir / "jwt-secret");
  auto url = load_or_create_secret(dir / "url-secret");
  if (!jwt) return Err{"cannot keep the signing secret: " + jwt.error()};
  if (!url) return Err{"cannot keep the signing secret: " + url.error()};
  s->env_ = std::unique_ptr<Env>(new Env{*s->db_, *s->objects_, *s->clock_, *jwt, *url});
  s->env_->test_controls = s->options_.test_controls;
  s->env_->data_dir = dir;
  s->env_->extra_origins = s->options_.extra_origins;
  s->env_->password_iterations = s->options_.password_iterations;
  s->env_->decoy_hash = crypto::hash_password(crypto::random_hex(8), s->options_.password_iterations);
  s->env_->say = say ? std::move(say) : [](const std::string&) {};
  try {
    s->demo_ = ensure_demo_account(*s->env_, dir);
  } catch (const std::exception& e) {
    return Err{std::string(e.what())};
  }

  s->server_ = std::make_unique<httplib::Server>();
  auto& server = *s->server_;
  server.set_payload_max_length(kMaxRequestBytes);
  server.set_read_timeout(kReadTimeoutSeconds);
  server.set_write_timeout(kWriteTimeoutSeconds);
  Env* env = s->env_.get();
  // Unrouted paths and refused bodies get the same {"detail"} shape as every other failure.
  server.set_error_handler([env](const httplib::Request& req, httplib::Response& res) {
    if (!res.body.empty()) return;
    std::string detail = res.status == 404 ? "Not Found"
                         : res.status == 413 ? "Request body is too large"
                         : "Request failed with status " + std::to_string(res.status);
    reply_json(res, res.status, {{"detail", detail}});
    add_cors_headers(*env, req, res);
  });
  s->api_ = std::make_unique<Api>(server, *env);
  auto& api = *s->api_;
  api.get("/health", [](const httplib::Request&, httplib::Response& res) {
    reply_json(res, 200, {{"status", "ok"}});
  });
  add_accounts(api);
  add_reports(api);
  add_uploads(api);
  add_watermarks(api);
  add_sync(api);
  add_updates(api);
  add_sinks(api);
  if (s->options_.test_controls) add_test_controls(api);
  return s;
}

Service::~Service() { stop(); }

Result<int> Service::bind() {
  auto host = options_.host == "localhost" ? std::string("127.0.0.1") : options_.host;
  if (options_.port == 0) {
    port_ = server_->bind_to_any_port(host);
    if (port_ <= 0) return Err{"cannot bind " + host};
  } else {
    if (!server_->bind_to_port(host, options_.port)) return Err{"cannot bind " + host + ":" + std::to_string(options_.port)};
    port_ = options_.port;
  }
  env_->public_base = base_url();
  return port_;
}

void Service::run() { server_->listen_after_bind(); }

void Service::stop() {
  if (server_) server_->stop();
}

void Service::wait_until_running() const {
  for (int i = 0; i < 1000 && !server_->is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
}

std::string Service::base_url() const {
  auto host = options_.host == "localhost" ? std::string("127.0.0.1") : options_.host;
  return "http://" + host_for_url(host) + ":" + std::to_string(port_);
}

}  // namespace vx::service
