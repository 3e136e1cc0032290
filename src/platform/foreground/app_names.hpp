#pragma once
// A program's name as the desktop shows it: the Name= of the installed desktop entry that
// launches it (its Exec= resolves to the executable) or that claims its windows (its
// StartupWMClass= equals the window's WM_CLASS), else the executable's file name as it is.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace vx::platform::foreground {

class DesktopEntryNames {
 public:
  // The "applications" folders of $XDG_DATA_HOME (else ~/.local/share) and $XDG_DATA_DIRS (else
  // /usr/local/share:/usr/share), most important first.
  static std::vector<std::filesystem::path> default_folders();

  // `path_env`: the PATH a bare Exec= command is looked up in.
  explicit DesktopEntryNames(std::vector<std::filesystem::path> folders = default_folders(),
                             std::string path_env = default_path());

  // `wm_class`: the window's WM_CLASS instance and class names (either may match).
  std::string app_name(const std::filesystem::path& executable, const std::vector<std::string>& wm_class);

  static std::string default_path();

 private:
  struct Entry {
    std::string name;
    std::optional<std::filesystem::path> exec;  // resolved and canonical
    std::string wm_class;
  };
  // Reads the folders again when one of them changed since the last reading.
  void refresh();
  std::optional<std::filesystem::path> resolve_command(const std::string& command) const;

  std::vector<std::filesystem::path> folders_;
  std::string path_env_;
  std::vector<std::filesystem::file_time_type> stamps_;
  bool read_ = false;
  std::vector<Entry> entries_;
};

// The command of an Exec= value: its first word after quoting is undone, past an "env" launcher
// and its NAME=value settings. Empty when there is none.
std::string exec_command(const std::string& exec);

}  // namespace vx::platform::foreground
