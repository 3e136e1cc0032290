/*
 * Answers three page commands: storing the analytics id, starting the uninstaller and writing page
 * messages to the log. The first two reach outside the process through services_of, which takes
 * the managed services and fills gaps with real ones. Uninstalling is a chain: find the registered
 * command, clean its text, take the program path out of it, launch that, and exit only once the
 * launch has worked.
 */
#include "lib/shell_commands.hpp"

#include <spawn.h>
#include <unistd.h>

#include "support/files.hpp"
#include "support/json.hpp"
#include "support/log.hpp"
#include "support/unicode.hpp"

// POSIX leaves the declaration of this variable to the program; spawn_detached passes it on so the
// child gets our environment.
extern char** environ;

namespace vx::lib {
namespace reg = platform::registry;
using reg::Root;

namespace {

// Works on a copy and fills each empty member by itself, so a test may supply only a registry or
// only a launcher. The defaults are not stored back, so without managed state each call builds a
// new registry object.
ShellServices services_of(shell::App& app) {
  ShellServices services;
  if (auto managed = app.state<ShellServices>()) services = *managed;
  if (!services.registry) {
    auto folders = reg::default_folders();
    // Without a home folder only the machine's registrations can be used.
    services.registry =
        std::make_shared<reg::FileRegistry>(folders ? *folders : reg::Folders{{}, "/etc/vexamora/registry"});
  }
  if (!services.launch) services.launch = spawn_detached;
  return services;
}

}  // namespace

std::string analytics_json(std::string_view id) {
  return json::write_compact(json::Value::object({{"distinct_id", id}, {"app_version", kAppVersion}}));
}

// The file decides the result: a failure to make the folder or write the file returns before the
// registry is touched.
CommandResult set_analytics_id(shell::App& app, const std::string& id) {
  auto dir = app.app_data_dir();
  if (!dir) return Err{dir.take_error()};
  if (auto made = files::create_private_dirs(*dir); !made) return Err{made.take_error()};
  if (auto written = files::write_atomic(*dir / "analytics.json", analytics_json(id)); !written) {
    return Err{written.take_error()};
  }
  const ShellServices services = services_of(app);
  reg::Registry& registry = *services.registry;
  // Nothing reads these back; a registry that cannot be written is no reason to fail.
  if (registry.create_key(Root::CurrentUser, kAppRegistryKey)) {
    (void)registry.write(Root::CurrentUser, kAppRegistryKey, "AnalyticsId", reg::Value::string(id));
    (void)registry.write(Root::CurrentUser, kAppRegistryKey, "InstalledVersion",
                         reg::Value::string(std::string(kAppVersion)));
  }
  return json::Value();
}

std::optional<std::string> uninstall_text(const reg::Value& value) {
  // A number holds no command text. The other types are read through their list of strings, so
  // {"a", "b"} becomes "a\nb".
  if (value.type == reg::ValueType::Dword) return std::nullopt;
  std::string text;
  for (size_t i = 0; i < value.strings.size(); ++i) {
    if (i > 0) text += '\n';
    text += value.strings[i];
  }
  while (!text.empty() && text.back() == '\0') text.pop_back();
  // Trimming comes after the NULs are removed, because a trailing NUL would otherwise shield the
  // blanks in front of it.
  std::string trimmed(unicode::trim(text));
  if (trimmed.empty()) return std::nullopt;
  return trimmed;
}

std::optional<std::string> find_uninstall_command(reg::Registry& registry) {
  for (Root root : {Root::CurrentUser, Root::LocalMachine}) {
    auto value = registry.read(root, kUninstallRegistryKey, kUninstallValue);
    // A failed read and an absent value are treated alike. A value whose text turns out empty also
    // falls through to the next root.
    if (!value || !value->has_value()) continue;
    if (auto text = uninstall_text(**value)) return text;
  }
  return std::nullopt;
}

std::string uninstaller_program(std::string_view command) {
  // The size check matters for a lone quote, which is both first and last character: 1 - 2 would
  // wrap around as a length.
  if (command.size() >= 2 && command.front() == '"' && command.back() == '"') {
    return std::string(command.substr(1, command.size() - 2));
  }
  return std::string(command);
}

Status spawn_detached(const std::string& program) {
  posix_spawnattr_t attr;
  if (int e = posix_spawnattr_init(&attr); e != 0) return Err{files::os_error_text(e)};
  // Its own session, so it is not ended with ours.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
  char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
  pid_t pid = 0;
  // posix_spawn returns its error number instead of setting errno, and unlike posix_spawnp it does
  // not search PATH.
  const int e = posix_spawn(&pid, program.c_str(), nullptr, &attr, argv, environ);
  posix_spawnattr_destroy(&attr);
  if (e != 0) return Err{files::os_error_text(e)};
  return {};
}

CommandResult uninstall_app(shell::App& app) {
  ShellServices services = services_of(app);
  auto command = find_uninstall_command(*services.registry);
  if (!command) return Err{std::string(kUninstallerNotFound)};
  // A launch that fails returns here, so the application keeps running and the page gets the
  // reason.
  if (auto started = services.launch(uninstaller_program(*command)); !started) {
    return Err{vx::fmt("Failed to start the uninstaller: {}", started.error())};
  }
  app.exit(0);
  return json::Value::object({{"mode", "launched"}, {"instruction", nullptr}});
}

CommandResult log_to_terminal(shell::App&, const std::string& level, const std::string& message) {
  constexpr std::string_view kTarget = "vexamora_lib::screenshot";
  // Levels are compared exactly, so "Error" ends in the last branch. Only "error" is logged above
  // info level; the prefix keeps the page's own level visible. The message is passed as an
  // argument, so braces in it are not read as a format.
  if (level == "error") {
    log::error(kTarget, "[Frontend Error] {}", message);
  } else if (level == "warn") {
    log::info(kTarget, "[Frontend Warn] {}", message);
  } else if (level == "info") {
    log::info(kTarget, "[Frontend Info] {}", message);
  } else if (level == "debug") {
    log::info(kTarget, "[Frontend Debug] {}", message);
  } else {
    log::info(kTarget, "[Frontend Log] {}", message);
  }
  return json::Value();
}

void register_shell_commands(Dispatcher& d) {
  // The names in braces pair with the template types in order and must match the parameters of the
  // function.
  d.add<std::string>("set_analytics_id", Runs::Main, {"id"}, set_analytics_id);
  d.add<>("uninstall_app", Runs::Main, {}, uninstall_app);
  d.add<std::string, std::string>("log_to_terminal", Runs::Main, {"level", "message"}, log_to_terminal);
}

}  // namespace vx::lib
