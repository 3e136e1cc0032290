// The page bridge on the real WebKitGTK: commands and their reply kinds, the raw-byte path, events
// both ways, the CSP, navigation, foreign origins, storage and the eval queue.
#include <httplib.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <sstream>

#include "integration/shell_test_support.hpp"
#include "shell/grant.hpp"
#include "shell/gtk/gtk_window.hpp"

namespace vxtest {
namespace {

using Bridge = ShellFixture;

struct InvokeCase {
  std::string name;
  std::string window;  // label of the calling window
  std::string call;    // a promise, in page terms
  std::string expect;  // what the page reports, as JSON
};

TEST_F(Bridge, InvokeAnswersEachReplyKindOnce) {
  auto main = open("main");
  auto widget = open("compare-widget-0");
  const std::string fail_text = "Something \\\"went\\\" wrong \\u2028 here";
  const std::vector<InvokeCase> cases = {
      {"json", "main", "invoke('echo', {a: [1, 'x', null], b: {c: true}})", R"({"ok":{"a":[1,"x",null],"b":{"c":true}}})"},
      {"no-args", "main", "invoke('echo')", R"({"ok":{}})"},
      {"null-args", "main", "invoke('echo', null)", R"({"ok":{}})"},
      {"array-args", "main", "invoke('echo', [1])",
       R"({"err":"invalid args for command echo: expected an object","type":"string"})"},
      {"failure", "main", "invoke('fail')", R"({"err":")" + fail_text + R"(","type":"string"})"},
      {"unknown", "main", "invoke('no_such_command')", R"({"err":"Command no_such_command not found","type":"string"})"},
      {"from-thread", "main", "invoke('later')", R"({"ok":"from a thread"})"},
      {"first-answer-wins", "main", "invoke('twice')", R"({"ok":"first"})"},
      {"never-answered", "main", "invoke('drop')", R"({"err":"Command drop failed: no reply","type":"string"})"},
      {"caller-is-native", "compare-widget-0", "invoke('whoami')", R"({"ok":"compare-widget-0"})"},
      {"label", "compare-widget-0", "__VEXAMORA_INTERNALS__.metadata.currentWindow.label", R"({"ok":"compare-widget-0"})"},
      {"version", "main", "invoke('plugin:app|version')", R"({"ok":"1.4.2"})"},
      {"app-name", "main", "invoke('plugin:app|name')", R"({"ok":"Vexamora"})"},
      {"not-granted-key", "main", "invoke('plugin:window|set_position', {})",
       R"({"err":"Command plugin:window|set_position not allowed by ACL","type":"string"})"},
      {"not-granted-window", "compare-widget-0", "invoke('plugin:event|emit', {event: 'x'})",
       R"({"err":"Command plugin:event|emit not allowed by ACL","type":"string"})"},
      {"later-issue", "main", "invoke('plugin:updater|check')",
       R"({"err":")" + vx::shell::unsupported_text("plugin:updater|check") + R"(","type":"string"})"},
      {"opener-scope", "main", "invoke('plugin:opener|open_url', {url: 'file:///etc/passwd'})",
       R"({"err":"Not allowed to open url file:///etc/passwd","type":"string"})"},
      {"fs-scope", "main", "invoke('plugin:fs|read_file', {path: '/etc/passwd'})",
       R"({"err":"forbidden path: /etc/passwd","type":"string"})"},
      {"bad-event-name", "main", "invoke('plugin:event|emit', {event: 'a b'})",
       R"({"err":"Event name must include only alphanumeric characters, `-`, `/`, `:` and `_`.","type":"string"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto& window = c.window == "main" ? *main : *widget;
    auto got = ask(window, c.name, settle(c.name, c.call));
    ASSERT_TRUE(got);
    EXPECT_EQ(json::write_compact(*got), json::write_compact(parse_json(c.expect)));
  }
  // A program command runs in every window, the grant only concerns "plugin:" keys.
  EXPECT_EQ(handler_.report_count("first-answer-wins"), 1u);
}

// A page's description of an ArrayBuffer holds the test pattern of `size` bytes.
void expect_pattern(const json::Value& described, std::size_t size) {
  EXPECT_EQ(*described.find("type")->as_string(), "ArrayBuffer");
  EXPECT_EQ(described.find("length")->as_u64(), size);
  const auto expected = ReportingHandler::pattern(size);
  for (const auto& pair : *described.find("at")->as_array()) {
    const auto index = *(*pair.as_array())[0].as_u64();
    EXPECT_EQ((*pair.as_array())[1].as_u64(), expected[index]) << "byte " << index;
  }
}

// Processes started by this one (the web processes), however many levels down.
bool descends_from_us(const std::string& pid) {
  std::string at = pid;
  for (int level = 0; level < 4; ++level) {
    std::ifstream stat("/proc/" + at + "/stat");
    std::string line;
    if (!std::getline(stat, line) || line.rfind(')') == std::string::npos) return false;
    std::istringstream rest(line.substr(line.rfind(')') + 2));
    std::string state, parent;
    rest >> state >> parent;
    if (parent == std::to_string(getpid())) return true;
    if (parent == "0" || parent == "1") return false;
    at = parent;
  }
  return false;
}

// The inodes of the raw reply regions that a process maps.
std::set<std::string> raw_regions_mapped_by(const std::filesystem::path& process) {
  std::set<std::string> inodes;
  std::ifstream maps(process / "maps");
  std::string line;
  while (std::getline(maps, line)) {
    if (line.find("memfd:vexamora-raw") == std::string::npos) continue;
    std::istringstream fields(line);
    std::string range, perms, offset, device, inode;
    fields >> range >> perms >> offset >> device >> inode;
    inodes.insert(inode);
  }
  return inodes;
}

// Whether a process started by this one maps one of this process's raw reply regions.
bool a_web_process_maps_our_regions() {
  const auto ours = raw_regions_mapped_by("/proc/self");
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string pid = entry.path().filename();
    if (pid.find_first_not_of("0123456789") != std::string::npos || !descends_from_us(pid)) continue;
    for (const auto& inode : raw_regions_mapped_by(entry.path())) {
      if (ours.contains(inode)) return true;
    }
  }
  return false;
}

TEST_F(Bridge, RawRepliesArriveAsExactArrayBuffers) {
  auto window = open("main");
  struct RawCase {
    std::string name;
    std::size_t size;
  };
  for (const RawCase& c : {RawCase{"raw-8mb", 8u << 20}, RawCase{"raw-empty", 0}, RawCase{"raw-odd", 4097}}) {
    SCOPED_TRACE(c.name);
    auto got = ask(*window, c.name,
                   settle(c.name, "invoke('raw', {size: " + std::to_string(c.size) + "}).then(describeBytes)"));
    ASSERT_TRUE(got);
    ASSERT_TRUE(got->find("ok")) << json::write_compact(*got);
    expect_pattern(*got->find("ok"), c.size);
  }
  // A buffer handed back is refilled by the next reply of its size, which still holds exactly its
  // own bytes; one of another size gets a buffer of its own.
  auto recycled = ask(*window, "recycled", settle("recycled", R"(invoke('raw', {size: 4097}).then(first => {
      new Uint8Array(first).fill(0);
      __VEXAMORA_INTERNALS__.recycle(first);
      return invoke('raw', {size: 4096}).then(other => invoke('raw', {size: 4097}).then(second =>
        ({reused: second === first, other: other !== first && other.byteLength, second: describeBytes(second)})));
    }))"));
  ASSERT_TRUE(recycled && recycled->find("ok")) << (recycled ? json::write_compact(*recycled) : "");
  EXPECT_EQ(recycled->find("ok")->find("reused")->as_bool(), true);
  EXPECT_EQ(recycled->find("ok")->find("other")->as_u64(), 4096u);
  EXPECT_EQ(json::write_compact(*recycled->find("ok")->find("second")),
            R"({"type":"ArrayBuffer","length":4097,"at":[[0,7],[1,38],[4095,232],[4096,7]]})");

  // A slot is handed out once: taking it again finds nothing.
  auto twice = ask(*window, "take-twice", R"(
    fetch('ipc://localhost/raw', {method: 'POST', body: '{"size": 16}'}).then(r => {
      const slot = Number(r.headers.get('X-Vexamora-Raw-Slot'));
      const first = window.__vexamoraTakeRaw(slot);
      const second = window.__vexamoraTakeRaw(slot);
      report('take-twice', [first instanceof ArrayBuffer, second]);
    });)");
  ASSERT_TRUE(twice);
  EXPECT_EQ(json::write_compact(*twice), "[true,null]");
}

// Room reserved before the page has loaded (as the overlays' pre-creation does) is mapped by the
// page's process ahead of any reply, and carries the first reply of its size without a new region.
TEST_F(Bridge, AReservedRegionIsMappedAheadAndCarriesTheFirstReply) {
  auto window = open("main");
  const shell::RawPool& pool = *std::static_pointer_cast<shell::GtkWindow>(window)->raw_pool();
  constexpr std::size_t kSize = 8u << 20;
  ASSERT_TRUE(window->reserve_raw_replies(kSize));
  ASSERT_TRUE(window->reserve_raw_replies(kSize));  // the idle one fits: nothing new
  EXPECT_EQ(pool.region_count(), 1u);
  EXPECT_TRUE(pump_until(a_web_process_maps_our_regions, 10s));

  auto got = ask(*window, "reserved", settle("reserved", "invoke('raw', {size: " + std::to_string(kSize) + "}).then(describeBytes)"));
  ASSERT_TRUE(got && got->find("ok")) << (got ? json::write_compact(*got) : "");
  expect_pattern(*got->find("ok"), kSize);
  EXPECT_EQ(pool.region_count(), 1u);
}

TEST_F(Bridge, EventsGoBothWays) {
  auto main = open("main");
  auto other = open("editor");
  std::vector<json::Value> heard;
  app_->listen("pong", [&](const json::Value& payload) { heard.push_back(payload); });
  const std::string listen = R"(
    __VEXAMORA_INTERNALS__.listen('ping', e => report('ping-' + LABEL, e)).then(unlisten => {
      window.unlistenPing = unlisten;
      return __VEXAMORA_INTERNALS__.listen('sentinel', e => report('sentinel-' + LABEL, e.payload));
    }).then(() => report('listening-' + LABEL, true));)";
  for (auto* window : {main.get(), other.get()}) {
    std::string script = listen;
    for (auto at = script.find("LABEL"); at != std::string::npos; at = script.find("LABEL")) {
      script.replace(at, 5, "'" + window->label() + "'");
    }
    ASSERT_TRUE(ask(*window, "listening-" + window->label(), script));
  }

  // Native to one window only, then to all.
  app_->emit_to("editor", "ping", json::parse(R"({"to":"editor","text":"\u2028"})").value());
  ASSERT_TRUE(pump_until([&] { return handler_.report("ping-editor").has_value(); }));
  const json::Value record = *handler_.report("ping-editor");
  EXPECT_EQ(*record.find("event")->as_string(), "ping");
  EXPECT_TRUE(record.find("id")->as_u64());
  EXPECT_EQ(json::write_compact(*record.find("payload")), R"({"to":"editor","text":")" "\xE2\x80\xA8" R"("})");
  app_->emit("sentinel", json::Value(1));
  ASSERT_TRUE(pump_until([&] { return handler_.report("sentinel-main").has_value(); }));
  EXPECT_FALSE(handler_.report("ping-main")) << "emit_to reached another window";

  // Page to native and to every page listener; the unlistened page hears nothing more.
  ASSERT_TRUE(ask(*main, "unlistened", "window.unlistenPing().then(() => report('unlistened', true));"));
  ASSERT_TRUE(ask(*main, "emitted", settle("emitted", "__VEXAMORA_INTERNALS__.emit('ping', {from: 'main'})")));
  ASSERT_TRUE(pump_until([&] { return handler_.report_count("ping-editor") == 2; }));
  ASSERT_TRUE(ask(*main, "emitted-pong", settle("emitted-pong", "__VEXAMORA_INTERNALS__.emitTo('editor', 'pong', [1, 2])")));
  ASSERT_EQ(heard.size(), 1u);
  EXPECT_EQ(json::write_compact(heard[0]), "[1,2]");
  app_->emit("sentinel", json::Value(2));
  ASSERT_TRUE(pump_until([&] { return handler_.report_count("sentinel-main") == 2; }));
  EXPECT_EQ(handler_.report_count("ping-main"), 0u);
}

TEST_F(Bridge, ContentSecurityPolicyAdmitsHashedInlineScriptsOnly) {
  auto window = open("main");
  auto got = ask(*window, "inline", R"(
    const s = document.createElement('script');
    s.textContent = 'window.injectedRan = true;';
    document.body.appendChild(s);
    setTimeout(() => report('inline', {hashed: window.inlineRan === true, injected: window.injectedRan === true}), 50);)");
  ASSERT_TRUE(got);
  EXPECT_EQ(json::write_compact(*got), R"({"hashed":true,"injected":false})");
  ASSERT_TRUE(pump_until([&] { return handler_.report("csp-violation").has_value(); }));
  EXPECT_EQ(*handler_.report("csp-violation")->find("directive")->as_string(), "script-src-elem");
}

// A window's page globals are on `window` before the page's own first script runs, intact
// whatever characters they hold; a window given none has none.
TEST_F(Bridge, PageGlobalsArriveBeforeThePageScriptsRun) {
  const std::string odd = "http://127.0.0.1:1/api/v1\xE2\x80\xA8</script>\"'\\";
  shell::WindowOptions options;
  options.label = "main";
  options.title = "shell test globals";
  options.size = {320, 240};
  options.page_globals.emplace_back("__API_URL__", json::Value(odd));
  auto with = app_->create_window(options);
  ASSERT_TRUE(with);
  auto got = ask(**with, "with", "report('with', window.startGlobals);");
  ASSERT_TRUE(got);
  EXPECT_EQ(*got->find("apiUrl")->as_string(), odd);

  auto without = open("editor");
  got = ask(*without, "without", "report('without', window.startGlobals);");
  ASSERT_TRUE(got);
  EXPECT_EQ(json::write_compact(*got), R"({"apiUrl":null})");
}

TEST_F(Bridge, WindowsStayOnTheAppOrigin) {
  // A navigation no one clicked is refused without launching anything. Asked until an answer
  // arrives: calls made while the refused navigation is pending may be dropped by WebKit.
  auto scripted = open("editor", "/index.html?navigate=https://example.com/scripted");
  ASSERT_TRUE(pump_until([&] {
    (void)scripted->eval("report('stayed', location.href);");
    pump_for(20ms);
    return handler_.report("stayed").has_value();
  }));
  EXPECT_EQ(*handler_.report("stayed")->as_string(), "vexamora://localhost/index.html?navigate=https://example.com/scripted");
  EXPECT_TRUE(opened().empty());

  // A click on a web link opens the default browser and the window stays.
  auto window = open("main");
  ASSERT_TRUE(window->eval("document.getElementById('outside').click();"));
  ASSERT_TRUE(pump_until([&] {
    (void)window->eval("report('outside', location.pathname);");
    pump_for(20ms);
    return handler_.report("outside").has_value();
  }));
  EXPECT_EQ(*handler_.report("outside")->as_string(), "/index.html");
  EXPECT_EQ(opened(), std::vector<std::string>{"https://example.com/page"});

  // A link within the origin navigates; scripts sent meanwhile run in the new page.
  ASSERT_TRUE(window->eval("document.getElementById('inside').click();"));
  ASSERT_TRUE(pump_until([&] {
    (void)window->eval("if (document.title === 'Second page') report('second', location.pathname);");
    pump_for(20ms);
    return handler_.report("second").has_value();
  }));
  EXPECT_EQ(*handler_.report("second")->as_string(), "/second.html");
}

// Scripts sent while the page loads wait for its own scripts, module ones included, and then run in
// the order they were sent. Several windows at once make a module that is still running likelier.
TEST_F(Bridge, ScriptsSentBeforeLoadRunAfterThePageScriptsInOrder) {
  std::vector<shell::WindowPtr> windows;
  for (const char* label : {"main", "editor", "settings", "overlay-0"}) {
    windows.push_back(open(label, "/index.html", false));
    for (int i = 1; i <= 3; ++i) {
      ASSERT_TRUE(windows.back()->eval("window.order = (window.order || []).concat(window.moduleRan ? " +
                                       std::to_string(i) + " : 'early');"));
    }
  }
  for (const auto& window : windows) {
    const std::string key = "order-" + window->label();
    auto got = ask(*window, key, "report('" + key + "', {order: window.order, title: document.title});");
    ASSERT_TRUE(got);
    EXPECT_EQ(json::write_compact(*got), R"({"order":[1,2,3],"title":"Bridge fixture"})") << window->label();
  }
}

TEST_F(Bridge, LocalStorageIsSharedByAllWindows) {
  auto first = open("main");
  ASSERT_TRUE(ask(*first, "stored", "localStorage.setItem('shared-key', 'v1'); report('stored', true);"));
  auto second = open("editor", "/second.html");
  auto got = ask(*second, "read", "report('read', localStorage.getItem('shared-key'));");
  ASSERT_TRUE(got);
  EXPECT_EQ(*got->as_string(), "v1");
}

// A page from a loopback server in one of our windows: the bridge refuses it and it gets no raw
// reader, while the program's own page in the same app still works.
class ForeignOrigin : public ShellFixture {
 protected:
  void SetUp() override {
    server_.Get("/", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(R"(<!doctype html><title>foreign</title><script>
        const tell = v => fetch('/result?v=' + encodeURIComponent(JSON.stringify(v)));
        const hasReader = typeof window.__vexamoraTakeRaw;
        window.__VEXAMORA_INTERNALS__.invoke('echo', {x: 1})
          .then(v => tell({accepted: v, hasReader}), e => tell({refused: String(e), hasReader}));
        </script>)", "text/html");
    });
    server_.Get("/result", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(result_mutex_);
      result_ = req.get_param_value("v");
      res.set_content("ok", "text/plain");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    ShellFixture::SetUp();
  }
  void TearDown() override {
    ShellFixture::TearDown();
    server_.stop();
    if (thread_.joinable()) thread_.join();
  }
  void adjust(shell::GtkAppOptions& options) override {
    options.extra_navigation_origins = {origin()};
  }
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::string result() {
    std::lock_guard lock(result_mutex_);
    return result_;
  }

  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::mutex result_mutex_;
  std::string result_;
};

TEST_F(ForeignOrigin, CommandsFromAnotherOriginAreRefused) {
  auto window = open("main");
  ASSERT_TRUE(ask(*window, "ready", "report('ready', true);"));
  ASSERT_TRUE(window->eval("location.href = " + json::write_script_literal(json::Value(origin() + "/")) + ";"));
  ASSERT_TRUE(pump_until([&] { return !result().empty(); }));
  const json::Value got = parse_json(result());
  EXPECT_FALSE(got.find("accepted")) << result();
  EXPECT_TRUE(got.find("refused")) << result();
  EXPECT_EQ(*got.find("hasReader")->as_string(), "undefined");
  const auto seen = handler_.seen();
  EXPECT_EQ(std::count(seen.begin(), seen.end(), "echo"), 0) << "the handler ran a foreign call";
}

// A bridge with a small body cap, so the refusal shows without sending hundreds of megabytes.
class CappedBodies : public ShellFixture {
 protected:
  void adjust(shell::GtkAppOptions& options) override { options.max_command_body = 4096; }
};

TEST_F(CappedBodies, ABodyAboveTheCapIsRefusedUnreadWithAClearFailure) {
  auto window = open("main");
  // {"s":"..."} is 8 bytes besides the text.
  const std::vector<std::pair<std::size_t, std::string>> cases = {
      {4088, R"({"ok":true})"},
      {4089, R"({"err":"Command echo failed: its arguments are larger than 4 KiB","type":"string"})"},
      {1 << 20, R"({"err":"Command echo failed: its arguments are larger than 4 KiB","type":"string"})"},
  };
  for (const auto& [length, expect] : cases) {
    const std::string name = "body-" + std::to_string(length);
    SCOPED_TRACE(name);
    auto got = ask(*window, name,
                   settle(name, "invoke('echo', {s: 'x'.repeat(" + std::to_string(length) + ")}).then(r => r.s.length === " +
                                    std::to_string(length) + ")"));
    ASSERT_TRUE(got);
    EXPECT_EQ(json::write_compact(*got), json::write_compact(parse_json(expect)));
  }
  const auto seen = handler_.seen();
  EXPECT_EQ(std::count(seen.begin(), seen.end(), "echo"), 1) << "a refused call reached the handler";
}

}  // namespace
}  // namespace vxtest
