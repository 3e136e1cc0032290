#pragma once
// A loopback HTTP server for tests: 127.0.0.1 on a port the kernel picks, served from its own
// thread, with routes that can be added at any time and a log of every request it received.
// Stopped and joined in the destructor.
#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace vx::testing {

struct ReceivedRequest {
  std::string method;
  std::string path;
  httplib::Params query;
  httplib::Headers headers;  // names compare case-insensitively
  std::string body;          // empty for multipart bodies: see `files`
  httplib::MultipartFormDataMap files;
  std::chrono::steady_clock::time_point arrived;

  std::optional<std::string> header(const std::string& name) const {
    const auto it = headers.find(name);
    if (it == headers.end()) return std::nullopt;
    return it->second;
  }
  bool has_header(const std::string& name) const { return headers.count(name) != 0; }
};

class TestServer {
 public:
  using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

  TestServer() {
    auto dispatch = [this](const httplib::Request& req, httplib::Response& res) {
      serve(req, res);
    };
    server_.Get(".*", dispatch);
    server_.Post(".*", dispatch);
    server_.Put(".*", dispatch);
    server_.Patch(".*", dispatch);
    server_.Delete(".*", dispatch);
    server_.Options(".*", dispatch);
    port_ = server_.bind_to_any_port("127.0.0.1");
    if (port_ <= 0) throw std::runtime_error("test server: cannot bind a loopback port");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    // stop() is a no-op until the accept loop runs, so the destructor must not come earlier.
    for (int i = 0; i < 5000 && !server_.is_running(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }

  ~TestServer() {
    release();
    server_.stop();
    if (thread_.joinable()) thread_.join();
  }

  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  int port() const { return port_; }
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::string url(std::string_view path = "/") const { return origin() + std::string(path); }

  // Routes match the method and the exact path; HEAD uses the GET route. Later routes for the
  // same method and path replace earlier ones. Unrouted requests get 404 (and are logged).
  void on(const std::string& method, const std::string& path, Handler handler) {
    std::lock_guard lock(mutex_);
    routes_[{method, path}] = std::move(handler);
  }

  void reply(const std::string& method, const std::string& path, int status, std::string body,
             std::string content_type = "text/plain") {
    on(method, path, [=](const httplib::Request&, httplib::Response& res) {
      res.status = status;
      res.set_content(body, content_type);
    });
  }

  // For handlers: blocks until the test calls release() or the server goes away. The bound
  // only keeps a broken test from hanging; nothing should ever reach it.
  void wait_for_release(std::chrono::milliseconds bound = std::chrono::seconds(10)) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, bound, [this] { return released_; });
  }

  void release() {
    {
      std::lock_guard lock(mutex_);
      released_ = true;
    }
    changed_.notify_all();
  }

  std::vector<ReceivedRequest> requests() const {
    std::lock_guard lock(mutex_);
    return log_;
  }

  std::size_t request_count() const {
    std::lock_guard lock(mutex_);
    return log_.size();
  }

  // Waits (bounded) until at least `n` requests arrived; false if they did not.
  bool wait_for_requests(std::size_t n, std::chrono::milliseconds bound = std::chrono::seconds(5)) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, bound, [&] { return log_.size() >= n; });
  }

  httplib::Server& raw() { return server_; }

 private:
  void serve(const httplib::Request& req, httplib::Response& res) {
    Handler handler;
    {
      std::lock_guard lock(mutex_);
      ReceivedRequest r{req.method,
                        req.path,
                        req.params,
                        {},
                        req.body,
                        req.files,
                        std::chrono::steady_clock::now()};
      for (const auto& [name, value] : req.headers) {
        // httplib adds the socket addresses as pseudo-headers; they were never sent.
        if (name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" ||
            name == "LOCAL_PORT") {
          continue;
        }
        r.headers.emplace(name, value);
      }
      log_.push_back(std::move(r));
      const std::string method = req.method == "HEAD" ? "GET" : req.method;
      if (const auto it = routes_.find({method, req.path}); it != routes_.end())
        handler = it->second;
    }
    changed_.notify_all();
    if (handler) {
      handler(req, res);
    } else {
      res.status = 404;
      res.set_content("no route", "text/plain");
    }
  }

  httplib::Server server_;
  int port_ = -1;
  std::thread thread_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  bool released_ = false;
  std::map<std::pair<std::string, std::string>, Handler> routes_;
  std::vector<ReceivedRequest> log_;
};

// A loopback port that is bound but not listening, held for the object's life: connecting to
// it is refused, and no other test can take the port meanwhile.
class ClosedPort {
 public:
  ClosedPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    socklen_t len = sizeof addr;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      if (fd_ >= 0) ::close(fd_);
      throw std::runtime_error("closed port: cannot bind a loopback port");
    }
    port_ = ntohs(addr.sin_port);
  }
  ~ClosedPort() { ::close(fd_); }
  ClosedPort(const ClosedPort&) = delete;
  ClosedPort& operator=(const ClosedPort&) = delete;

  int port() const { return port_; }
  std::string url(std::string_view path = "/") const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }

 private:
  int fd_ = -1;
  int port_ = 0;
};

}  // namespace vx::testing
