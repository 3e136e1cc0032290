#pragma once
// Start at login: an XDG autostart entry ($XDG_CONFIG_HOME/autostart/<identifier>.desktop) that
// starts the program with its launch arguments ("--minimized" for this program).
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/result.hpp"

namespace vx::platform::autostart {

inline constexpr std::string_view kMinimizedArg = "--minimized";

class Autostart {
 public:
  virtual ~Autostart() = default;
  virtual Result<bool> is_enabled() = 0;
  virtual Status enable() = 0;
  virtual Status disable() = 0;
};

struct Entry {
  std::string name;                // the Name= shown by session managers
  std::filesystem::path program;   // absolute
  std::vector<std::string> args;   // after the program
};

// One argument of an Exec line: quoted when it holds a reserved character, with the
// characters that stay special inside quotes escaped.
std::string quote_exec_arg(std::string_view arg);
// The Exec value as it stands in the file: the quoted arguments joined by spaces, "%" doubled
// (no field codes), then escaped as a desktop-file string value.
std::string exec_value(const std::filesystem::path& program, const std::vector<std::string>& args);
std::string desktop_entry_text(const Entry& entry);

// $XDG_CONFIG_HOME/autostart when it is absolute, else $HOME/.config/autostart.
Result<std::filesystem::path> autostart_dir_from(std::optional<std::string_view> xdg_config_home,
                                                 std::optional<std::string_view> home);
Result<std::filesystem::path> autostart_dir();

class XdgAutostart final : public Autostart {
 public:
  // The entry's file is <dir>/<id>.desktop.
  XdgAutostart(Entry entry, std::filesystem::path dir, std::string_view id);
  // This program: the running executable, the identifier, "--minimized".
  static Result<XdgAutostart> for_this_program();

  // Enabled when the file exists and is not marked hidden or disabled.
  Result<bool> is_enabled() override;
  Status enable() override;
  Status disable() override;

  const std::filesystem::path& file() const { return file_; }

 private:
  Entry entry_;
  std::filesystem::path file_;
};

// The start-at-login step of start-up: turns the entry on whenever it is off, logging the
// outcome (target vexamora_lib); nothing here can stop the start.
void ensure_enabled_at_start(Autostart& autostart);

}  // namespace vx::platform::autostart
