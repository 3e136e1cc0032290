// The editor window: what a new one is built with, the three scripts to the letter, an open one
// only focused, the token read before any window is touched, and each way the routine fails.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "lib/dispatcher.hpp"
#include "screenshot/editor_window.hpp"
#include "shell/fake_app.hpp"
#include "support/log.hpp"
#include "support/runtime.hpp"

namespace {

using vx::shell::FakeApp;
using vx::shell::FakeWindow;

constexpr const char* kTarget = "vexamora_lib::screenshot";
constexpr const char* kApiBase = "https://service.test/api/v1";

// The timer script a page gets, written out by hand.
std::string data_script(const std::string& uri_literal, const std::string& user_literal) {
  return "setTimeout(function() {\n"
         "            window.__SCREENSHOT_DATA__ = " + uri_literal + ";\n"
         "            window.user_id = " + user_literal + ";\n"
         "            console.log('Base64 image data set, length:', window.__SCREENSHOT_DATA__.length);\n"
         "            window.dispatchEvent(new CustomEvent('screenshot-data-ready', {\n"
         "                detail: { dataLength: window.__SCREENSHOT_DATA__.length }\n"
         "            }));\n"
         "            console.log('screenshot-data-ready event dispatched');\n"
         "        }, 500);";
}

struct Harness {
  FakeApp app;
  std::shared_ptr<vx::log::CapturingSink> logs = std::make_shared<vx::log::CapturingSink>();
  std::optional<std::string> user_id = "user-1";
  vx::Result<std::string> token = std::string("tok-1");
  int token_reads = 0;
  // What the shell held when the token was read.
  std::vector<std::vector<std::string>> editor_at_token_read;
  bool editor_existed_at_token_read = false;
  std::shared_ptr<vx::screenshot::Screenshots> s;

  Harness() {
    vx::log::reset_logger_for_tests();
    vx::log::install_logger(logs);
    vx::screenshot::ScreenshotServices services;
    services.clock = std::make_shared<vx::ManualClock>();
    services.access_token = [this](vx::shell::App&) {
      ++token_reads;
      auto editor = app.fake_window("editor");
      editor_existed_at_token_read = editor != nullptr;
      editor_at_token_read.push_back(editor ? editor->operations() : std::vector<std::string>{});
      return token;
    };
    services.user_id = [this](vx::shell::App&) { return user_id; };
    services.api_base = kApiBase;
    s = std::make_shared<vx::screenshot::Screenshots>(std::move(services));
    app.manage(s);
  }
  ~Harness() { vx::log::reset_logger_for_tests(); }

  vx::Status open(std::string_view payload) {
    return vx::screenshot::open_editor_window_with_base64(app, payload);
  }
  std::shared_ptr<FakeWindow> editor() { return app.fake_window("editor"); }
};

TEST(EditorWindow, ANewWindowIsBuiltMaximizedAndGetsTheThreeScriptsAfterTheToken) {
  Harness h;
  ASSERT_TRUE(h.open("iVBORw0KGgo="));
  auto editor = h.editor();
  ASSERT_TRUE(editor);
  const auto& o = editor->options();
  EXPECT_EQ(o.url, "/screenshot-editor/dist/index.html");
  EXPECT_EQ(o.title, "Screenshot Editor");
  EXPECT_EQ(o.size, (vx::shell::LogicalSize{1200, 800}));
  EXPECT_EQ(o.min_size, (vx::shell::LogicalSize{800, 600}));
  EXPECT_FALSE(o.max_size);
  EXPECT_TRUE(o.maximized && o.centered && o.visible && o.focused && o.focusable);
  EXPECT_TRUE(o.resizable && o.minimizable && o.maximizable && o.closable);
  EXPECT_TRUE(o.decorations && !o.transparent && !o.always_on_top && !o.skip_taskbar);
  EXPECT_TRUE(editor->maximized());
  EXPECT_TRUE(editor->focused());

  EXPECT_EQ(h.token_reads, 1);
  EXPECT_FALSE(h.editor_existed_at_token_read) << "the window was built before the token was read";
  EXPECT_EQ(editor->scripts(), (std::vector<std::string>{
                                   R"(window.__API_URL__ = "https://service.test/api/v1")",
                                   R"(window.__ACCESS_TOKEN__ = "tok-1";)",
                                   data_script(R"("data:image/png;base64,iVBORw0KGgo=")", R"("user-1")"),
                               }));
  std::vector<std::string> info;
  for (const auto& r : h.logs->records()) {
    if (r.target == kTarget && r.level == vx::log::Level::Info) info.push_back(r.message);
  }
  EXPECT_EQ(info, (std::vector<std::string>{"open_editor_window_with_base64 called (base64 length: 12)",
                                            "Creating new editor window...", "✅ Image data sent to frontend",
                                            "✅ Editor window opened/focused with base64 data"}));
}

TEST(EditorWindow, TheDataUriAndTheValuesReachThePageAsLiterals) {
  struct Case {
    const char* name;
    std::string payload;
    std::string uri_literal;
  };
  const std::vector<Case> cases = {
      {"bare base64", "AAAA", R"("data:image/png;base64,AAAA")"},
      {"a data URI with leading blanks is kept whole", "  \tdata:image/jpeg;base64,/9j/ \n",
       R"("  \tdata:image/jpeg;base64,/9j/ \n")"},
      {"the ten bytes are enough", "data:imagey", R"("data:imagey")"},
      {"the mark is case-sensitive", "DATA:image/png;base64,AA", R"("data:image/png;base64,DATA:image/png;base64,AA")"},
      {"quotes, backslashes, controls and separators stay in the string", "a\"b\\c\nd\x01\xE2\x80\xA8\xC3\xA9/",
       R"("data:image/png;base64,a\"b\\c\nd\u0001\u2028é/")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    h.user_id = "o'brien\\x\"\n";
    ASSERT_TRUE(h.open(c.payload));
    const auto scripts = h.editor()->scripts();
    ASSERT_EQ(scripts.size(), 3u);
    EXPECT_EQ(scripts[2], data_script(c.uri_literal, R"("o'brien\\x\"\n")"));
  }
}

TEST(EditorWindow, NoUserIdAndNoTokenStillHandOverTheImage) {
  Harness h;
  h.user_id.reset();
  h.token = vx::Err{std::string("No tokens stored. Please log in.")};
  ASSERT_TRUE(h.open("AAAA"));
  const auto scripts = h.editor()->scripts();
  ASSERT_EQ(scripts.size(), 3u);
  EXPECT_EQ(scripts[1], R"(window.__ACCESS_TOKEN__ = "";)");
  EXPECT_EQ(scripts[2], data_script(R"("data:image/png;base64,AAAA")", R"("unknown")"));
  EXPECT_TRUE(h.logs->contains(vx::log::Level::Warn, kTarget, "⚠️ No User ID found for editor! Using 'unknown'"));
  for (const auto& m : h.logs->messages()) EXPECT_EQ(m.find("token"), std::string::npos) << m;
}

TEST(EditorWindow, AnOpenWindowIsOnlyFocusedAndGetsTheScriptsAgain) {
  Harness h;
  ASSERT_TRUE(h.open("AAAA"));
  auto editor = h.editor();
  ASSERT_TRUE(editor->minimize());
  h.token = std::string("tok-2");
  ASSERT_TRUE(h.open("BBBB"));
  EXPECT_EQ(h.editor(), editor) << "a second window was built";
  EXPECT_EQ(editor->operations(), (std::vector<std::string>{"eval", "eval", "eval", "minimize", "set_focus", "eval",
                                                           "eval", "eval"}));
  // The token was read before the focus request.
  ASSERT_EQ(h.editor_at_token_read.size(), 2u);
  EXPECT_EQ(h.editor_at_token_read[1].back(), "minimize");
  EXPECT_TRUE(editor->is_minimized().value()) << "focusing restored the window";
  const auto scripts = editor->scripts();
  ASSERT_EQ(scripts.size(), 6u);
  EXPECT_EQ(scripts[4], R"(window.__ACCESS_TOKEN__ = "tok-2";)");
  EXPECT_EQ(scripts[5], data_script(R"("data:image/png;base64,BBBB")", R"("user-1")"));
  EXPECT_TRUE(h.logs->contains(vx::log::Level::Info, kTarget, "Editor window already exists, focusing..."));
}

TEST(EditorWindow, FailuresAnswerTheirTextAndUndoNothing) {
  // White space only, Unicode's included: refused before the token or any window.
  for (std::string payload : {"", " \t\r\n", "\xE3\x80\x80\xC2\xA0"}) {
    Harness h;
    h.user_id.reset();
    auto r = h.open(payload);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Received empty base64 payload");
    EXPECT_EQ(h.token_reads, 0);
    EXPECT_TRUE(h.app.windows().empty());
    EXPECT_TRUE(h.logs->contains(vx::log::Level::Warn, kTarget, "⚠️ No User ID found for editor! Using 'unknown'"));
  }
  {
    Harness h;
    ASSERT_TRUE(h.open("AAAA"));
    h.editor()->fail_next("set_focus", "no display");
    auto r = h.open("BBBB");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Failed to focus window: no display");
    EXPECT_EQ(h.editor()->scripts().size(), 3u) << "scripts went to a window that was not focused";
  }
  {
    // The first two scripts' failures are ignored; the data script's is the answer, and the
    // window stays.
    Harness h;
    ASSERT_TRUE(h.open("AAAA"));
    for (const char* m : {"first", "second", "third"}) h.editor()->fail_next("eval", m);
    auto r = h.open("BBBB");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Failed to set screenshot data: third");
    ASSERT_TRUE(h.editor());
    EXPECT_FALSE(h.editor()->destroyed());
  }
  {
    FakeApp bare;
    auto r = vx::screenshot::open_editor_window_with_base64(bare, "AAAA");
    ASSERT_FALSE(r);
    EXPECT_TRUE(bare.windows().empty());
  }
}

// The page command: null on success, the routine's text on failure, and the bridge's own
// refusal of a missing or non-text payload before anything runs.
TEST(EditorWindow, TheCommandRepliesNullOrTheFailureText) {
  Harness h;
  vx::ManualRuntime runtime{std::make_shared<vx::ManualClock>()};
  vx::lib::Dispatcher dispatcher{h.app, runtime};
  vx::screenshot::register_editor_commands(dispatcher);
  EXPECT_EQ(dispatcher.runs("open_editor_window_with_base64"), vx::lib::Runs::Task);
  auto call = [&](std::string_view args) -> std::string {
    std::vector<vx::shell::Reply> replies;
    auto parsed = vx::json::parse(args);
    EXPECT_TRUE(dispatcher.handle(vx::shell::Call{"open_editor_window_with_base64", *parsed, "area-overlay-0",
                                                  [&](vx::shell::Reply r) { replies.push_back(std::move(r)); }}));
    runtime.run_until_idle();
    if (replies.size() != 1) return "<replies: " + std::to_string(replies.size()) + ">";
    if (auto* f = std::get_if<vx::shell::FailureReply>(&replies[0])) return "ERR " + f->message;
    return vx::json::write_compact(std::get<vx::shell::JsonReply>(replies[0]).value);
  };
  EXPECT_EQ(call(R"({"base64Data":" \n"})"), "ERR Received empty base64 payload");
  EXPECT_EQ(h.token_reads, 0);
  EXPECT_EQ(call(R"({"base64Data":"AAAA"})"), "null");
  EXPECT_EQ(h.editor()->scripts().size(), 3u);
  const std::string missing = call("{}");
  EXPECT_TRUE(missing.starts_with("ERR invalid args `base64Data` for command `open_editor_window_with_base64`"))
      << missing;
  EXPECT_TRUE(call(R"({"base64Data":null})").starts_with("ERR invalid args `base64Data`"));
  EXPECT_EQ(h.token_reads, 1) << "the routine ran for a refused argument";
}

}  // namespace
