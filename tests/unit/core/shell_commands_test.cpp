/*
 * Exercises the analytics id, uninstall and terminal logging commands by sending them through a
 * real dispatcher and comparing the exact reply text and side effects. A harness joins a temporary
 * folder, a fake app, a manually driven runtime, an in-memory registry and a recording launcher,
 * so a call is parsed, dispatched, drained and turned into one string. Lookup and quote handling
 * are also tested directly as plain functions. Two tests leave the fakes behind: one reaches the
 * file-backed registry through a redirected environment variable, the other starts a real child
 * process. The environment and the logger are process-wide state, so the tests that change them
 * also put them back.
 */
#include "lib/shell_commands.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include "lib/commands.hpp"
#include "shell/fake_app.hpp"
#include "support/files.hpp"
#include "support/log.hpp"

namespace {

namespace fs = std::filesystem;
namespace reg = vx::platform::registry;
using reg::Root;
using reg::Value;
using vx::lib::kUninstallRegistryKey;
using vx::lib::kUninstallValue;

// Owns its folder and deletes it with all its contents on destruction, so a copy would remove the
// folder while the original still uses it.
struct TempDir {
  fs::path path;
  TempDir() {
    // mkdtemp replaces the six X characters in place, so the template has to be a writable string
    // rather than a temporary or a literal.
    std::string tmpl = (fs::temp_directory_path() / "vx-shell-XXXXXX").string();
    path = mkdtemp(tmpl.data());
  }
  ~TempDir() { fs::remove_all(path); }
};

// The commands run through the dispatcher as the pages call them, over an in-memory registry
// and a launcher that records what it was asked to start.
struct Harness {
  // Declaration order matters here: the folder must exist before the app takes a path inside it,
  // and the app and runtime before the dispatcher that is built from them. Destruction runs in
  // reverse, so the folder goes last.
  TempDir dir;
  vx::shell::FakeApp app{dir.path / "data"};
  vx::ManualRuntime runtime;
  vx::lib::Dispatcher dispatcher{app, runtime};
  std::shared_ptr<reg::MemoryRegistry> registry = std::make_shared<reg::MemoryRegistry>();
  std::vector<std::string> launched;
  std::optional<std::string> launch_error;

  Harness() {
    vx::lib::register_commands(dispatcher);
    // The launcher captures this, so a harness must stay where it was built; a moved or copied one
    // would record into the old object.
    app.manage(std::make_shared<vx::lib::ShellServices>(vx::lib::ShellServices{
        registry, [this](const std::string& program) -> vx::Status {
          // Recorded before the error check, so a failed start still shows which program was asked
          // for.
          launched.push_back(program);
          if (launch_error) return vx::Err{*launch_error};
          return {};
        }}));
  }

  // "json:<compact>" or "failure:<text>".
  std::string call(const std::string& command, std::string_view args_json = "{}") {
    std::vector<vx::shell::Reply> replies;
    EXPECT_TRUE(dispatcher.handle(
        {command, vx::json::parse(args_json).value(), "main", [&](vx::shell::Reply r) { replies.push_back(r); }}));
    // Drains queued work before the replies are read. The reply callback refers to a local vector,
    // so it has to run before this method returns.
    runtime.run_until_idle();
    EXPECT_EQ(replies.size(), 1u);
    // The size check above does not stop the test, so this guards the indexing below.
    if (replies.empty()) return "none";
    if (auto* j = std::get_if<vx::shell::JsonReply>(&replies[0])) return "json:" + vx::json::write_compact(j->value);
    if (auto* f = std::get_if<vx::shell::FailureReply>(&replies[0])) return "failure:" + f->message;
    return "raw";
  }

  // A failed read and an absent value both come back as nullopt, so an empty result means only
  // that no value could be obtained.
  std::optional<Value> user_value(std::string_view name) {
    auto v = registry->read(Root::CurrentUser, "Software\\Vexamora", name);
    return v ? *v : std::nullopt;
  }
};

TEST(ShellCommands, AllThreeRunOnTheMainThreadWithTheirOwnBodies) {
  Harness h;
  for (const char* name : {"set_analytics_id", "uninstall_app", "log_to_terminal"}) {
    EXPECT_EQ(h.dispatcher.runs(name), vx::lib::Runs::Main) << name;
  }
  EXPECT_EQ(h.call("log_to_terminal", R"({"level":"info","message":"x"})"), "json:null");
  // An unknown key is not what gets reported; the answer is about the required one that is absent.
  EXPECT_EQ(h.call("set_analytics_id", R"({"other":1})"),
            "failure:invalid args `id` for command `set_analytics_id`: "
            "command set_analytics_id missing required key id");
  EXPECT_EQ(h.call("log_to_terminal", R"({"level":"info"})"),
            "failure:invalid args `message` for command `log_to_terminal`: "
            "command log_to_terminal missing required key message");
}

TEST(SetAnalyticsId, WritesTheExactFileAndTheUserRegistryValues) {
  const struct {
    std::string id_json, file;
  } cases[] = {
      {R"("abc")", R"({"distinct_id":"abc","app_version":"1.4.2"})"},
      {R"("")", R"({"distinct_id":"","app_version":"1.4.2"})"},
      {R"("a\"b\\c é")", R"({"distinct_id":"a\"b\\c é","app_version":"1.4.2"})"},
  };
  for (const auto& c : cases) {
    Harness h;
    EXPECT_EQ(h.call("set_analytics_id", R"({"id":)" + c.id_json + "}"), "json:null");
    EXPECT_EQ(vx::files::read_to_string(h.dir.path / "data" / "analytics.json").value(), c.file);
    // The registry holds the decoded id, so the escaped quote and backslash of the last case are
    // single characters there.
    const std::string id = *vx::json::parse(c.id_json)->as_string();
    EXPECT_EQ(h.user_value("AnalyticsId"), Value::string(id));
    EXPECT_EQ(h.user_value("InstalledVersion"), Value::string("1.4.2"));
  }
}

TEST(SetAnalyticsId, WithoutRegisteredServicesUsesTheUsersOwnRegistry) {
  TempDir dir;
  const char* old = getenv("XDG_CONFIG_HOME");
  // Copied because setenv may invalidate the pointer from getenv; nullopt remembers that the
  // variable was not set at all.
  const std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
  setenv("XDG_CONFIG_HOME", (dir.path / "config").c_str(), 1);
  vx::shell::FakeApp app{dir.path / "data"};
  vx::ManualRuntime runtime;
  vx::lib::Dispatcher dispatcher{app, runtime};
  vx::lib::register_shell_commands(dispatcher);
  std::vector<vx::shell::Reply> replies;
  ASSERT_TRUE(dispatcher.handle({"set_analytics_id", vx::json::parse(R"({"id":"abc"})").value(), "main",
                                 [&](vx::shell::Reply r) { replies.push_back(r); }}));
  // No runtime is driven here, so the reply must already have arrived when handle returns.
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<vx::shell::JsonReply>(replies[0]));
  auto folders = reg::default_folders();
  ASSERT_TRUE(folders.ok());
  // Reads through a separate registry object over the same folders, which shows the value reached
  // disk rather than the command's memory.
  auto value = reg::FileRegistry(*folders).read(Root::CurrentUser, "Software\\Vexamora", "AnalyticsId");
  EXPECT_EQ(value.value_or(std::nullopt), Value::string("abc"));
  if (saved) setenv("XDG_CONFIG_HOME", saved->c_str(), 1); else unsetenv("XDG_CONFIG_HOME");
}

TEST(SetAnalyticsId, AFolderFailureIsAnsweredAndWritesNothing) {
  Harness h;
  ASSERT_TRUE(vx::files::write_atomic(h.dir.path / "file", "x"));
  // The parent of this path is a regular file, so the folder cannot be created and the system
  // reports error 20.
  h.app.set_app_data_dir(h.dir.path / "file" / "data");
  EXPECT_EQ(h.call("set_analytics_id", R"({"id":"abc"})"), "failure:Not a directory (os error 20)");
  // The registry stays untouched when the file step fails, so the two never disagree about an id
  // that was refused.
  EXPECT_FALSE(h.user_value("AnalyticsId"));

  h.app.set_app_data_dir(std::nullopt);
  EXPECT_EQ(h.call("set_analytics_id", R"({"id":"abc"})"), "failure:Failed to get app data dir");
  EXPECT_FALSE(h.user_value("AnalyticsId"));
}

TEST(SetAnalyticsId, ARegistryThatCannotBeOpenedDoesNotFailTheCall) {
  Harness h;
  // The registry part is best effort: its failure changes neither the null reply nor the written
  // file.
  h.registry->fail_key(Root::CurrentUser, "Software\\Vexamora", "Access is denied. (os error 5)");
  EXPECT_EQ(h.call("set_analytics_id", R"({"id":"abc"})"), "json:null");
  EXPECT_TRUE(vx::files::exists(h.dir.path / "data" / "analytics.json"));
}

TEST(UninstallLookup, CurrentUserFirstThenMachineSkippingUnusableValues) {
  struct Case {
    const char* name;
    std::optional<Value> user, machine;
    std::optional<std::string> command;
    bool user_key_fails = false;
  };
  // Numbers are never turned into text, and variables are not expanded. The explicit length 20
  // covers 17 visible characters and spaces, two written NULs and the literal's own terminator;
  // without it the string would end at the first NUL. The surrounding quotes survive the lookup.
  const std::vector<Case> cases = {
      {"both", Value::string("/u/uninstall"), Value::string("/m/uninstall"), "/u/uninstall"},
      {"machine only", std::nullopt, Value::string("/m/uninstall"), "/m/uninstall"},
      {"user blank", Value::string(" \t\n"), Value::string("/m/uninstall"), "/m/uninstall"},
      {"user unreadable", Value::string("/u/uninstall"), Value::string("/m/uninstall"), "/m/uninstall", true},
      {"numbers only", Value::number(1), Value::number(2), std::nullopt},
      {"neither", std::nullopt, std::nullopt, std::nullopt},
      {"trimmed, trailing NULs dropped", Value::string(std::string("  \"/u/un install\"\0\0", 20)), std::nullopt,
       "\"/u/un install\""},
      {"expand string used as stored", Value::expand_string("$HOME/uninstall"), std::nullopt, "$HOME/uninstall"},
      {"multi string joined by line feeds", Value::multi_string({"/u/a", "b", ""}), std::nullopt, "/u/a\nb"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reg::MemoryRegistry registry;
    if (c.user) {
      ASSERT_TRUE(registry.write(Root::CurrentUser, kUninstallRegistryKey, kUninstallValue, *c.user));
    }
    if (c.machine) {
      ASSERT_TRUE(registry.write(Root::LocalMachine, kUninstallRegistryKey, kUninstallValue, *c.machine));
    }
    // Switched on after the writes, so a usable user value is in place and still has to be passed
    // over for the machine one.
    if (c.user_key_fails) registry.fail_key(Root::CurrentUser, kUninstallRegistryKey, "denied");
    EXPECT_EQ(vx::lib::find_uninstall_command(registry), c.command);
  }
}

TEST(UninstallLookup, OnlyAFullyQuotedTextLosesItsQuotes) {
  // Quotes go only when they enclose the whole text. With --quiet after the closing quote nothing
  // is stripped or split, and a lone quote stays because it cannot be both opening and closing.
  const struct {
    std::string_view command, program;
  } cases[] = {
      {"\"/opt/My App/uninstall.sh\"", "/opt/My App/uninstall.sh"},
      {"\"/opt/uninstall.sh\" --quiet", "\"/opt/uninstall.sh\" --quiet"},
      {"\"/opt/uninstall.sh", "\"/opt/uninstall.sh"},
      {"/opt/uninstall.sh --quiet", "/opt/uninstall.sh --quiet"},
      {"\"", "\""},
      {"\"\"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(vx::lib::uninstaller_program(c.command), c.program) << c.command;
}

TEST(UninstallApp, StartsTheRegisteredUninstallerThenAsksTheProgramToExit) {
  Harness h;
  ASSERT_TRUE(h.registry->write(Root::CurrentUser, kUninstallRegistryKey, kUninstallValue,
                                Value::string("\"/opt/My App/uninstall.sh\"")));
  EXPECT_EQ(h.call("uninstall_app"), R"(json:{"mode":"launched","instruction":null})");
  EXPECT_EQ(h.launched, std::vector<std::string>{"/opt/My App/uninstall.sh"});
  // An exit code is present only once an exit was requested, so this proves the request as well as
  // the code 0.
  EXPECT_EQ(h.app.exit_code(), 0);
}

TEST(UninstallApp, FailuresAreAnsweredAndTheProgramKeepsRunning) {
  {
    Harness h;
    h.launch_error = "No such file or directory (os error 2)";
    // Stored under the machine root only, so the lookup's fallback is covered too, and the text
    // reaches the launcher whole, arguments included.
    ASSERT_TRUE(h.registry->write(Root::LocalMachine, kUninstallRegistryKey, kUninstallValue,
                                  Value::string("\"/opt/uninstall.sh\" --quiet")));
    EXPECT_EQ(h.call("uninstall_app"),
              "failure:Failed to start the uninstaller: No such file or directory (os error 2)");
    EXPECT_EQ(h.launched, std::vector<std::string>{"\"/opt/uninstall.sh\" --quiet"});
    EXPECT_FALSE(h.app.exit_code());
  }
  {
    Harness h;
    // A number is not a usable command, so the lookup finds nothing and the launcher is never
    // reached.
    ASSERT_TRUE(h.registry->write(Root::CurrentUser, kUninstallRegistryKey, kUninstallValue, Value::number(1)));
    EXPECT_EQ(h.call("uninstall_app"),
              "failure:Could not find the Vexamora uninstaller. Remove it from Settings > Apps.");
    EXPECT_TRUE(h.launched.empty());
    EXPECT_FALSE(h.app.exit_code());
  }
}

TEST(UninstallApp, TheRealLauncherStartsTheProgramWithoutAShell) {
  TempDir dir;
  const fs::path marker = dir.path / "ran";
  const fs::path script = dir.path / "un install;$(x).sh";  // a shell would split and expand this
  // The script writes its argument count beside itself, so "0" shows the whole path was taken as
  // the program. Mode 0700 is needed for it to be executable.
  ASSERT_TRUE(vx::files::write_atomic(script, "#!/bin/sh\ntouch \"$0.ran\"\necho \"$#\" > \"$0.ran\"\n", 0700));
  ASSERT_TRUE(vx::lib::spawn_detached(script.string()));
  int status = 0;
  // Waits for the child to end before its output is read, and reaps it; this works because the
  // started program remains a child of the test process.
  ASSERT_GT(waitpid(-1, &status, 0), 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(vx::files::read_to_string(script.string() + ".ran").value(), "0\n");

  // Failures to execute are reported to the caller as errors, not just as a child that exits
  // badly. A directory exists but cannot be executed, hence error 13 instead of 2.
  EXPECT_EQ(vx::lib::spawn_detached((dir.path / "missing").string()).error(), "No such file or directory (os error 2)");
  EXPECT_EQ(vx::lib::spawn_detached(dir.path.string()).error(), "Permission denied (os error 13)");
}

TEST(LogToTerminal, LevelTextPicksTheLineAndOnlyErrorLogsAboveInfo) {
  using vx::log::Level;
  // Level names are case-sensitive, so "Error" gets the generic prefix. The braces in "boom {}"
  // must come out unchanged, which shows the message is not used as a format string. An error
  // message starting with the warning sign keeps its error prefix but is logged as a warning.
  const struct {
    const char* level;
    const char* message;
    const char* line;
    Level logged;
  } cases[] = {
      {"error", "boom {}", "[Frontend Error] boom {}", Level::Error},
      {"error", "⚠ careful", "[Frontend Error] ⚠ careful", Level::Warn},
      {"warn", "w", "[Frontend Warn] w", Level::Info},
      {"info", "i", "[Frontend Info] i", Level::Info},
      {"debug", "d", "[Frontend Debug] d", Level::Info},
      {"Error", "e", "[Frontend Log] e", Level::Info},
      {"", "", "[Frontend Log] ", Level::Info},
  };
  auto sink = std::make_shared<vx::log::CapturingSink>();
  vx::log::reset_logger_for_tests();
  // The filter lets everything through, so the record count below reflects what the command
  // logged.
  vx::log::install_logger(sink, [](Level, std::string_view) { return vx::log::FilterDecision::Send; });
  Harness h;
  for (const auto& c : cases) {
    // Emptied per case, so the count of one also catches a message logged twice.
    sink->clear();
    vx::json::Value args = vx::json::Value::object({{"level", c.level}, {"message", c.message}});
    EXPECT_EQ(h.call("log_to_terminal", vx::json::write_compact(args)), "json:null");
    EXPECT_EQ(sink->records().size(), 1u) << c.level;
    EXPECT_TRUE(sink->contains(c.logged, "vexamora_lib::screenshot", c.line)) << c.level << " " << c.message;
  }
  // The logger is global, so it is detached from this sink before other tests run.
  vx::log::reset_logger_for_tests();
}

}  // namespace
