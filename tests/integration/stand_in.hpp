#pragma once
// The service stand-in on a free port, for tests of the real program: it binds port 0 and the
// test reads the address from its first lines, so tests never clash with `tools/run`.
#include <signal.h>

#include <filesystem>
#include <regex>
#include <string>
#include <vector>
#include <string_view>

#include "integration/desktop.hpp"
#include "support/http.hpp"
#include "support/json.hpp"

namespace vxtest {

class StandIn {
 public:
  // `test_controls`: with the fault and journal routes.
  StandIn(const std::filesystem::path& home, bool test_controls)
      : log_(home / "service.txt"),
        process_({"/bin/sh", "-c",
                  "exec '" VEXAMORA_SERVICE_BINARY "' --port 0 " + std::string(test_controls ? "--test-controls " : "") +
                      "--data '" + (home / "service").string() + "' >'" + log_.string() + "' 2>&1"}) {
    std::smatch found;
    wait_until([&] {
      const std::string out = read_file(log_);
      if (!std::regex_search(out, found, std::regex("listening on (http://\\S+)"))) return false;
      origin_ = found[1];
      return true;
    });
  }
  // Its handlers may sit in a held reply: ended without waiting for them (as when it goes).
  void stop() {
    process_.signal(SIGKILL);
    process_.wait();
  }

  // Empty when it did not start.
  const std::string& origin() const { return origin_; }
  std::string output() const { return read_file(log_); }

  vx::http::Outcome post(const std::string& path, const vx::json::Value& body) const {
    return vx::http::post_json(vx::http::Client(), origin_ + path, vx::json::write_compact(body));
  }
  // The requests to `path` the journal holds (test controls only), of one method when given one: a
  // page's cross-origin calls come with their preflight.
  std::vector<vx::json::Value> journal(std::string_view path, std::string_view method = "") const {
    std::string query = "/_test/journal?path=" + std::string(path);
    if (!method.empty()) query += "&method=" + std::string(method);
    auto reply = vx::http::get(vx::http::Client(), origin_ + query);
    if (!reply || reply->status != 200) return {};
    auto parsed = vx::json::parse(reply->body);
    const vx::json::Value* list = parsed ? parsed->find("requests") : nullptr;
    return list && list->is_array() ? *list->as_array() : std::vector<vx::json::Value>{};
  }

  std::size_t requests_to(std::string_view path, std::string_view method = "") const {
    return journal(path, method).size();
  }

  // The bodies of the POSTs to `path`.
  std::vector<std::string> posted_bodies(std::string_view path) const {
    std::vector<std::string> bodies;
    for (const vx::json::Value& request : journal(path, "POST")) {
      const vx::json::Value* body = request.find("body");
      if (body && body->as_string()) bodies.push_back(*body->as_string());
    }
    return bodies;
  }

 private:
  std::filesystem::path log_;
  Process process_;
  std::string origin_;
};

}  // namespace vxtest
