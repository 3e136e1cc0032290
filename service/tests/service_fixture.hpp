#pragma once
// Runs the stand-in in-process on a free loopback port, with a manual clock and a fresh data
// folder per test, and offers the few request helpers the tests share.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <regex>
#include <thread>

#include "service.hpp"

namespace vx::service::testing {

inline constexpr std::int64_t kStartTime = 1'769'850'000;  // 2026-01-31, mid-morning UTC

inline httplib::Headers bearer(const std::string& token) { return {{"Authorization", "Bearer " + token}}; }

class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/vexamora-service-test-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    clock_ = std::make_shared<ManualClock>(kStartTime);
    start();
  }

  void TearDown() override {
    stop();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  void start() {
    Options o;
    o.port = 0;
    o.data_dir = dir_;
    o.test_controls = test_controls_;
    o.password_iterations = 1000;
    auto s = Service::create(o, clock_, [this](const std::string& line) {
      std::lock_guard lk(lines_mutex_);
      lines_.push_back(line);
    });
    ASSERT_TRUE(s.ok()) << s.error();
    service_ = std::move(*s);
    auto port = service_->bind();
    ASSERT_TRUE(port.ok()) << port.error();
    thread_ = std::thread([this] { service_->run(); });
    service_->wait_until_running();
  }

  void stop() {
    if (!service_) return;
    service_->stop();
    thread_.join();
    service_.reset();
  }

  // A stop and a start on the same data folder.
  void restart() {
    stop();
    start();
  }

  httplib::Client client() const {
    httplib::Client c("127.0.0.1", service_->port());
    c.set_read_timeout(5);
    return c;
  }

  // The last code the stand-in printed for an address ("verification" or "password reset").
  std::string printed_code(const std::string& kind, const std::string& email) {
    std::lock_guard lk(lines_mutex_);
    std::regex re(kind + " code for " + email + ": (\\d{6})");
    for (auto it = lines_.rbegin(); it != lines_.rend(); ++it) {
      std::smatch m;
      if (std::regex_match(*it, m, re)) return m[1];
    }
    return {};
  }

  nlohmann::json post_json(const std::string& path, const nlohmann::json& body, int expect = 200,
                           const httplib::Headers& headers = {}) {
    auto res = client().Post(path.c_str(), headers, body.dump(), "application/json");
    EXPECT_TRUE(res) << path;
    if (!res) return {};
    EXPECT_EQ(res->status, expect) << path << " " << res->body;
    return nlohmann::json::parse(res->body, nullptr, false);
  }

  nlohmann::json get_json(const std::string& path, const std::string& token, int expect = 200) {
    auto res = client().Get(path.c_str(), bearer(token));
    EXPECT_TRUE(res) << path;
    if (!res) return {};
    EXPECT_EQ(res->status, expect) << path << " " << res->body;
    return nlohmann::json::parse(res->body, nullptr, false);
  }

  // Signs the demo user in and answers the token reply.
  nlohmann::json login_demo(const std::string& device = "page-device") {
    return post_json("/api/v1/auth/login", {{"email", service_->demo().email},
                                            {"password", service_->demo().password},
                                            {"device_id", device},
                                            {"device_name", "test"}});
  }

  // Registers and verifies a new user; answers the token reply.
  nlohmann::json sign_up(const std::string& email, const std::string& password = "correct horse") {
    post_json("/api/v1/auth/register",
              {{"email", email}, {"password", password}, {"first_name", "Ada"}, {"last_name", "Lovelace"}}, 201);
    return post_json("/api/v1/auth/verify-email", {{"email", email}, {"code", printed_code("verification", email)}});
  }

  std::filesystem::path dir_;
  std::shared_ptr<ManualClock> clock_;
  std::unique_ptr<Service> service_;
  std::thread thread_;
  bool test_controls_ = false;
  std::mutex lines_mutex_;
  std::vector<std::string> lines_;
};

// One row of a request table: what is sent and what must come back.
struct Exchange {
  std::string name;
  std::string method;
  std::string path;
  std::string body;  // sent as application/json unless empty
  bool signed_in;    // with the demo user's bearer token
  int status;
  std::string detail;  // expected `detail`, or a substring of the body when it starts with '~'
};

inline void PrintTo(const Exchange& e, std::ostream* os) { *os << e.name; }

inline httplib::Result send(httplib::Client& c, const Exchange& e, const httplib::Headers& headers) {
  if (e.method == "GET") return c.Get(e.path.c_str(), headers);
  if (e.method == "DELETE") return c.Delete(e.path.c_str(), headers, e.body, "application/json");
  if (e.method == "PUT") return c.Put(e.path.c_str(), headers, e.body, "application/json");
  if (e.method == "PATCH") return c.Patch(e.path.c_str(), headers, e.body, "application/json");
  return c.Post(e.path.c_str(), headers, e.body, "application/json");
}

inline void expect_exchange(httplib::Client& c, const Exchange& e, const std::string& token) {
  auto res = send(c, e, e.signed_in ? bearer(token) : httplib::Headers{});
  ASSERT_TRUE(res) << e.name;
  EXPECT_EQ(res->status, e.status) << e.name << ": " << res->body;
  if (e.detail.empty()) return;
  if (e.detail[0] == '~') {
    EXPECT_NE(res->body.find(e.detail.substr(1)), std::string::npos) << e.name << ": " << res->body;
  } else {
    auto body = nlohmann::json::parse(res->body, nullptr, false);
    EXPECT_EQ(body.value("detail", ""), e.detail) << e.name << ": " << res->body;
  }
}

// A loopback TCP connection of our own, for requests no HTTP client would send.
class RawConnection {
 public:
  explicit RawConnection(int port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~RawConnection() {
    if (fd_ >= 0) ::close(fd_);
  }
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;
  RawConnection(RawConnection&& o) noexcept : fd_(std::exchange(o.fd_, -1)), connected_(o.connected_) {}

  bool connected() const { return connected_; }

  bool send_all(std::string_view bytes) {
    while (!bytes.empty()) {
      auto n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // What arrives until the peer closes or `limit` passes: "" when nothing came in time.
  std::string read_until_closed(std::chrono::milliseconds limit) {
    std::string got;
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd p{fd_, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return got;
      char buf[16384];
      auto n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) {
        closed_ = true;
        return got;
      }
      got.append(buf, static_cast<std::size_t>(n));
    }
  }

  bool closed_by_peer() const { return closed_; }

 private:
  int fd_;
  bool connected_ = false;
  bool closed_ = false;
};

// The status and body of a raw reply ("HTTP/1.1 413 ...\r\n...\r\n\r\nbody"); status 0 when none came.
struct RawReply {
  int status = 0;
  std::string body;
};

inline RawReply parse_raw_reply(const std::string& text) {
  RawReply r;
  if (text.rfind("HTTP/1.", 0) != 0 || text.size() < 12) return r;
  r.status = std::atoi(text.c_str() + 9);
  auto end = text.find("\r\n\r\n");
  if (end != std::string::npos) r.body = text.substr(end + 4);
  return r;
}

}  // namespace vx::service::testing
