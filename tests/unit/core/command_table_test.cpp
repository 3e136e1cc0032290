// The command table against the product's command list, the program's own wiring against the
// commands this build has, and the fills that must stop the program at start.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>

#include "hotkey/manager.hpp"
#include "hotkey/records.hpp"
#include "lib/commands.hpp"
#include "lib/dispatcher.hpp"
#include "shell/fake_app.hpp"

namespace {

using vx::lib::CommandResult;
using vx::lib::Dispatcher;
using vx::lib::Runs;
using vx::shell::App;
using Str = std::string;

// Written out by hand from the product's command list: "key kind" pairs in reading order, a
// question mark for an optional string; "manager" for a body that receives the hotkey manager
// and "raw" for a reply in raw bytes.
struct Row {
  const char* name;
  // Must be "main" or "task" exactly: the text is compared with what describe() writes for a
  // declaration, and both the count and the dispatcher check test it against "main".
  const char* runs;
  // Compared as text, so argument order, the comma and single space between pairs, and the
  // question mark all have to match what describe() builds from the declaration.
  const char* args;
  // Holds the managed state's key, then "raw" for a raw reply. describe() joins the two without a
  // separator, so a command with both would have to be written "managerraw".
  const char* extra = "";
};
// A new product command needs a row here and a change to the two totals in the first test, 60
// commands and 31 on the main thread. Once it has a body it goes into kBuiltCommands as well.
const Row kProductCommands[] = {
    {"set_analytics_id", "main", "id string"},
    {"uninstall_app", "main", ""},
    {"log_to_terminal", "main", "level string, message string"},
    {"update_tray_logging_status", "main", "isLogging bool"},

    {"save_user_id", "main", "userId string"},
    {"clear_user_id", "main", ""},
    {"get_user_id", "main", ""},
    {"get_device_id", "main", ""},
    {"get_access_token", "main", ""},
    {"has_valid_tokens", "main", ""},
    {"store_tokens", "main", "accessToken string, refreshToken string, userId string"},
    {"get_token_info", "main", ""},
    {"get_valid_access_token", "task", ""},
    {"obtain_tokens", "task", "userId string"},
    {"refresh_tokens", "task", ""},
    {"logout", "task", ""},
    {"fetch_current_user", "task", ""},

    {"take_screenshot", "task", "screenshotType string, triggerSource string?"},
    {"take_screenshot_with_save", "task", "screenshotType string, triggerSource string?"},
    {"capture_full_screen", "task", "monitorIndex u64, action string?"},
    {"capture_area_screenshot", "task", "monitorIndex u64, x i32, y i32, width u32, height u32, action string"},
    {"get_overlay_raw_data", "main", "index u64", "raw"},
    {"exit_overlay", "task", ""},
    {"exit_area_overlay", "task", ""},
    {"hide_other_area_overlays", "task", "keepLabel string"},
    {"copy_image_to_clipboard", "task", "imageBase64 string"},
    {"copy_text_to_clipboard", "task", "text string"},
    {"show_notification", "task", "title string, body string"},
    {"open_editor_window_with_base64", "task", "base64Data string"},
    {"save_screenshot_with_dialog", "task", "base64Data string, format string?"},
    {"open_save_dialog", "task", ""},
    {"save_screenshot_to_path", "task", "screenshotType string, savePath string"},
    {"list_monitors", "task", ""},
    {"get_home_dir", "task", ""},
    {"store_compare_first_screenshot", "task", "base64Data string, label string, width u32, height u32, mode string?"},
    {"get_compare_state", "main", ""},
    {"clear_compare_state", "main", ""},
    {"save_watermark_locally", "main", "watermarkData WatermarkSetting"},
    {"cache_watermark_locally", "task", "watermarkData WatermarkSetting"},
    {"get_watermark_locally", "main", ""},
    {"get_all_watermarks_locally", "main", ""},
    {"delete_watermark_locally", "main", "watermarkId string?"},
    {"fetch_remote_image_data_uri", "task", "url string"},
    {"sync_watermark_at_startup", "task", "userId string"},

    {"register_hotkey", "main", "config HotkeyConfig", "manager"},
    {"unregister_hotkey", "main", "id string", "manager"},
    {"update_hotkey", "main", "config HotkeyConfig", "manager"},
    {"get_hotkeys", "main", "", "manager"},
    {"test_hotkey", "main", "binding HotkeyBinding"},
    {"start_hotkey_listener", "main", "", "manager"},

    {"trigger_text_assistant", "task", ""},
    {"expand_to_menu", "task", ""},
    {"replace_selected_text", "task", "text string, markdown string?, html string?"},
    {"copy_text_assistant_result", "task", "text string, markdown string?, html string?"},
    {"hide_text_assistant", "main", ""},
    {"drag_text_assistant_menu", "main", ""},

    {"start_activity_tracking", "main", ""},
    {"stop_activity_tracking", "main", ""},
    {"get_tracking_status", "main", ""},
    {"get_user_manually_stopped_logging", "main", ""},
};

// The commands whose bodies this build has. A change that builds a feature's commands adds
// them here, and the wiring test holds start-up to it.
const std::set<std::string> kBuiltCommands = {
    // The shell's own.
    "set_analytics_id", "uninstall_app", "log_to_terminal", "update_tray_logging_status",
    // Account and tokens.
    "save_user_id", "clear_user_id", "get_user_id", "get_device_id", "get_access_token", "has_valid_tokens",
    "store_tokens", "get_token_info", "get_valid_access_token", "obtain_tokens", "refresh_tokens", "logout",
    "fetch_current_user",
    // Screenshots: the flow and the overlays' own commands.
    "take_screenshot", "take_screenshot_with_save", "get_overlay_raw_data", "exit_overlay", "exit_area_overlay",
    "hide_other_area_overlays", "capture_full_screen", "capture_area_screenshot",
    // Screenshots: clipboard and notifications.
    "copy_image_to_clipboard", "copy_text_to_clipboard", "show_notification",
    // Screenshots: the save dialogs and the compare pair's first capture.
    "open_save_dialog", "save_screenshot_with_dialog", "store_compare_first_screenshot",
    // Screenshots: the editor window.
    "open_editor_window_with_base64",
    // Screenshots: the script-based commands.
    "list_monitors", "save_screenshot_to_path", "get_home_dir",
    // Watermarks.
    "save_watermark_locally", "get_watermark_locally", "get_all_watermarks_locally", "delete_watermark_locally",
    "cache_watermark_locally", "fetch_remote_image_data_uri", "sync_watermark_at_startup",
    // The dispatcher's own.
    "get_compare_state", "clear_compare_state", "test_hotkey", "start_hotkey_listener",
    // Global hotkeys.
    "register_hotkey", "unregister_hotkey", "update_hotkey", "get_hotkeys",
    // Text assistant.
    "trigger_text_assistant", "expand_to_menu", "replace_selected_text", "copy_text_assistant_result",
    "hide_text_assistant", "drag_text_assistant_menu",
    // Activity tracker.
    "start_activity_tracking", "stop_activity_tracking", "get_tracking_status", "get_user_manually_stopped_logging",
};

// Both overloads produce the same one-line form, so a single string comparison covers thread,
// arguments and extras, and a failure prints both sides whole. The row for set_analytics_id
// becomes "main | id string | ", with the trailing separator kept although the extra is empty.
std::string describe(const Row& row) {
  return std::string(row.runs) + " | " + row.args + " | " + row.extra;
}

// Rebuilds the hand-written form from a declaration. take_screenshot, with an arity of 2, gives
// "task | screenshotType string, triggerSource string? | ".
std::string describe(const vx::lib::Declaration& d) {
  std::string args;
  // Only the first arity entries of args belong to the command; reading further would put unused
  // slots into the text.
  for (std::size_t i = 0; i < d.arity; ++i) {
    if (i > 0) args += ", ";
    args += std::string(d.args[i].key) + " " + std::string(d.args[i].kind);
  }
  // A command without managed state has to contribute an empty string here, or its text would not
  // match a row whose extra was left at the default.
  std::string extra(d.state);
  if (d.answer == vx::lib::Answer::Raw) extra += "raw";
  return std::string(d.runs == Runs::Main ? "main" : "task") + " | " + args + " | " + extra;
}

// Compares the declarations with the hand-written list in both directions, then checks that a
// dispatcher with no bodies filled in already knows the same names and threads.
TEST(CommandTable, HoldsTheProductsSixtyCommandsWithTheirThreadsAndArguments) {
  std::map<std::string, std::string> expected;
  int on_main = 0;
  for (const Row& row : kProductCommands) {
    // emplace refuses a key that is already there and reports false, so a repeated row is named
    // here instead of only showing up as a total of 59 below.
    EXPECT_TRUE(expected.emplace(row.name, describe(row)).second) << "listed twice: " << row.name;
    // The comparison adds 1 or 0. The conversion to std::string matters: comparing the two char
    // pointers directly would compare addresses, not text.
    on_main += std::string(row.runs) == "main";
  }
  // These two stop the test, because comparing the declarations with a miscounted list would only
  // produce misleading failures. With 31 of 60 on the main thread, 29 remain for tasks.
  ASSERT_EQ(expected.size(), 60u);
  ASSERT_EQ(on_main, 31);

  std::set<std::string> declared;
  for (const auto& d : vx::lib::kCommandTable) {
    const std::string name(d.name);
    // The name is recorded before it is looked up, so declared holds undeclared strangers too and
    // stays a full picture of the table for the dispatcher comparison below.
    EXPECT_TRUE(declared.insert(name).second) << "declared twice: " << name;
    auto it = expected.find(name);
    if (it == expected.end()) {
      // There is no row to compare with, so the loop moves on; dereferencing the end iterator
      // below would be undefined behaviour.
      ADD_FAILURE() << "not a product command: " << name;
      continue;
    }
    EXPECT_EQ(describe(d), it->second) << name;
  }
  // The loop above finds declarations that the product list lacks; this one finds product commands
  // that were never declared.
  for (const auto& [name, row] : expected) EXPECT_TRUE(declared.count(name)) << "not declared: " << name;

  // The dispatcher serves exactly the table.
  vx::shell::FakeApp app;
  // The dispatcher is built from references to the app and the runtime, so both are declared
  // before it and are destroyed after it.
  vx::ManualRuntime runtime;
  Dispatcher dispatcher(app, runtime);
  const auto names = dispatcher.names();
  // Compared as sets because the order in which the dispatcher returns its names is not part of
  // the rule.
  EXPECT_EQ(std::set<std::string>(names.begin(), names.end()), declared);
  for (const Row& row : kProductCommands) {
    // No command has been filled at this point, so the thread reported here comes from the
    // declaration and not from a body's registration.
    EXPECT_EQ(dispatcher.runs(row.name), std::string(row.runs) == "main" ? Runs::Main : Runs::Task) << row.name;
  }
}

// Runs the real start-up wiring and compares the commands that gained a body with kBuiltCommands.
// Declared commands outside both sets would be accepted, which lets a command be declared before
// its feature is built.
TEST(CommandTable, StartUpWiringGivesABodyToExactlyTheBuiltCommands) {
  vx::shell::FakeApp app;
  vx::ManualRuntime runtime;
  Dispatcher dispatcher(app, runtime);
  // A throw would leave the wiring half done and every later command reported as missing, so the
  // test ends here in that case.
  ASSERT_NO_THROW(vx::lib::register_commands(dispatcher));
  const auto filled = dispatcher.filled();
  const std::set<std::string> with_body(filled.begin(), filled.end());
  // The two loops catch opposite mistakes: a listed command that the wiring forgot, and a body
  // that was added without extending the list.
  for (const auto& name : kBuiltCommands) EXPECT_TRUE(with_body.count(name)) << "built but without a body: " << name;
  for (const auto& name : with_body) EXPECT_TRUE(kBuiltCommands.count(name)) << "not on the built list: " << name;
}

// Literal names are checked while compiling: declared, and with the body's argument kinds.
static_assert(vx::lib::fits_declaration<Str>("save_user_id"));
// Names are matched with regard to case.
static_assert(!vx::lib::fits_declaration<Str>("Save_User_Id"));
// The next three keep a valid name and break one thing each: the kind (u32 for a string), then no
// argument where one is declared, then two.
static_assert(!vx::lib::fits_declaration<uint32_t>("save_user_id"));
static_assert(!vx::lib::fits_declaration<>("save_user_id"));
static_assert(!vx::lib::fits_declaration<Str, Str>("save_user_id"));
// All six kinds have to match position by position: u64, i32, i32, u32, u32, string.
static_assert(vx::lib::fits_declaration<uint64_t, int32_t, int32_t, uint32_t, uint32_t, Str>("capture_area_screenshot"));
// An optional string is a different kind from a required one, so a body cannot quietly make the
// declared `action` optional.
static_assert(!vx::lib::fits_declaration<uint64_t, int32_t, int32_t, uint32_t, uint32_t, std::optional<Str>>(
    "capture_area_screenshot"));
// Signedness counts as well: `x` is declared i32, and a u32 of the same width is refused.
static_assert(!vx::lib::fits_declaration<uint64_t, uint32_t, int32_t, uint32_t, uint32_t, Str>("capture_area_screenshot"));
static_assert(vx::lib::fits_declaration<vx::hotkey::HotkeyConfig>("register_hotkey"));
// HotkeyBinding is what test_hotkey takes; two structured arguments are told apart by their type.
static_assert(!vx::lib::fits_declaration<vx::hotkey::HotkeyBinding>("register_hotkey"));

// A body for the fills that take no arguments. It is never run, since the test below only
// registers bodies and sends no calls.
CommandResult nothing(App&) { return vx::json::Value(); }

// Each case makes one wrong fill and expects a TableError with exactly the given text. A literal
// name is checked together with its argument kinds during compilation, so the cases wrong in
// either go through checked_at_start to reach the run-time check. Wrong threads, keys, states and
// answer forms compile with a plain literal.
TEST(CommandTable, AFillThatDiffersFromItsDeclarationStopsStartUp) {
  using vx::lib::checked_at_start;
  struct Case {
    const char* what;
    // Null where there is nothing to check afterwards: the name is not declared at all, or an
    // earlier, correct fill has rightly left a body in place.
    const char* command;  // keeps no body after the failed fill
    std::function<void(Dispatcher&)> fill;
    const char* error;
  };
  const Case cases[] = {
      {"unknown name", nullptr,
       [](Dispatcher& d) { d.add<>(checked_at_start("take_a_nap"), Runs::Main, {}, nothing); },
       "Command table: `take_a_nap` is not a declared command"},
      {"name in another case", nullptr,
       [](Dispatcher& d) { d.add<>(checked_at_start("Logout"), Runs::Task, {}, nothing); },
       "Command table: `Logout` is not a declared command"},
      {"filled twice", nullptr,
       [](Dispatcher& d) {
         d.add<>("logout", Runs::Task, {}, nothing);
         // The line above is a correct fill and must succeed; only this repeat may throw.
         d.add<>("logout", Runs::Task, {}, nothing);
       },
       "Command table: `logout` has a body already"},
      {"the whole wiring twice", nullptr,
       [](Dispatcher& d) {
         vx::lib::register_commands(d);
         // The second run stops at the first command it tries to fill, so the expected message
         // also fixes get_compare_state as the first one that register_commands fills. Reordering
         // the wiring means changing the text below.
         vx::lib::register_commands(d);
       },
       "Command table: `get_compare_state` has a body already"},
      {"other thread", "logout", [](Dispatcher& d) { d.add<>("logout", Runs::Main, {}, nothing); },
       "Command table: `logout` is declared to run on a task but is filled to run on the main thread"},
      {"other key", "save_user_id",
       [](Dispatcher& d) {
         // Kinds and count agree, so this compiles; the key differs only in the case of its last
         // letter. Such a body would look for an argument that callers never send.
         d.add<Str>("save_user_id", Runs::Main, {"userID"}, [](App&, Str) -> CommandResult { return vx::json::Value(); });
       },
       "Command table: `save_user_id` declares the keys [userId] but is filled with [userID]"},
      {"keys in another order", "store_tokens",
       [](Dispatcher& d) {
         // All three arguments are strings, so the kinds cannot reveal the swap. Without the
         // comparison of keys in order, the access and refresh tokens would change places
         // silently.
         d.add<Str, Str, Str>("store_tokens", Runs::Main, {"refreshToken", "accessToken", "userId"},
                              [](App&, Str, Str, Str) -> CommandResult { return vx::json::Value(); });
       },
       "Command table: `store_tokens` declares the keys [accessToken, refreshToken, userId] but is filled "
       "with [refreshToken, accessToken, userId]"},
      {"fewer keys", "save_user_id",
       [](Dispatcher& d) { d.add<>(checked_at_start("save_user_id"), Runs::Main, {}, nothing); },
       "Command table: `save_user_id` declares the keys [userId] but is filled with []"},
      {"other kind", "capture_full_screen",
       [](Dispatcher& d) {
         // The keys are right here, so the kinds are what gets reported. In the case before this
         // one both differ, and its expected message shows that keys are compared first.
         d.add<uint32_t, std::optional<Str>>(checked_at_start("capture_full_screen"), Runs::Task,
                                             {"monitorIndex", "action"},
                                             [](App&, uint32_t, std::optional<Str>) -> CommandResult {
                                               return vx::json::Value();
                                             });
       },
       "Command table: `capture_full_screen` declares the argument kinds [u64, string?] but is filled with "
       "[u32, string?]"},
      {"without its managed state", "get_hotkeys",
       [](Dispatcher& d) { d.add<>("get_hotkeys", Runs::Main, {}, nothing); },
       "Command table: `get_hotkeys` declares the managed state manager but is filled with none"},
      {"with a managed state it does not take", "get_user_id",
       [](Dispatcher& d) {
         // The opposite of the case above: the body asks for a managed state where the declaration
         // has none. The message writes "none" for the side without one.
         d.add_with_state<vx::hotkey::HotkeyManager>(
             "get_user_id", Runs::Main, "manager", {},
             [](App&, vx::hotkey::HotkeyManager&) -> CommandResult { return vx::json::Value(); });
       },
       "Command table: `get_user_id` declares the managed state none but is filled with manager"},
      {"JSON for raw bytes", "get_overlay_raw_data",
       [](Dispatcher& d) {
         // Thread, key and kind all match; only the form of the answer is wrong, a JSON result
         // where the declaration promises raw bytes.
         d.add<uint64_t>("get_overlay_raw_data", Runs::Main, {"index"},
                         [](App&, uint64_t) -> CommandResult { return vx::json::Value(); });
       },
       "Command table: `get_overlay_raw_data` declares an answer in raw bytes but is filled with one in JSON"},
  };
  for (const auto& c : cases) {
    // A new dispatcher for each case, because bodies left by one case would make a later fill of
    // the same command fail as a duplicate.
    vx::shell::FakeApp app;
    vx::ManualRuntime runtime;
    Dispatcher dispatcher(app, runtime);
    try {
      c.fill(dispatcher);
      // Reached only when the fill did not throw. An exception of another type is not caught below
      // and ends the whole test as a failure.
      ADD_FAILURE() << c.what << ": no error";
    } catch (const vx::lib::TableError& e) {
      EXPECT_EQ(std::string(e.what()), c.error) << c.what;
    }
    if (c.command == nullptr) continue;
    // The refused body is not there: the command still answers as unbuilt.
    EXPECT_FALSE(dispatcher.has_body(c.command)) << c.what;
  }
}

}  // namespace
