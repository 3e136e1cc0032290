// The editor window: what a new one is built with, the three scripts to the letter, an open one
// only focused, the token read before any window is touched, and each way the routine fails; the
// editor built ahead (hidden, then shown by a hand-over, then built again after a close) and the
// event fired at once for a page that said it listens.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "lib/dispatcher.hpp"
#include "lib/window_events.hpp"
#include "screenshot/editor_window.hpp"
#include "shell/fake_app.hpp"
#include "support/log.hpp"
#include "support/runtime.hpp"

namespace {

using vx::shell::FakeApp;
using vx::shell::FakeWindow;

// Log records are matched on this target as well as on their text, so messages from other parts do
// not count.
constexpr const char* kTarget = "vexamora_lib::screenshot";
constexpr const char* kApiBase = "https://service.test/api/v1";

// What the data script runs, written out by hand: after the timer, or at once.
std::string data_body(const std::string& uri_literal, const std::string& user_literal) {
  // Both arguments must be finished JavaScript literals with their quotes, because they are pasted
  // in unchanged. The blanks at the line starts are part of the comparison.
  return "            window.__SCREENSHOT_DATA__ = " + uri_literal + ";\n"
         "            window.user_id = " + user_literal + ";\n"
         "            console.log('Base64 image data set, length:', window.__SCREENSHOT_DATA__.length);\n"
         "            window.dispatchEvent(new CustomEvent('screenshot-data-ready', {\n"
         "                detail: { dataLength: window.__SCREENSHOT_DATA__.length }\n"
         "            }));\n"
         "            console.log('screenshot-data-ready event dispatched');\n";
}

std::string data_script(const std::string& uri_literal, const std::string& user_literal) {
  // This form delays the event by 500 ms, for a page that has not yet said it listens.
  return "setTimeout(function() {\n" + data_body(uri_literal, user_literal) + "        }, 500);";
}

std::string data_script_now(const std::string& uri_literal, const std::string& user_literal) {
  // This form runs the same body immediately, for a page that has said it listens.
  return "(function() {\n" + data_body(uri_literal, user_literal) + "        })();";
}

// A shell in which the editor built ahead appears between the hand-over's look-up and its build.
class RacingApp : public FakeApp {
 public:
  vx::Result<vx::shell::WindowPtr> create_window(const vx::shell::WindowOptions& options) override {
    // Only the visible build of a hand-over sets off the race. The hidden build started inside
    // comes back into this function and goes straight to the base class.
    if (race && options.label == "editor" && options.visible) {
      // Cleared before the nested build, so the race happens once per test.
      race = false;
      vx::screenshot::build_editor_ahead(*this);
    }
    // In a race the label "editor" is already taken when this line is reached for the outer call,
    // which is the situation the routine has to recover from.
    return FakeApp::create_window(options);
  }
  bool race = false;
};

struct Harness {
  RacingApp app;
  std::shared_ptr<vx::log::CapturingSink> logs = std::make_shared<vx::log::CapturingSink>();
  // The user id and the token are read through the services at each hand-over, so a test can
  // change them between two opens.
  std::optional<std::string> user_id = "user-1";
  vx::Result<std::string> token = std::string("tok-1");
  int token_reads = 0;
  // What the shell held when the token was read.
  std::vector<std::vector<std::string>> editor_at_token_read;
  // Holds the answer for the latest read only, while the list above keeps one entry for each read.
  bool editor_existed_at_token_read = false;
  std::shared_ptr<vx::screenshot::Screenshots> s;
  // Work handed to the services' timer, with its delay, not yet run.
  std::vector<std::pair<vx::Clock::duration, std::function<void()>>> later;

  Harness() {
    // The logger is shared by the whole process. It is reset here and again in the destructor, so
    // that no test writes into a sink belonging to another.
    vx::log::reset_logger_for_tests();
    vx::log::install_logger(logs);
    vx::screenshot::ScreenshotServices services;
    services.clock = std::make_shared<vx::ManualClock>();
    // The service lambdas hold this harness by pointer, so it must stay where it was built.
    services.access_token = [this](vx::shell::App&) {
      ++token_reads;
      // Taking note of the window at this moment is how the tests prove that the token is read
      // before a window is built or focused.
      auto editor = app.fake_window("editor");
      editor_existed_at_token_read = editor != nullptr;
      editor_at_token_read.push_back(editor ? editor->operations() : std::vector<std::string>{});
      return token;
    };
    services.user_id = [this](vx::shell::App&) { return user_id; };
    services.api_base = kApiBase;
    // Nothing runs by itself: the delay and the work are stored until run_later, which lets a test
    // act during the pause.
    services.later = [this](vx::Clock::duration d, std::function<void()> work) { later.emplace_back(d, std::move(work)); };
    s = std::make_shared<vx::screenshot::Screenshots>(std::move(services));
    app.manage(s);
    // Passes the fake windows' events to the program's own handler. The tests that expect a new
    // editor after a close depend on it.
    app.set_window_event_hook(vx::lib::window_event_hook(app));
  }
  // Runs the timer's work, as its time comes; answers the delays.
  std::vector<vx::Clock::duration> run_later() {
    std::vector<vx::Clock::duration> delays;
    // The list is moved out before it is walked, because the work may queue more. New entries then
    // wait for the next call and cannot disturb the loop.
    auto due = std::move(later);
    // A moved-from vector has no promised content, so it is emptied explicitly.
    later.clear();
    for (auto& [delay, work] : due) {
      delays.push_back(delay);
      work();
    }
    return delays;
  }
  // What the page of the editor window says once its intake listens.
  void page_ready() { app.emit("editor-page-ready", vx::json::Value()); }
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
  // No upper size is set, so nothing stands against the maximized state checked below.
  EXPECT_FALSE(o.max_size);
  EXPECT_TRUE(o.maximized && o.centered && o.visible && o.focused && o.focusable);
  EXPECT_TRUE(o.resizable && o.minimizable && o.maximizable && o.closable);
  EXPECT_TRUE(o.decorations && !o.transparent && !o.always_on_top && !o.skip_taskbar);
  EXPECT_TRUE(editor->maximized());
  EXPECT_TRUE(editor->focused());

  EXPECT_EQ(h.token_reads, 1);
  EXPECT_FALSE(h.editor_existed_at_token_read) << "the window was built before the token was read";
  // The order matters as well as the text: the address and the token are in place before the
  // script that carries the image and announces it.
  EXPECT_EQ(editor->scripts(), (std::vector<std::string>{
                                   R"(window.__API_URL__ = "https://service.test/api/v1")",
                                   R"(window.__ACCESS_TOKEN__ = "tok-1";)",
                                   data_script(R"("data:image/png;base64,iVBORw0KGgo=")", R"("user-1")"),
                               }));
  std::vector<std::string> info;
  // Only Info records of this target are gathered, and the whole list is compared, so an extra
  // message fails the test too. The length 12 is that of the payload "iVBORw0KGgo=", whose content
  // does not appear in these messages.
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
  // A payload counts as a data URI when "data:image", ten characters, follows optional blanks;
  // otherwise the PNG prefix is put in front. So "data:imagey" passes as it is, while the
  // upper-case form is taken for bare base64 and gets a second prefix.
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
    // Covers the escapes for the user id: the single quote stays as it is, while the backslash,
    // the double quote and the newline are escaped. Unescaped, they would end or break the
    // script's string.
    h.user_id = "o'brien\\x\"\n";
    ASSERT_TRUE(h.open(c.payload));
    const auto scripts = h.editor()->scripts();
    ASSERT_EQ(scripts.size(), 3u);
    // Only the data script is compared, since the payload and the user id both end up there. The
    // separator U+2028 is written as an escape, while é and the slash go through unchanged.
    EXPECT_EQ(scripts[2], data_script(c.uri_literal, R"("o'brien\\x\"\n")"));
  }
}

TEST(EditorWindow, NoUserIdAndNoTokenStillHandOverTheImage) {
  Harness h;
  h.user_id.reset();
  // A failed token read does not stop the hand-over. The page gets an empty string instead, and
  // the image still follows.
  h.token = vx::Err{std::string("No tokens stored. Please log in.")};
  ASSERT_TRUE(h.open("AAAA"));
  const auto scripts = h.editor()->scripts();
  ASSERT_EQ(scripts.size(), 3u);
  EXPECT_EQ(scripts[1], R"(window.__ACCESS_TOKEN__ = "";)");
  EXPECT_EQ(scripts[2], data_script(R"("data:image/png;base64,AAAA")", R"("unknown")"));
  EXPECT_TRUE(h.logs->contains(vx::log::Level::Warn, kTarget, "⚠️ No User ID found for editor! Using 'unknown'"));
  // The failed read must also leave no message with the word "token" in the log.
  for (const auto& m : h.logs->messages()) EXPECT_EQ(m.find("token"), std::string::npos) << m;
}

TEST(EditorWindow, AnOpenWindowIsOnlyFocusedAndGetsTheScriptsAgain) {
  Harness h;
  ASSERT_TRUE(h.open("AAAA"));
  auto editor = h.editor();
  // Minimizing first gives the operation list a marker between the two hand-overs and shows that
  // focusing does not bring the window back up.
  ASSERT_TRUE(editor->minimize());
  h.token = std::string("tok-2");
  ASSERT_TRUE(h.open("BBBB"));
  EXPECT_EQ(h.editor(), editor) << "a second window was built";
  // The first open counts as three evals only, since building is not an operation. The second adds
  // the focus request and then its three scripts, in that order.
  EXPECT_EQ(editor->operations(), (std::vector<std::string>{"eval", "eval", "eval", "minimize", "set_focus", "eval",
                                                           "eval", "eval"}));
  // The token was read before the focus request.
  ASSERT_EQ(h.editor_at_token_read.size(), 2u);
  // At the second token read the last thing done to the window was still the minimize, so the
  // focus request had not been made.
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
    // The user id is looked up before the payload is judged, so its warning appears even for a
    // refused payload.
    EXPECT_TRUE(h.logs->contains(vx::log::Level::Warn, kTarget, "⚠️ No User ID found for editor! Using 'unknown'"));
  }
  {
    Harness h;
    ASSERT_TRUE(h.open("AAAA"));
    // The first open succeeded, so there is an existing window whose focus request can fail. The
    // three scripts counted below are all from that first open.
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
    // Each queued failure is used up by one eval, so the three scripts fail in turn. The answer
    // carries "third", which shows that the first two failures neither stopped the routine nor
    // became its result.
    for (const char* m : {"first", "second", "third"}) h.editor()->fail_next("eval", m);
    auto r = h.open("BBBB");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Failed to set screenshot data: third");
    ASSERT_TRUE(h.editor());
    EXPECT_FALSE(h.editor()->destroyed());
  }
  {
    // This app has no screenshot services managed, so the routine fails before it builds a window.
    FakeApp bare;
    auto r = vx::screenshot::open_editor_window_with_base64(bare, "AAAA");
    ASSERT_FALSE(r);
    EXPECT_TRUE(bare.windows().empty());
  }
}

TEST(EditorWindow, AHandOverShowsTheEditorBuiltAheadFocusesAnOpenOneOrBuildsOne) {
  using namespace std::chrono_literals;
  // The ways a hand-over can find the editor. They differ in whether a window exists, whether it
  // has been shown, and whether its own page has said that it listens.
  enum class Before { Nothing, BuiltAhead, BuiltAheadReady, OpenReady, ReadyWindowGone, RaceWithBuildAhead };
  struct Case {
    const char* name;
    Before before;
    bool same_window;  // the hand-over went to the window there before it
    // Only what the hand-over itself did to the window, without operations from the preparation.
    std::vector<std::string> operations;
    bool at_once;  // the event fires without the timer
    const char* log;
  };
  // A hidden window gets its scripts first and is shown and focused afterwards, so the values are
  // there before the user sees it. A window already open is focused first and then gets the
  // scripts.
  const std::vector<Case> cases = {
      {"no editor: one is built", Before::Nothing, false, {"eval", "eval", "eval"}, false,
       "Creating new editor window..."},
      {"built ahead, page still loading: shown, data on the timer", Before::BuiltAhead, true,
       {"eval", "eval", "eval", "show", "set_focus"}, false, "Creating new editor window..."},
      {"built ahead and its page listens: shown, data at once", Before::BuiltAheadReady, true,
       {"eval", "eval", "eval", "show", "set_focus"}, true, "Creating new editor window..."},
      {"open and its page listens: only focused, data at once", Before::OpenReady, true,
       {"set_focus", "eval", "eval", "eval"}, true, "Editor window already exists, focusing..."},
      {"the page that listened was an earlier window's", Before::ReadyWindowGone, false, {"eval", "eval", "eval"},
       false, "Creating new editor window..."},
      {"built ahead between the look-up and the build: that one is shown", Before::RaceWithBuildAhead, true,
       {"eval", "eval", "eval", "show", "set_focus"}, false, "Creating new editor window..."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    // This only queues the build. In the cases that do not run the timer's work, no hidden editor
    // exists when the hand-over begins.
    vx::screenshot::start_building_editor_ahead(h.app, h.s);
    std::shared_ptr<FakeWindow> before;
    switch (c.before) {
      case Before::Nothing:
        break;
      case Before::BuiltAhead:
      case Before::BuiltAheadReady:
        // The pause after start-up is 1500 ms, and the build is the only work waiting.
        EXPECT_EQ(h.run_later(), (std::vector<vx::Clock::duration>{1500ms}));
        if (c.before == Before::BuiltAheadReady) h.page_ready();
        break;
      case Before::OpenReady:
        ASSERT_TRUE(h.open("AAAA"));
        h.page_ready();
        break;
      case Before::ReadyWindowGone:
        h.run_later();
        h.page_ready();
        // The page had said it listens, but that ends with its window. The new window's page is
        // still loading, so the hand-over must go back to the timed script.
        ASSERT_TRUE(h.editor()->destroy());
        h.later.clear();  // the next one built ahead does not come in time
        break;
      case Before::RaceWithBuildAhead:
        h.app.race = true;
        break;
    }
    // Null for the cases without an editor at this point, the race among them, since there the
    // window appears only during the hand-over.
    before = h.editor();
    const size_t ops_before = before ? before->operations().size() : 0;
    // The preparation may have logged the same texts, so they are removed before the hand-over is
    // checked.
    h.logs->clear();
    ASSERT_TRUE(h.open("BBBB"));
    auto editor = h.editor();
    ASSERT_TRUE(editor);
    // The racing window did not exist when the hand-over began, so it is taken as the earlier one
    // now. Its operation count stays 0, and the full list is compared.
    if (c.before == Before::RaceWithBuildAhead) before = editor;
    EXPECT_EQ(editor == before, c.same_window);
    // Whichever way it went, one window is left; a hand-over that lost the race does not leave a
    // second one.
    EXPECT_EQ(h.app.windows().size(), 1u);
    const auto ops = editor->operations();
    // For a window that was there before, the operations of the preparation are skipped. In the
    // open case these are the three evals of the first hand-over.
    EXPECT_EQ(std::vector<std::string>(ops.begin() + (editor == before ? ops_before : 0), ops.end()), c.operations);
    EXPECT_TRUE(editor->is_visible().value());
    EXPECT_TRUE(editor->focused());
    EXPECT_TRUE(editor->maximized());
    const auto scripts = editor->scripts();
    ASSERT_FALSE(scripts.empty());
    const auto uri = R"("data:image/png;base64,BBBB")";
    // The last script carries the image, and its form shows whether the event waits for the timer.
    EXPECT_EQ(scripts.back(), c.at_once ? data_script_now(uri, R"("user-1")") : data_script(uri, R"("user-1")"));
    EXPECT_TRUE(h.logs->contains(vx::log::Level::Info, kTarget, c.log));
    EXPECT_TRUE(h.logs->contains(vx::log::Level::Info, kTarget, "✅ Editor window opened/focused with base64 data"));
  }
}

TEST(EditorWindow, TheEditorIsBuiltAheadHiddenAfterStartAndAgainAfterEachClose) {
  using namespace std::chrono_literals;
  Harness h;
  // Before start-up asks, a closed editor is not followed by one built ahead.
  ASSERT_TRUE(h.open("AAAA"));
  // The close reaches the event hook, but building ahead has not been asked for yet, so nothing
  // may be queued.
  ASSERT_TRUE(h.editor()->close());
  EXPECT_TRUE(h.later.empty());

  vx::screenshot::start_building_editor_ahead(h.app, h.s);
  EXPECT_FALSE(h.editor()) << "built before its pause";
  EXPECT_EQ(h.run_later(), (std::vector<vx::Clock::duration>{1500ms}));
  auto ahead = h.editor();
  ASSERT_TRUE(ahead);
  // The window built ahead must match the one a hand-over would build, since it is later shown as
  // the editor. Visibility is the intended difference, along with the page global checked below.
  auto expected = vx::screenshot::editor_window_options();
  expected.visible = false;
  const auto& o = ahead->options();
  EXPECT_FALSE(o.visible);
  EXPECT_FALSE(ahead->is_visible().value());
  // The fields are compared as two tuples of references, so a mismatch in one of them fails the
  // whole check.
  EXPECT_EQ(std::tie(o.url, o.title, o.size, o.min_size, o.max_size, o.maximized, o.centered, o.focused, o.resizable,
                     o.decorations),
            std::tie(expected.url, expected.title, expected.size, expected.min_size, expected.max_size,
                     expected.maximized, expected.centered, expected.focused, expected.resizable, expected.decorations));
  // The page gets this value from the window's options and not from a script, so the list of
  // operations stays empty.
  ASSERT_EQ(o.page_globals.size(), 1u);
  EXPECT_EQ(o.page_globals[0].first, "__EDITOR_BUILT_AHEAD__");
  EXPECT_EQ(vx::json::write_compact(o.page_globals[0].second), "true");
  EXPECT_TRUE(ahead->operations().empty()) << "a window built ahead is left alone until a hand-over";

  // While an editor exists nothing more is built; a second run of the timer's work changes nothing.
  vx::screenshot::build_editor_ahead(h.app);
  EXPECT_EQ(h.editor(), ahead);
  EXPECT_EQ(h.app.windows().size(), 1u);

  // Handed over and closed by the user: the next one comes after a pause, hidden again.
  ASSERT_TRUE(h.open("BBBB"));
  // Showing the hidden editor queues no replacement. The next one is asked for only when this one
  // closes.
  EXPECT_TRUE(h.later.empty());
  ASSERT_TRUE(h.editor()->close());
  EXPECT_FALSE(h.editor());
  // After a close the pause is 1000 ms, shorter than the 1500 ms after start-up.
  EXPECT_EQ(h.run_later(), (std::vector<vx::Clock::duration>{1000ms}));
  auto next = h.editor();
  ASSERT_TRUE(next);
  EXPECT_NE(next, ahead);
  EXPECT_FALSE(next->is_visible().value());

  // Another hand-over came first: its window is left alone and nothing is built beside it.
  ASSERT_TRUE(next->destroy());
  ASSERT_TRUE(h.open("CCCC"));
  auto opened = h.editor();
  // The late work finds the editor that the hand-over built and leaves it visible and unchanged,
  // instead of building a hidden one over it.
  h.run_later();
  EXPECT_EQ(h.editor(), opened);
  EXPECT_TRUE(opened->is_visible().value());
  // Finding an editor already there is a normal end of the work and must not be logged as a failed
  // build.
  for (const auto& m : h.logs->messages()) EXPECT_FALSE(m.starts_with("⚠️ Could not build")) << m;
}

// The page command: null on success, the routine's text on failure, and the bridge's own
// refusal of a missing or non-text payload before anything runs.
TEST(EditorWindow, TheCommandRepliesNullOrTheFailureText) {
  Harness h;
  vx::ManualRuntime runtime{std::make_shared<vx::ManualClock>()};
  vx::lib::Dispatcher dispatcher{h.app, runtime};
  vx::screenshot::register_editor_commands(dispatcher);
  // Declared as a task, so the reply comes only once the runtime is run; the helper below does
  // that for each call.
  EXPECT_EQ(dispatcher.runs("open_editor_window_with_base64"), vx::lib::Runs::Task);
  auto call = [&](std::string_view args) -> std::string {
    std::vector<vx::shell::Reply> replies;
    // The result is used without a check, so the argument texts below must be valid JSON.
    auto parsed = vx::json::parse(args);
    // The callback refers to the local list of replies. That holds because the queued work is run
    // to its end before the helper returns.
    EXPECT_TRUE(dispatcher.handle(vx::shell::Call{"open_editor_window_with_base64", *parsed, "area-overlay-0",
                                                  [&](vx::shell::Reply r) { replies.push_back(std::move(r)); }}));
    runtime.run_until_idle();
    // A missing or second reply becomes a visible text, so it fails the caller's comparison.
    if (replies.size() != 1) return "<replies: " + std::to_string(replies.size()) + ">";
    if (auto* f = std::get_if<vx::shell::FailureReply>(&replies[0])) return "ERR " + f->message;
    return vx::json::write_compact(std::get<vx::shell::JsonReply>(replies[0]).value);
  };
  EXPECT_EQ(call(R"({"base64Data":" \n"})"), "ERR Received empty base64 payload");
  // The blank payload is text, so it passes the argument check and is refused by the routine,
  // still before the token is read.
  EXPECT_EQ(h.token_reads, 0);
  EXPECT_EQ(call(R"({"base64Data":"AAAA"})"), "null");
  EXPECT_EQ(h.editor()->scripts().size(), 3u);
  const std::string missing = call("{}");
  EXPECT_TRUE(missing.starts_with("ERR invalid args `base64Data` for command `open_editor_window_with_base64`"))
      << missing;
  EXPECT_TRUE(call(R"({"base64Data":null})").starts_with("ERR invalid args `base64Data`"));
  // The single read comes from the "AAAA" call. The missing and the null argument were both
  // refused before the routine began.
  EXPECT_EQ(h.token_reads, 1) << "the routine ran for a refused argument";
}

}  // namespace
