/*
 * Drives the watermark commands from a test as the shell would: answer hands a call to the
 * dispatcher, runs the runtime until it is idle and returns the single reply, which text_of turns
 * into a string to compare. Pauses don't sleep; the pause hook notes their length and moves the
 * manual clock on. The hooks made by services() capture the harness itself, so it must outlive the
 * services and any work that uses them.
 */
#pragma once
// The watermark commands on the fakes: a data folder of their own, the dispatcher on a manual
// runtime, captured logs and reports, and the services pointed at a loopback test server.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "lib/commands.hpp"
#include "lib/dispatcher.hpp"
#include "shell/fake_app.hpp"
#include "support/json.hpp"
#include "support/log.hpp"
#include "support/runtime.hpp"
#include "support/test_server.hpp"
#include "watermark/services.hpp"

namespace wmtest {

namespace fs = std::filesystem;

inline fs::path make_temp_dir() {
  std::string pattern = (fs::temp_directory_path() / "vx-watermark-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp");
  return pattern;
}

// A file that is missing or can't be opened reads as an empty string, so this alone can't tell the
// two from an empty file.
inline std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The folder is created first because opening a stream does not create parents. The stream closes
// at the end of its statement, before the permissions are set.
inline void write_file(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
  fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write);
}

// A record in the file's written form; `data` is the image_data value as JSON text.
inline std::string rec(const std::string& id, const std::string& name = "logo", bool enabled = true,
                       const std::string& url = "", const std::string& data = "null") {
  // The arguments are pasted in without escaping, so they must not contain quotes or backslashes.
  // The order of the fields and the form 1.0 count, since the cache test compares this text with
  // the written record byte for byte.
  return R"({"id":")" + id + R"(","user_id":"u1","name":")" + name + R"(","position":"center","size":1.0,"opacity":0.5,"enabled":)" +
         (enabled ? "true" : "false") + R"(,"image_url":")" + url + R"(","image_data":)" + data + "}";
}

// The order of the members is also the order they are built in: data_dir needs root, the runtime
// needs the clock, and the dispatcher needs app and runtime.
struct Harness {
  fs::path root = make_temp_dir();
  fs::path data_dir = root / "data" / "com.vexamora.app";
  fs::path file = data_dir / "watermark.json";
  std::shared_ptr<vx::ManualClock> clock = std::make_shared<vx::ManualClock>();
  vx::shell::FakeApp app{data_dir};
  vx::ManualRuntime runtime{clock};
  vx::lib::Dispatcher dispatcher{app, runtime};
  std::shared_ptr<vx::log::CapturingSink> logs = std::make_shared<vx::log::CapturingSink>();
  vx::testing::TestServer server;
  // Empty means logged out. The access_token hook reads it at each call, so a test can set or
  // clear it after the harness is built.
  std::optional<std::string> token;
  // The services the commands use; a test may change them.
  std::shared_ptr<vx::watermark::Watermarks> managed;

  // Held while the hooks append to pauses or reports; tests read them once a call has run to its
  // end.
  std::mutex mu;
  std::vector<vx::Clock::duration> pauses;
  std::vector<std::string> reports;

  Harness() {
    vx::log::reset_logger_for_tests();
    vx::log::install_logger(logs);
    vx::lib::register_commands(dispatcher);
    managed = std::make_shared<vx::watermark::Watermarks>(services());
    app.manage(managed);
  }
  ~Harness() {
    vx::log::reset_logger_for_tests();
    // The error_code form keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    fs::remove_all(root, ec);
  }

  vx::watermark::WatermarkServices services() {
    vx::watermark::WatermarkServices s;
    // Two exact host names, a suffix that admits subdomains, and the loopback exception that lets
    // the test server's addresses through.
    s.hosts = {{"vexamora.com", "storage.vexamora.com"}, ".r2.dev", true};
    // The lock ends before the clock moves, so nothing that advance sets off runs while mu is
    // held.
    s.pause = [this](vx::Clock::duration d) {
      {
        std::lock_guard lock(mu);
        pauses.push_back(d);
      }
      clock->advance(d);
    };
    s.access_token = [this](vx::shell::App&) -> vx::Result<std::string> {
      if (token) return *token;
      return vx::Err{std::string("No tokens stored. Please log in.")};
    };
    s.report_error = [this](const std::string& m) {
      std::lock_guard lock(mu);
      reports.push_back(m);
    };
    s.api_base = server.url("/api/v1");
    return s;
  }

  // Runs a call to its end (tasks included) and answers its one reply.
  vx::shell::Reply answer(const std::string& command, const vx::json::Value& args) {
    // The reply callback writes into this local list, which is why the runtime is drained before
    // the function returns.
    std::vector<vx::shell::Reply> replies;
    EXPECT_TRUE(dispatcher.handle(
        vx::shell::Call{command, args, "main", [&](vx::shell::Reply r) { replies.push_back(std::move(r)); }}));
    runtime.run_until_idle();
    // Catches a command that never replies as well as one that replies twice; without a reply the
    // caller gets a failure to compare instead of reading an empty list.
    EXPECT_EQ(replies.size(), 1u) << command;
    return replies.empty() ? vx::shell::Reply{vx::shell::FailureReply{"no reply"}} : replies.front();
  }
  vx::shell::Reply answer_text(const std::string& command, std::string_view args_json) {
    auto args = vx::json::parse(args_json);
    EXPECT_TRUE(args.ok()) << args_json;
    return answer(command, args.ok() ? *args : vx::json::Value::object());
  }

  // The reply as text: compact JSON, or "error: " and the failure text.
  std::string reply_text(const std::string& command, std::string_view args_json = "{}") {
    return text_of(answer_text(command, args_json));
  }
  std::string reply_for(const std::string& command, const vx::json::Value& args) { return text_of(answer(command, args)); }

  // Failures get the prefix "error: ", while a successful string arrives as JSON, in quotes, so
  // the two can't be confused.
  static std::string text_of(const vx::shell::Reply& reply) {
    if (auto* j = std::get_if<vx::shell::JsonReply>(&reply)) return vx::json::write_compact(j->value);
    if (auto* f = std::get_if<vx::shell::FailureReply>(&reply)) return "error: " + f->message;
    return "<raw>";
  }

  std::vector<std::string> messages() const { return logs->messages(); }
};

}  // namespace wmtest
