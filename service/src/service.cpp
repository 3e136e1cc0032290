#include "service.hpp"

#include <httplib.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <cerrno>
#include <condition_variable>
#include <deque>
#include <system_error>
#include <thread>
#include <unordered_set>

#include "crypto.hpp"

namespace vx::service {
namespace {

// A client that stops sending mid-request gives up its worker after this.
constexpr int kReadTimeoutSeconds = 5;
constexpr int kWriteTimeoutSeconds = 30;
constexpr std::size_t kKeepAliveMaxRequests = 1000;
// Workers are started as connections need them, so stalled clients never starve the rest.
constexpr std::size_t kMinWorkers = 8;
constexpr std::size_t kMaxWorkers = 512;
// Many clients connecting at once must not have their connections dropped.
constexpr int kListenBacklog = 1024;

// A thread pool that adds a worker whenever a connection arrives and none is idle, up to
// kMaxWorkers; beyond that connections wait in order.
class GrowingPool : public httplib::TaskQueue {
 public:
  GrowingPool() {
    std::lock_guard lk(mutex_);
    while (threads_.size() < kMinWorkers) add_worker();
  }

  void enqueue(std::function<void()> fn) override {
    {
      std::lock_guard lk(mutex_);
      jobs_.push_back(std::move(fn));
      if (idle_ < jobs_.size() && threads_.size() < kMaxWorkers) {
        try {
          add_worker();
        } catch (const std::system_error&) {
          // Out of threads for now: the workers there are serve the queue in order.
        }
      }
    }
    wake_.notify_one();
  }

  void shutdown() override {
    {
      std::lock_guard lk(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    for (auto& t : threads_) t.join();
  }

 private:
  void add_worker() {
    threads_.emplace_back([this] {
      std::unique_lock lk(mutex_);
      for (;;) {
        ++idle_;
        wake_.wait(lk, [this] { return stopping_ || !jobs_.empty(); });
        --idle_;
        if (jobs_.empty()) return;  // stopping, and nothing left to serve
        auto fn = std::move(jobs_.front());
        jobs_.pop_front();
        lk.unlock();
        fn();
        lk.lock();
      }
    });
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> jobs_;
  std::vector<std::thread> threads_;
  std::size_t idle_ = 0;
  bool stopping_ = false;
};

// httplib listens with a backlog of 5; its listening socket is reachable from a subclass.
class Listener : public httplib::Server {
 public:
  void widen_backlog(int backlog) {
    if (svr_sock_ != INVALID_SOCKET) ::listen(svr_sock_, backlog);
  }
};

// Refusals decided from the headers alone, before httplib reads (or inflates) a body.
httplib::Server::HandlerResponse refuse_early(const Env& env, const httplib::Request& req, httplib::Response& res) {
  auto refuse = [&](int status, const std::string& detail) {
    res.status = status;
    res.set_header("Connection", "close");
    // A provider that reports failure once it has written the reply makes httplib close the
    // connection, so the unread body is never taken for the next request.
    auto body = Json{{"detail", detail}}.dump();
    res.set_content_provider(body.size(), "application/json",
                             [body](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                               sink.write(body.data() + offset, length);
                               return false;
                             });
    add_cors_headers(env, req, res);
    return httplib::Server::HandlerResponse::Handled;
  };
  auto encoding = req.get_header_value("Content-Encoding");
  if (!encoding.empty() && strcasecmp(encoding.c_str(), "identity") != 0)
    return refuse(415, "Compressed request bodies are not accepted");
  if (req.has_header("Content-Length")) {
    auto text = req.get_header_value("Content-Length");
    char* end = nullptr;
    errno = 0;
    unsigned long long declared = std::strtoull(text.c_str(), &end, 10);
    if (errno == ERANGE || declared > kMaxRequestBytes) return refuse(413, "Request body is too large");
  }
  return httplib::Server::HandlerResponse::Unhandled;
}

// A crash can leave half-written temporary files and object files that no record names.
void remove_leftovers(Db& db, const std::filesystem::path& dir) {
  std::error_code ec;
  auto temporary = [](const std::filesystem::path& p) { return p.filename().string().find(".tmp-") != std::string::npos; };
  for (const auto& e : std::filesystem::directory_iterator(dir, ec))
    if (e.is_regular_file(ec) && temporary(e.path())) std::filesystem::remove(e.path(), ec);
  std::unordered_set<std::string> keys;
  {
    auto lk = db.lock();
    for (const auto& r : db.query("SELECT key FROM objects")) keys.insert(r.text(0));
  }
  const auto root = dir / "objects";
  std::vector<std::filesystem::path> doomed;
  for (auto it = std::filesystem::recursive_directory_iterator(root, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (!it->is_regular_file(ec)) continue;
    auto key = it->path().lexically_relative(root).generic_string();
    if (temporary(it->path()) || !keys.contains(key)) doomed.push_back(it->path());
  }
  for (const auto& p : doomed) std::filesystem::remove(p, ec);
}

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
  try {
    remove_leftovers(*s->db_, dir);
  } catch (const std::exception& e) {
    return Err{"cannot tidy " + dir.string() + ": " + e.what()};
  }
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

  s->server_ = std::make_unique<Listener>();
  auto& server = *s->server_;
  server.new_task_queue = [] { return new GrowingPool(); };
  server.set_payload_max_length(kMaxRequestBytes);
  server.set_read_timeout(kReadTimeoutSeconds);
  server.set_write_timeout(kWriteTimeoutSeconds);
  server.set_keep_alive_max_count(kKeepAliveMaxRequests);
  // Replies go out in several writes; Nagle would hold the last one for the client's delayed ACK.
  server.set_tcp_nodelay(true);
  Env* env = s->env_.get();
  server.set_pre_routing_handler(
      [env](const httplib::Request& req, httplib::Response& res) { return refuse_early(*env, req, res); });
  // A client that asks first (libcurl does for large bodies) hears the refusal before it sends.
  server.set_expect_100_continue_handler([env](const httplib::Request& req, httplib::Response& res) {
    return refuse_early(*env, req, res) == httplib::Server::HandlerResponse::Handled ? res.status : 100;
  });
  // Unrouted paths and refused bodies get the same {"detail"} shape as every other failure.
  // Answering Unhandled keeps httplib from applying the request's byte ranges to these bodies.
  server.set_error_handler(httplib::Server::HandlerWithResponse([env](const httplib::Request& req,
                                                                       httplib::Response& res) {
    if (!res.body.empty() || res.content_provider_) return httplib::Server::HandlerResponse::Unhandled;
    std::string detail = res.status == 404 ? "Not Found"
                         : res.status == 413 ? "Request body is too large"
                         : res.status == 416 ? "Requested range not satisfiable"
                         : "Request failed with status " + std::to_string(res.status);
    reply_json(res, res.status, {{"detail", detail}});
    add_cors_headers(*env, req, res);
    return httplib::Server::HandlerResponse::Unhandled;
  }));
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
  static_cast<Listener&>(*server_).widen_backlog(kListenBacklog);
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
