#pragma once
// The script-based screenshot commands: `list_monitors` and `save_screenshot_to_path` run a Python
// capture script shipped with the program and read its one JSON answer; `get_home_dir` answers $HOME.
// The scripts live in <prefix>/share/vexamora/python/scripts beside an installed program (never in
// a folder near the executable that anyone may own, such as ~/python), or in the source tree for a
// program run from its build tree.
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "lib/dispatcher.hpp"
#include "support/process.hpp"
#include "support/result.hpp"

namespace vx::screenshot {

inline constexpr std::string_view kSingleMonitorScript = "screenshot.py";
inline constexpr std::string_view kMultiMonitorScript = "multi_monitor_screenshot.py";
inline constexpr std::string_view kScriptNotFound =
    "Python script not found. Please ensure the script is in the correct location.";
// The screen layer's test layout; the scripts follow it only where the program does.
inline constexpr std::string_view kLayoutOverrideVariable = "VEXAMORA_TEST_MONITORS";

// A program run from the folder it was built in takes the scripts from its sources.
struct BuildTree {
  std::filesystem::path build_dir;
  std::filesystem::path scripts;
};

// Runs the interpreter on a script with one mode argument; fails with the runner's text.
using ScriptRun = std::function<Result<process::Output>(const std::filesystem::path& script, const std::string& mode)>;

struct ScriptServices {
  // The running program's full path; fails with the system's text.
  std::function<Result<std::filesystem::path>()> executable;
  std::optional<BuildTree> build_tree;
  ScriptRun run;

  // /proc/self/exe, this build's tree, and Debian's python3 for at most 30 s.
  static ScriptServices defaults();
};

// Managed by a test to run the commands on its own services; the program uses the defaults.
class CaptureScripts {
 public:
  explicit CaptureScripts(ScriptServices s) : services(std::move(s)) {}
  ScriptServices services;
};

// `interpreter` started on the script with the mode, the wait handing the worker's slot back to
// the runtime, the process group killed after `timeout` or when the runtime stops. Without
// `pass_layout_override` the scripts do not see the test layout variable, as the screen layer
// ignores it then.
ScriptRun python_runner(std::filesystem::path interpreter, std::chrono::milliseconds timeout,
                        bool pass_layout_override);

// Where the script of that name would be; nothing is checked on disk.
Result<std::filesystem::path> locate_script(const ScriptServices& s, std::string_view file_name);

// The command bodies; an error is the failure text the caller sees.
Result<std::string> list_monitors(const ScriptServices& s);
Result<std::string> save_screenshot_to_path(const ScriptServices& s, std::string_view screenshot_type,
                                            std::string_view save_path);
// `home` as getenv answers it.
Result<std::string> home_dir(const char* home);

// Whether the save path asks for JPEG: it ends ".jpg" or ".jpeg" in any letter case.
bool wants_jpeg(std::string_view save_path);
// Nothing for valid UTF-8, else "invalid utf-8 sequence of {} bytes from index {}" or
// "incomplete utf-8 byte sequence from index {}".
std::optional<std::string> utf8_error(std::string_view bytes);
// Each maximal ill-formed sequence becomes one U+FFFD.
std::string lossy_utf8(std::string_view bytes);
// In double quotes: quotes, backslashes and control characters escaped, bytes that are not
// UTF-8 written \xNN.
std::string debug_quoted(std::string_view bytes);

void register_script_commands(lib::Dispatcher& d);

}  // namespace vx::screenshot
