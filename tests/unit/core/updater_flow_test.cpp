/*
 * Runs the updater's check, install and restart handlers against real files, real minisign and tar
 * programs and a local test server. SetUp makes an installed prefix holding "old", packs and signs
 * a package holding "new", and serves it as version 1.5.0 to a program at 1.4.2. A test then calls
 * start() to register handlers with its options and call() to run one to its reply. The manifest
 * embeds signature_ at the time it is served, so a changed signature takes effect after the next
 * serve_manifest().
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "shell/fake_app.hpp"
#include "support/base64.hpp"
#include "support/runtime.hpp"
#include "support/test_server.hpp"
#include "updater/install.hpp"
#include "updater/updater.hpp"

namespace {

namespace fs = std::filesystem;
using vx::updater::run_program;

// A fresh directory that is removed with all its contents when the object goes, so tests leave
// nothing behind for each other.
struct TempDir {
  fs::path path;
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "vx-updater-XXXXXX").string();
    // mkdtemp replaces the six X characters in place, so it needs a writable string of its own and
    // not a literal.
    path = ::mkdtemp(tmpl.data());
  }
  ~TempDir() { fs::remove_all(path); }
};

void write_file(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  // The temporary stream closes at the end of this statement, so the bytes are written out before
  // the permissions change.
  std::ofstream(p, std::ios::binary) << bytes;
  fs::permissions(p, fs::perms::owner_all);
}

// A file that cannot be opened reads as an empty string, so a missing program shows up as a
// mismatch with "old" or "new".
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The answered flag tells a real reply from the default-constructed one.
struct Reply {
  bool answered = false;
  vx::shell::Reply reply;
};

// The three handlers driven the way the shell drives them: a call, the runtime run to idle,
// the reply and the progress events looked at.
class UpdaterFlow : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skipping in SetUp also keeps the test body from running, so a machine without minisign
    // reports a skip and not a failure.
    if (!run_program({"minisign", "-v"})) GTEST_SKIP() << "minisign is not installed (apt-get install minisign)";
    const fs::path d = tmp_.path;
    for (const char* name : {"ours", "theirs"}) {
      // -W makes a key without a password, which lets sign() run with no prompt. "ours" is the key
      // the options trust, and "theirs" signs the package that must be refused.
      auto made = run_program({"minisign", "-G", "-W", "-p", (d / (std::string(name) + ".pub")).string(),
                               "-s", (d / (std::string(name) + ".key")).string()});
      ASSERT_TRUE(made) << made.error();
    }
    write_file(prefix() / "bin" / "vexamora", "old");
    write_file(d / "pkg" / "bin" / "vexamora", "new");
    write_file(d / "pkg" / "share" / "payload", std::string(2500, 'p'));  // several download pieces
    // With -C and ".", the archive holds paths relative to the package root, such as
    // ./bin/vexamora, and none of the temporary directory.
    auto packed = run_program({"tar", "-C", (d / "pkg").string(), "-czf", (d / "pkg.tar.gz").string(), "."});
    ASSERT_TRUE(packed) << packed.error();
    package_ = read_file(d / "pkg.tar.gz");
    // The order matters: signing reads the packed file from disk, and the manifest served next
    // embeds the signature.
    signature_ = sign("ours.key");
    serve_manifest("1.5.0");
    server_.reply("GET", "/pkg.tar.gz", 200, package_, "application/gzip");
    app_.become_main_thread();
  }

  // The prefix sits alone inside root, so a listing of root reveals anything an install left
  // beside it.
  fs::path prefix() const { return tmp_.path / "root" / "app"; }

  // Signs the package file on disk, whatever the server sends, and returns the signature without
  // storing it. Callers assign it to signature_.
  std::string sign(const char* key) {
    auto s = run_program({"minisign", "-S", "-s", (tmp_.path / key).string(), "-m",
                          (tmp_.path / "pkg.tar.gz").string(), "-x", (tmp_.path / "sig").string()});
    EXPECT_TRUE(s) << s.error();
    return read_file(tmp_.path / "sig");
  }

  // A url_path that begins with a slash becomes an address on the test server. Anything else goes
  // into the manifest as it is, which is how the file address case gets through.
  void serve_manifest(const std::string& version, const std::string& url_path = "/pkg.tar.gz",
                      const char* platform = "linux-x86_64") {
    const auto manifest = vx::json::Value::object({
        {"version", version},
        {"notes", "- Faster: everything"},
        {"pub_date", "2026-12-01T10:00:00Z"},
        {"platforms", vx::json::Value::object({{platform, vx::json::Value::object({
                                                              {"url", url_path.starts_with("/") ? server_.url(url_path) : url_path},
                                                              {"signature", vx::base64::encode(signature_)},
                                                          })}})},
    });
    server_.reply("GET", "/api/v1/updates/latest", 200, vx::json::write_compact(manifest), "application/json");
  }

  vx::updater::UpdaterOptions options() {
    vx::updater::UpdaterOptions o;
    o.endpoint = server_.url("/api/v1/updates/latest");
    // The key travels as base64 over the whole .pub file, just as the manifest carries the
    // signature file.
    o.pubkey = vx::base64::encode(read_file(tmp_.path / "ours.pub"));
    o.current_version = "1.4.2";
    o.executable = prefix() / "bin" / "vexamora";
    // Small pieces make progress countable: no chunk may exceed 1000 bytes.
    o.limits.piece = 1000;
    return o;
  }

  // Each start replaces the handlers and creates a new updater, so what an earlier one remembered
  // is gone. The launch command may be an error, which the restart handler then answers with.
  void start(vx::updater::UpdaterOptions o, vx::Result<vx::updater::LaunchCommand> launch =
                                                vx::updater::LaunchCommand{"/bin/true", {"vexamora", "--minimized"}}) {
    handlers_.clear();
    vx::updater::register_updater(
        [this](std::string key, std::function<void(vx::shell::Call)> h) { handlers_[key] = std::move(h); },
        app_, runtime_, std::make_shared<vx::updater::Updater>(std::move(o)), std::move(launch));
  }

  Reply call(std::string_view key) {
    auto reply = std::make_shared<Reply>();
    vx::shell::Call c{std::string(key), vx::json::Value::object(), "main",
                      [reply](vx::shell::Reply r) {
                        // Keeps the first reply, so a later one cannot overwrite what the test
                        // examines.
                        if (reply->answered) return;
                        reply->answered = true;
                        reply->reply = std::move(r);
                      }};
    EXPECT_EQ(handlers_.count(std::string(key)), 1u) << key;
    handlers_.at(std::string(key))(std::move(c));
    // The runtime goes first, so that work it queues for the main thread is there for pump() to
    // run. There is one round of each, and the reply must have arrived by then.
    runtime_.run_until_idle();
    app_.pump();
    EXPECT_TRUE(reply->answered) << key;
    return *reply;
  }

  static std::string failure(const Reply& r) {
    const auto* f = std::get_if<vx::shell::FailureReply>(&r.reply);
    return f ? f->message : "<not a failure>";
  }
  // On a failure this returns a string value, so a later is_null() check fails too and cannot
  // mistake the error for "no update".
  static vx::json::Value value(const Reply& r) {
    const auto* j = std::get_if<vx::shell::JsonReply>(&r.reply);
    EXPECT_NE(j, nullptr) << failure(r);
    return j ? j->value : vx::json::Value("<failure>");
  }

  // Collects from all events emitted since the fixture was made. A test with several installs has
  // to compare counts before and after.
  std::vector<vx::json::Value> progress() const {
    std::vector<vx::json::Value> out;
    for (const auto& e : app_.emitted())
      if (e.event == "updater://download-progress") out.push_back(e.payload);
    return out;
  }

  void expect_prefix_untouched() {
    EXPECT_EQ(read_file(prefix() / "bin" / "vexamora"), "old");
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(prefix().parent_path())) names.push_back(e.path().filename());
    EXPECT_EQ(names, std::vector<std::string>{"app"}) << "nothing is left beside the prefix";
  }

  TempDir tmp_;
  vx::testing::TestServer server_;
  vx::shell::FakeApp app_;
  vx::ManualRuntime runtime_;
  // Declared after the app and the runtime, so the handlers are destroyed before the objects they
  // were registered with.
  std::map<std::string, std::function<void(vx::shell::Call)>> handlers_;
  std::string package_;
  std::string signature_;
};

TEST_F(UpdaterFlow, CheckThenInstallWithProgress) {
  start(options());
  const auto record = value(call(vx::updater::kCheckKey));
  EXPECT_EQ(record["version"], vx::json::Value("1.5.0"));
  EXPECT_EQ(record["currentVersion"], vx::json::Value("1.4.2"));
  EXPECT_EQ(record["notes"], vx::json::Value("- Faster: everything"));

  const auto done = call(vx::updater::kInstallKey);
  EXPECT_TRUE(value(done).is_null());
  EXPECT_EQ(read_file(prefix() / "bin" / "vexamora"), "new");

  const auto events = progress();
  ASSERT_GE(events.size(), 3u);
  EXPECT_EQ(vx::json::write_compact(events.front()),
            R"({"event":"Started","data":{"contentLength":)" + std::to_string(package_.size()) + "}}");
  EXPECT_EQ(vx::json::write_compact(events.back()), R"({"event":"Finished","data":{}})");
  std::uint64_t received = 0;
  // Skips the first and last events, Started and Finished, and leaves the pieces between them.
  for (std::size_t i = 1; i + 1 < events.size(); ++i) {
    EXPECT_EQ(events[i]["event"], vx::json::Value("Progress"));
    const auto chunk = events[i]["data"]["chunkLength"].as_u64();
    ASSERT_TRUE(chunk);
    EXPECT_LE(*chunk, 1000u);
    received += *chunk;
  }
  EXPECT_EQ(received, package_.size());
  // Rounds up, since the last piece may be short: 1001 bytes give 2000 / 1000 = 2 events.
  EXPECT_EQ(events.size() - 2, (package_.size() + 999) / 1000) << "one event per piece";

  // The page verifies by checking again: the installed version is no longer offered.
  EXPECT_TRUE(value(call(vx::updater::kCheckKey)).is_null());
  // The options still say 1.4.2, so the null answer above shows that the updater took 1.5.0 as its
  // current version after installing. Something newer than that is offered again.
  serve_manifest("1.5.1");
  EXPECT_EQ(value(call(vx::updater::kCheckKey))["version"], vx::json::Value("1.5.1"));
}

TEST_F(UpdaterFlow, CheckAnswersNullWhenNothingNewer) {
  start(options());
  // Equal and older versions, a pre-release, which ranks below its release, and build metadata,
  // which does not count in the order.
  for (const char* version : {"1.4.2", "1.4.1", "1.4.2-rc.1", "1.4.2+build.5"}) {
    serve_manifest(version);
    EXPECT_TRUE(value(call(vx::updater::kCheckKey)).is_null()) << version;
  }
  server_.reply("GET", "/api/v1/updates/latest", 204, "");
  EXPECT_TRUE(value(call(vx::updater::kCheckKey)).is_null()) << "204";
}

TEST_F(UpdaterFlow, CheckFailures) {
  start(options());
  server_.reply("GET", "/api/v1/updates/latest", 200, "{not json", "application/json");
  EXPECT_EQ(failure(call(vx::updater::kCheckKey)).rfind("Invalid update manifest: ", 0), 0u);
  // The manifest is valid and newer, but its one package is for another platform. That is an error
  // and not "no update".
  serve_manifest("1.5.0", "/pkg.tar.gz", "windows-x86_64");
  EXPECT_EQ(failure(call(vx::updater::kCheckKey)), "The update 1.5.0 has no package for platform linux-x86_64");
  server_.reply("GET", "/api/v1/updates/latest", 500, "down");
  EXPECT_EQ(failure(call(vx::updater::kCheckKey)), "Server error 500 Internal Server Error: down");
}

TEST_F(UpdaterFlow, RefusedInstallsLeaveThePrefixUntouched) {
  // The arrange step changes the server or the options for one refusal. The error is matched as a
  // prefix, and downloads says whether progress events are expected before the refusal.
  struct Case {
    const char* name;
    std::function<void(vx::updater::UpdaterOptions&)> arrange;
    const char* error;
    bool downloads;
  };
  const std::vector<Case> cases = {
      {"tampered package",
       [&](auto&) { server_.reply("GET", "/pkg.tar.gz", 200, package_ + "x", "application/gzip"); },
       "The update 1.5.0 is refused: its signature does not match the package (Signature verification failed)",
       true},
      {"signed with another key",
       [&](auto&) {
         // The manifest has to be served again here, or it would still carry the good signature.
         signature_ = sign("theirs.key");
         serve_manifest("1.5.0");
       },
       "The update 1.5.0 is refused: its signature does not match the package (Signature was made with key ",
       true},
      {"no signing key in this build", [](auto& o) { o.pubkey.clear(); },
       "Updates cannot be installed: this build carries no update signing key", false},
      {"unsigned manifest entry",
       [&](auto&) {
         signature_ = "nonsense";
         serve_manifest("1.5.0");
       },
       "The update 1.5.0 is refused: Invalid signature", false},
      {"not an installed program", [](auto& o) { o.executable = "/work/build/vexamora"; },
       "Vexamora is not running from an installed location", false},
      {"file address", [&](auto&) { serve_manifest("1.5.0", "file:///etc/passwd"); },
       "Refusing to download the update from file:///etc/passwd: only http and https are allowed", false},
      {"package too large", [](auto& o) { o.limits.max_bytes = 100; },
       "The update package is larger than 100 bytes", false},
      {"nothing offered", [&](auto&) { server_.reply("GET", "/api/v1/updates/latest", 204, ""); },
       "No update is available", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Undoes what the previous row changed: signature first, then the manifest that embeds it,
    // then the package.
    signature_ = sign("ours.key");
    serve_manifest("1.5.0");
    server_.reply("GET", "/pkg.tar.gz", 200, package_, "application/gzip");
    auto o = options();
    c.arrange(o);
    start(std::move(o));
    const std::size_t events_before = progress().size();
    const auto reply = call(vx::updater::kInstallKey);
    // A prefix match, because the message for the other key goes on with a key id that is new in
    // each run.
    EXPECT_EQ(failure(reply).rfind(c.error, 0), 0u) << failure(reply);
    expect_prefix_untouched();
    EXPECT_EQ(progress().size() > events_before, c.downloads);
  }
}

TEST_F(UpdaterFlow, RestartAsksTheShellToExitAndRecordsTheRelaunch) {
  start(options(), vx::Err{std::string("Cannot find the running program: gone")});
  EXPECT_EQ(failure(call(vx::updater::kRestartKey)), "Cannot find the running program: gone");
  EXPECT_FALSE(app_.exit_code());
  // The relaunch record belongs to the process and not to the fixture, so its unset state is
  // checked before the restart that succeeds.
  EXPECT_FALSE(vx::updater::relaunch_requested());

  start(options());
  EXPECT_TRUE(value(call(vx::updater::kRestartKey)).is_null());
  EXPECT_EQ(app_.exit_code(), 0);
  EXPECT_TRUE(vx::updater::relaunch_requested());
}

TEST(Relaunch, ReadsThisProcess) {
  auto launch = vx::updater::current_launch();
  ASSERT_TRUE(launch) << launch.error();
  EXPECT_TRUE(launch->executable.is_absolute());
  // Ties the test to the name of its own binary: renaming the build target means changing this and
  // the argv check.
  EXPECT_EQ(launch->executable.filename(), "core_updater_flow_test");
  ASSERT_FALSE(launch->argv.empty());
  EXPECT_NE(launch->argv[0].find("core_updater_flow_test"), std::string::npos);
}

}  // namespace
