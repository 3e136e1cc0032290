/*
 * Sends page commands by name through a dispatcher and checks the replies: argument errors word
 * for word, missing state, bodies that throw, and the moment at which each answer comes. The
 * harness pairs a fake app with a runtime that moves only when told to, so a test can look between
 * a call and the end of its queued work. A wired harness has the bodies registered at start-up; a
 * bare one has only the declared table, to which a test may add a body of its own. In both, the
 * checks run in a fixed order: the name, then managed state, then arguments, then the body.
 */
#include "lib/dispatcher.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>

#include "hotkey/manager.hpp"
#include "lib/commands.hpp"
#include "screenshot/compare_state.hpp"
#include "shell/fake_app.hpp"

namespace {

using vx::json::Value;
using vx::lib::Dispatcher;
using vx::lib::Runs;

// The dispatcher as start-up wires it, or bare: the table alone, no command with a body.
struct Harness {
  vx::shell::FakeApp app;
  vx::ManualRuntime runtime;
  // Built from the app and the runtime, so it must stay declared after them.
  Dispatcher dispatcher{app, runtime};
  std::vector<vx::shell::Reply> replies;

  explicit Harness(bool wired = true) {
    if (wired) vx::lib::register_commands(dispatcher);
  }

  // Dispatches one call; answers whether it was handled. Replies land in `replies`.
  bool call(const std::string& command, std::string_view args_json = "{}") {
    // The parsed value is read below even when parsing failed, so every caller has to pass valid
    // JSON.
    auto args = vx::json::parse(args_json);
    EXPECT_TRUE(args.ok()) << args_json;
    // The reply callback holds this harness by pointer and may run later from the runtime, so the
    // harness must outlive the queued work and must not be moved.
    return dispatcher.handle(vx::shell::Call{command, *args, "main",
                                             [this](vx::shell::Reply r) { replies.push_back(std::move(r)); }});
  }

  // Runs a call to its end (tasks included) and answers its one reply.
  vx::shell::Reply answer(const std::string& command, std::string_view args_json = "{}") {
    // Earlier replies are dropped so that the count below covers this call alone.
    replies.clear();
    EXPECT_TRUE(call(command, args_json)) << command;
    runtime.run_until_idle();
    EXPECT_EQ(replies.size(), 1u) << command;
    return replies.empty() ? vx::shell::Reply{vx::shell::FailureReply{"no reply"}} : replies.front();
  }

  // A reply of another kind gives a marker text, which then shows up in the failed comparison
  // instead of throwing.
  std::string failure(const std::string& command, std::string_view args_json = "{}") {
    auto reply = answer(command, args_json);
    auto* f = std::get_if<vx::shell::FailureReply>(&reply);
    return f ? f->message : "<not a failure>";
  }

  std::string json(const std::string& command, std::string_view args_json = "{}") {
    auto reply = answer(command, args_json);
    auto* j = std::get_if<vx::shell::JsonReply>(&reply);
    return j ? vx::json::write_compact(j->value) : "<not json>";
  }
};

TEST(Dispatcher, UnknownNamesAreNotHandled) {
  Harness h;
  // Names are matched exactly: another case, a trailing blank, the empty name and a plugin-style
  // name are all refused. Refusal is the false return alone, without a reply.
  for (const char* name : {"Take_Screenshot", "take_screenshot ", "", "plugin:event|emit"}) {
    EXPECT_FALSE(h.call(name)) << name;
  }
  EXPECT_TRUE(h.replies.empty());
}

TEST(Dispatcher, ArgumentErrorsNameTheKeyAndCommand) {
  struct Case {
    const char* command;
    const char* args;
    const char* expected;
  };
  // The expected texts fix three rules: a key is looked up in its exact spelling, so access_token
  // does not stand for accessToken; fields inside watermarkData keep their own spelling, user_id;
  // and numbers are checked against the declared width, so 2147483648, one above the largest i32,
  // is refused.
  const Case cases[] = {
      {"capture_area_screenshot", R"({"monitorIndex":0,"x":1,"y":2,"width":3,"height":4})",
       "invalid args `action` for command `capture_area_screenshot`: command capture_area_screenshot "
       "missing required key action"},
      {"store_compare_first_screenshot", R"({"base64Data":"","label":"a","width":1.5,"height":1})",
       "invalid args `width` for command `store_compare_first_screenshot`: invalid type: floating point "
       "`1.5`, expected u32"},
      {"store_compare_first_screenshot", R"({"base64Data":"","label":"a","width":-1,"height":1})",
       "invalid args `width` for command `store_compare_first_screenshot`: invalid value: integer `-1`, "
       "expected u32"},
      {"get_overlay_raw_data", R"({"index":-1})",
       "invalid args `index` for command `get_overlay_raw_data`: invalid value: integer `-1`, expected u64"},
      {"set_analytics_id", R"({"id":null})",
       "invalid args `id` for command `set_analytics_id`: invalid type: null, expected a string"},
      {"store_tokens", R"({"access_token":"a","refreshToken":"b","userId":"c"})",
       "invalid args `accessToken` for command `store_tokens`: command store_tokens missing required key "
       "accessToken"},
      {"test_hotkey", R"({"binding":{"key":"Q"}})",
       "invalid args `binding` for command `test_hotkey`: missing field `modifiers`"},
      {"save_watermark_locally",
       R"({"watermarkData":{"id":"1","userId":"u","name":"n","position":"center","size":1,"opacity":1,"enabled":true}})",
       "invalid args `watermarkData` for command `save_watermark_locally`: missing field `user_id`"},
      {"capture_area_screenshot", R"({"monitorIndex":0,"x":2147483648,"y":0,"width":1,"height":1,"action":"copy"})",
       "invalid args `x` for command `capture_area_screenshot`: invalid value: integer `2147483648`, expected i32"},
  };
  Harness h;
  for (const auto& c : cases) EXPECT_EQ(h.failure(c.command, c.args), c.expected) << c.command << " " << c.args;
}

TEST(Dispatcher, OptionalArgumentsMayBeNullOrAbsentAndExtraKeysAreIgnored) {
  // A bare harness makes "not available" the proof of success here: it is answered only after the
  // arguments have been read, and no screen is captured.
  Harness bare(false);
  // Reaching the end (not an argument error) shows the arguments were read.
  const std::string unavailable = vx::lib::not_available("capture_full_screen");
  EXPECT_EQ(bare.failure("capture_full_screen", R"({"monitorIndex":0})"), unavailable);
  EXPECT_EQ(bare.failure("capture_full_screen", R"({"monitorIndex":0,"action":null})"), unavailable);
  EXPECT_EQ(bare.failure("delete_watermark_locally", R"({"watermarkId":null})"),
            vx::lib::not_available("delete_watermark_locally"));
  Harness h;
  // The unknown key "other" is skipped even though this command has a body and runs it.
  EXPECT_EQ(h.json("test_hotkey", R"({"binding":{"key":"Q","modifiers":["Alt"]},"other":1})"), "true");
}

// A command without a body still reads what it declares, in order, so a page sees the same
// argument failure whether or not the feature is built; only a readable call is not available.
TEST(Dispatcher, CommandsWithoutABodyReadTheirArgumentsBeforeAnsweringNotAvailable) {
  struct Case {
    const char* command;
    const char* args;
    const char* expected;  // empty: not available
  };
  // In the area case x may be -5 because it is signed, while a height of -4 is refused as
  // unsigned. The same call with height 4 gets through to "not available", so the sign of the
  // height is the only thing refused.
  const Case cases[] = {
      {"take_screenshot", "{}",
       "invalid args `screenshotType` for command `take_screenshot`: command take_screenshot missing "
       "required key screenshotType"},
      {"take_screenshot", R"({"screenshotType":"area","triggerSource":7})",
       "invalid args `triggerSource` for command `take_screenshot`: invalid type: integer `7`, expected a "
       "string"},
      {"take_screenshot", R"({"screenshotType":"area"})", ""},
      {"capture_area_screenshot", R"({"monitorIndex":0,"x":-5,"y":2,"width":3,"height":-4,"action":"copy"})",
       "invalid args `height` for command `capture_area_screenshot`: invalid value: integer `-4`, expected "
       "u32"},
      {"capture_area_screenshot", R"({"monitorIndex":0,"x":-5,"y":2,"width":3,"height":4,"action":"copy"})", ""},
      {"get_overlay_raw_data", R"({"index":true})",
       "invalid args `index` for command `get_overlay_raw_data`: invalid type: boolean `true`, expected u64"},
      {"cache_watermark_locally", R"({"watermarkData":{"id":"1"}})",
       "invalid args `watermarkData` for command `cache_watermark_locally`: missing field `user_id`"},
      {"cache_watermark_locally",
       R"({"watermarkData":{"id":"1","user_id":"u","name":"n","position":"center","size":1,"opacity":1,"enabled":true}})",
       ""},
      {"register_hotkey", R"({"config":{"id":"a"}})",
       "invalid args `config` for command `register_hotkey`: missing field `name`"},
      {"unregister_hotkey", R"({"id":"a"})", ""},
      {"replace_selected_text", R"({"text":"t","markdown":null,"html":"<b>"})", ""},
      {"get_user_manually_stopped_logging", R"({"anything":1})", ""},
  };
  Harness bare(false);
  // The hotkey commands ask for this state before they read their arguments. Without it their
  // cases would end in the missing-state text instead.
  bare.app.manage(std::make_shared<vx::hotkey::HotkeyManager>());
  for (const auto& c : cases) {
    // An empty expectation stands for the "not available" text, which contains the command's own
    // name.
    const std::string expected = *c.expected ? c.expected : vx::lib::not_available(c.command);
    EXPECT_EQ(bare.failure(c.command, c.args), expected) << c.command << " " << c.args;
  }
  // Every declared command answers, each from its declared thread.
  for (const auto& name : bare.dispatcher.names()) {
    // Each command is called with an empty object, so many of them answer with an argument error.
    // Only the number of replies and their timing matter in this loop.
    bare.replies.clear();
    ASSERT_TRUE(bare.call(name)) << name;
    // A command declared for the main thread has replied before handle returns; a task has not
    // replied until the runtime is run.
    EXPECT_EQ(bare.replies.size(), bare.dispatcher.runs(name) == Runs::Main ? 1u : 0u) << name;
    bare.runtime.run_until_idle();
    EXPECT_EQ(bare.replies.size(), 1u) << name;
  }
}

TEST(Dispatcher, ACommandWithoutABodyNeedsItsManagedStateBeforeItsArguments) {
  Harness bare(false);
  // The config is a number and could not be read either, so getting the missing-state text proves
  // which check comes first.
  EXPECT_EQ(bare.failure("update_hotkey", R"({"config":1})"),
            "state not managed for field `manager` on command `update_hotkey`. You must call `.manage()` "
            "before using this command");
}

TEST(Dispatcher, MainCommandsAnswerAtOnceWhileTasksWaitForTheRuntime) {
  Harness h;
  ASSERT_TRUE(h.call("fetch_current_user"));  // a task: queued, not answered
  EXPECT_TRUE(h.replies.empty());
  ASSERT_TRUE(h.call("get_compare_state"));  // main: answered before the task has run
  // The single reply belongs to the second call. The task queued before it is still waiting, so
  // replies need not arrive in the order of the calls.
  ASSERT_EQ(h.replies.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<vx::shell::JsonReply>(h.replies[0]));
  h.runtime.run_until_idle();
  EXPECT_EQ(h.replies.size(), 2u);
}

TEST(Dispatcher, CompareStateReplyKeepsItsKeyOrder) {
  Harness h;
  // The compare state is not held by the app: storing and reading it take no app argument.
  // Whatever an earlier test left there is therefore cleared first.
  vx::screenshot::clear_compare_state(h.app);
  EXPECT_EQ(h.json("get_compare_state"),
            R"({"pending":false,"first_blob_base64":null,"first_label":null,"first_width":null,)"
            R"("first_height":null,"mode":null})");
  // The mode "teleport" is not one the reply passes on; it comes back as "copy".
  vx::screenshot::store_compare_state({"QUJD", "First", "teleport", 640, 480});
  EXPECT_EQ(h.json("get_compare_state"),
            R"({"pending":true,"first_blob_base64":"QUJD","first_label":"First","first_width":640,)"
            R"("first_height":480,"mode":"copy"})");
  // Two windows show how far clearing reaches: the compare widget is closed with the state, while
  // the overlay stays open.
  ASSERT_TRUE(h.app.create_window({.label = "compare-widget-0"}).ok());
  ASSERT_TRUE(h.app.create_window({.label = "overlay-0"}).ok());
  EXPECT_EQ(h.json("clear_compare_state"), "null");
  EXPECT_EQ(h.app.get_window("compare-widget-0"), nullptr);
  EXPECT_NE(h.app.get_window("overlay-0"), nullptr);
  EXPECT_FALSE(vx::screenshot::compare_state().has_value());
}

TEST(Dispatcher, HotkeyCommandsNeedTheManagerBeforeTheirArguments) {
  Harness h;
  const std::string missing =
      "state not managed for field `manager` on command `register_hotkey`. You must call `.manage()` "
      "before using this command";
  EXPECT_EQ(h.failure("register_hotkey", "{}"), missing);
  // This command answers without the manager. It also shows that a binding may be written as an
  // array, with the key first and the modifiers second.
  EXPECT_EQ(h.json("test_hotkey", R"({"binding":["Q",[]]})"), "true");

  h.app.manage(std::make_shared<vx::hotkey::HotkeyManager>());
  EXPECT_EQ(h.json("start_hotkey_listener"), "null");
  // The same call with the same empty arguments now gets past the state check and fails on the
  // missing key.
  EXPECT_EQ(h.failure("register_hotkey", "{}"),
            "invalid args `config` for command `register_hotkey`: command register_hotkey missing "
            "required key config");
}

TEST(Dispatcher, BodyThatThrowsStillAnswersOnce) {
  Harness h(false);
  // The empty template list declares a body without arguments. The exception must be turned into a
  // failure reply; if it escaped the task, the page would wait for an answer that never comes.
  h.dispatcher.add<>("exit_overlay", Runs::Task, {}, [](vx::shell::App&) -> vx::lib::CommandResult {
    throw std::runtime_error("boom");
  });
  EXPECT_EQ(h.failure("exit_overlay"), "Command exit_overlay failed: boom");
}

// The body runs on the main thread, as declared; the answer, whose copy into the page's shared
// memory is the long part, waits for the runtime instead of holding up the main loop. A failure
// answers at once.
TEST(Dispatcher, RawRepliesCarryBytesAndAreAnsweredOffTheMainThread) {
  Harness h(false);
  int bodies = 0;
  // The template type and the name "index" belong together by position: the JSON value is read as
  // a uint64_t and passed to the body as n.
  h.dispatcher.add<uint64_t>("get_overlay_raw_data", Runs::Main, {"index"},
                             [&bodies](vx::shell::App&, uint64_t n) -> vx::lib::RawResult {
                               ++bodies;
                               if (n == 0) return vx::Err{std::string("No cached screenshot for monitor 0")};
                               // Round brackets make n bytes of value 7, so index 3 gives the
                               // three bytes compared below.
                               return std::make_shared<const std::vector<uint8_t>>(n, 7);
                             });
  ASSERT_TRUE(h.call("get_overlay_raw_data", R"({"index":3})"));
  EXPECT_EQ(bodies, 1);
  // The body has run by now but its bytes are still held back. This is the one kind of main-thread
  // success in these tests that does not reply before handle returns.
  EXPECT_TRUE(h.replies.empty());
  h.runtime.run_until_idle();
  ASSERT_EQ(h.replies.size(), 1u);
  auto reply = h.replies.front();
  auto* raw = std::get_if<vx::shell::RawReply>(&reply);
  ASSERT_NE(raw, nullptr);
  ASSERT_NE(raw->bytes, nullptr);
  EXPECT_EQ(*raw->bytes, std::vector<uint8_t>(3, 7));

  h.replies.clear();
  // Index 0 makes the body return an error. The runtime is not run after this call, so the reply
  // found below was given directly.
  ASSERT_TRUE(h.call("get_overlay_raw_data", R"({"index":0})"));
  ASSERT_EQ(h.replies.size(), 1u);
  ASSERT_TRUE(std::holds_alternative<vx::shell::FailureReply>(h.replies[0]));
  EXPECT_EQ(std::get<vx::shell::FailureReply>(h.replies[0]).message, "No cached screenshot for monitor 0");
}

}  // namespace
