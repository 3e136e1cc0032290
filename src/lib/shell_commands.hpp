#pragma once
// Commands the shell answers itself: the analytics identity, handing over to the uninstaller and
// page log lines.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "lib/dispatcher.hpp"
#include "platform/registry/registry.hpp"

namespace vx::lib {

inline constexpr std::string_view kAppVersion = "1.4.2";
inline constexpr std::string_view kAppRegistryKey = "Software\\Vexamora";
inline constexpr std::string_view kUninstallRegistryKey =
    "Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Vexamora";
inline constexpr std::string_view kUninstallValue = "UninstallString";
inline constexpr std::string_view kUninstallerNotFound =
    "Could not find the Vexamora uninstaller. Remove it from Settings > Apps.";

// What the commands reach outside the process. Registered as managed state by the program (or a
// test); without it they use the file registry and start programs for real.
struct ShellServices {
  std::shared_ptr<platform::registry::Registry> registry;
  // Starts the program at the path with no arguments and does not wait for it.
  std::function<Status(const std::string& program)> launch;
};

// Fills the bodies of set_analytics_id, uninstall_app and log_to_terminal into the command table.
void register_shell_commands(Dispatcher& dispatcher);

CommandResult set_analytics_id(shell::App& app, const std::string& id);
CommandResult uninstall_app(shell::App& app);
CommandResult log_to_terminal(shell::App& app, const std::string& level, const std::string& message);

// {"distinct_id":<id>,"app_version":"1.4.2"}, compact.
std::string analytics_json(std::string_view id);

// The uninstall command of one value: strings as stored (a list joined by line feeds), trailing
// NULs dropped, trimmed; none for another type or an empty text.
std::optional<std::string> uninstall_text(const platform::registry::Value& value);
// The current user's registration first, then the machine's.
std::optional<std::string> find_uninstall_command(platform::registry::Registry& registry);
// The program path of a command: the text between the quotes when it both starts and ends with
// one, else the whole text.
std::string uninstaller_program(std::string_view command);

// Starts `program` with no arguments in a session of its own, inheriting the standard streams,
// without a shell and without waiting. Errors are the system's text.
Status spawn_detached(const std::string& program);

}  // namespace vx::lib
