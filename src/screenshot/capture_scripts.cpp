/*
 * Runs a Python capture script and turns its JSON answer into the text a command replies with. A
 * command picks its ScriptServices, locate_script derives the script's path from the running
 * executable, run_script starts it with a mode, and parse_answer reads its standard output; the
 * first step to fail ends the command with its error text. For a save, the picture the script
 * names is then decoded, encoded anew and written to the save path before the script's own file is
 * removed. One UTF-8 scanner serves the check on script output, the lossy log text and the quoting
 * of a bad $HOME.
 */
#include "screenshot/capture_scripts.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "screenshot/save_dialogs.hpp"
#include "screenshot/screenshots.hpp"
#include "shell/app_config.hpp"
#include "support/files.hpp"
#include "support/image.hpp"
#include "support/json.hpp"
#include "support/log.hpp"
#include "support/runtime.hpp"
#include "support/text.hpp"

namespace vx::screenshot {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kImageMemoryLimit = std::size_t{512} * 1024 * 1024;
constexpr int kJpegQuality = 75;
constexpr int kPngLevel = 6;  // zlib's default

// The path without its last component; false when there is none to remove (a root, or nothing).
bool remove_last(fs::path& path) {
  std::string text = path.native();
  // A trailing separator names no component of its own.
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  const fs::path trimmed(text);
  // "/opt/v/bin/" is trimmed to "/opt/v/bin" and becomes "/opt/v"; for "/" or an empty path the
  // argument is left unchanged.
  if (trimmed.empty() || trimmed == trimmed.root_path()) return false;
  path = trimmed.parent_path();
  return true;
}

// Compares component by component, so "/src/build2" is not within "/src/build", while a folder is
// within itself. The test is purely lexical and follows no links, so both paths must already be
// resolved. An empty `dir` would contain every path.
bool is_within(const fs::path& path, const fs::path& dir) {
  const fs::path a = path.lexically_normal();
  const fs::path b = dir.lexically_normal();
  auto ai = a.begin();
  for (auto bi = b.begin(); bi != b.end(); ++bi, ++ai) {
    if (bi->empty()) continue;  // a trailing separator
    if (ai == a.end() || *ai != *bi) return false;
  }
  return true;
}

// Asks whether stat reaches the path, following links. It does not test that the file may be read,
// and a folder passes too.
bool metadata_readable(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

bool is_continuation(uint8_t b) { return (b & 0xC0) == 0x80; }

struct Utf8Fault {
  // Counted from the start of the whole text, even when the scan began further on.
  std::size_t valid_up_to;
  std::size_t length;  // 0: the text ends inside a sequence
};

// Finds the first ill-formed sequence at or after `from`, which must be a character boundary, or
// the scan would report a continuation byte as a fault.
std::optional<Utf8Fault> find_utf8_fault(std::string_view text, std::size_t from) {
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  const std::size_t n = text.size();
  std::size_t i = from;
  while (i < n) {
    const uint8_t b = s[i];
    if (b < 0x80) {
      ++i;
      continue;
    }
    // C0 and C1 could only start overlong forms and F5 upwards would pass U+10FFFF, so they get
    // width 0, as does a stray continuation byte.
    const std::size_t width = (b >= 0xC2 && b <= 0xDF) ? 2 : (b >= 0xE0 && b <= 0xEF) ? 3 : (b >= 0xF0 && b <= 0xF4) ? 4 : 0;
    if (width == 0) return Utf8Fault{i, 1};
    if (i + 1 >= n) return Utf8Fault{i, 0};
    const uint8_t c = s[i + 1];
    bool second_ok = is_continuation(c);
    // Four lead bytes narrow the range of the second byte: E0 and F0 to shut out overlong forms,
    // ED the surrogates, F4 anything above U+10FFFF. ED A0 80, which would be U+D800, is thus
    // refused with length 1.
    if (b == 0xE0) second_ok = c >= 0xA0 && c <= 0xBF;
    if (b == 0xED) second_ok = c >= 0x80 && c <= 0x9F;
    if (b == 0xF0) second_ok = c >= 0x90 && c <= 0xBF;
    if (b == 0xF4) second_ok = c >= 0x80 && c <= 0x8F;
    if (!second_ok) return Utf8Fault{i, 1};
    for (std::size_t k = 2; k < width; ++k) {
      if (i + k >= n) return Utf8Fault{i, 0};
      // The fault covers the good bytes before the bad one, not the bad one itself: E2 82 41 gives
      // length 2, and a caller resumes at 41, which is a valid letter.
      if (!is_continuation(s[i + k])) return Utf8Fault{i, k};
    }
    i += width;
  }
  return std::nullopt;
}

// Touches A to Z alone, whatever the locale, so the bytes of longer UTF-8 characters pass through
// unchanged.
std::string lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The exit status inside the output is not examined here; the callers judge success by the JSON
// answer.
Result<process::Output> run_script(const ScriptServices& s, const fs::path& script, const std::string& mode) {
  auto output = s.run(script, mode);
  if (!output) return Err{vx::fmt("Failed to execute Python script: {}", output.error())};
  return output;
}

// The script's whole standard output as one JSON value.
Result<json::Value> parse_answer(std::string_view out) {
  // Checked before parsing so that bad bytes are reported with their index instead of as a JSON
  // syntax error.
  if (auto bad = utf8_error(out)) return Err{std::move(*bad)};
  auto value = json::parse(out);
  if (!value) return Err{vx::fmt("Failed to parse JSON: {}", value.error())};
  return value;
}

// A missing "success", or one that is not true, counts as failure.
bool succeeded(const json::Value& answer) {
  const json::Value* success = answer.find("success");
  return success != nullptr && success->as_bool() == true;
}

// The pointer leads into `answer`, so it must not be used after the answer is gone.
const std::string* text_of(const json::Value& answer, std::string_view key) {
  const json::Value* value = answer.find(key);
  return value == nullptr ? nullptr : value->as_string();
}

// The format the file name promises; the content must be of that format.
Result<image::Rgba> open_image(const fs::path& path) {
  const std::string extension = lower_ascii(path.extension().string());
  std::optional<image::Format> format;
  if (extension == ".png") format = image::Format::Png;
  if (extension == ".jpg" || extension == ".jpeg") format = image::Format::Jpeg;
  if (extension == ".webp") format = image::Format::WebP;
  if (!format) {
    if (extension.empty()) return Err{std::string("The image format could not be determined")};
    return Err{vx::fmt("The file extension {} was not recognized as an image format", path.extension().string())};
  }
  auto bytes = files::read_bytes(path);
  if (!bytes) return Err{bytes.take_error()};
  // Compared before decoding, so a JPEG named "shot.png" is refused here instead of being decoded
  // under the wrong name.
  if (image::sniff(*bytes) != format) {
    return Err{vx::fmt("The file's content is not the {} image its name says", extension.substr(1))};
  }
  return image::decode(*bytes, kImageMemoryLimit);
}

// The two names lead to one file (the script answered the save path itself).
bool same_file(const fs::path& a, const fs::path& b) {
  // Device and inode are compared, so links to one file match even under different names. If
  // either path cannot be reached the answer is false, which is the usual case for a save path
  // that does not exist yet.
  struct stat sa {}, sb {};
  return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
         sa.st_ino == sb.st_ino;
}

Status write_image(const image::Rgba& picture, const fs::path& save_path, bool jpeg) {
  // A missing folder is the caller's mistake, not something to create.
  const fs::path folder = save_path.has_parent_path() ? save_path.parent_path() : fs::path(".");
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0) return Err{files::os_error_text(errno)};
  // stat succeeded here and left no error in errno, so the code is supplied by hand.
  if (!S_ISDIR(st.st_mode)) return Err{files::os_error_text(ENOTDIR)};
  auto encoded = jpeg ? image::encode_jpeg(picture.pixels, picture.width, picture.height, kJpegQuality)
                      : image::encode_png(picture.pixels, picture.width, picture.height, kPngLevel);
  if (!encoded) return Err{encoded.take_error()};
  // Written beside the file and renamed over it: a failed write leaves the old content whole.
  return write_file_replacing(save_path, *encoded);
}

// /proc/self/exe gives a path with links resolved, so the build folder is resolved too; otherwise
// is_within could miss a tree reached through a link. If resolving fails, the configured text is
// used as it stands.
fs::path built_tree_dir() {
#ifdef VEXAMORA_BUILD_TREE_DIR
  std::error_code ec;
  fs::path dir = fs::weakly_canonical(VEXAMORA_BUILD_TREE_DIR, ec);
  return ec ? fs::path(VEXAMORA_BUILD_TREE_DIR) : dir;
#else
  return {};
#endif
}

}  // namespace

ScriptServices ScriptServices::defaults() {
  ScriptServices s;
  s.executable = []() -> Result<fs::path> {
    std::error_code ec;
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return Err{files::os_error_text(ec.value())};
    return exe;
  };
#if defined(VEXAMORA_BUILD_TREE_DIR) && defined(VEXAMORA_SOURCE_SCRIPTS_DIR)
  s.build_tree = BuildTree{built_tree_dir(), VEXAMORA_SOURCE_SCRIPTS_DIR};
#endif
  // Debian's own interpreter: a python3 earlier on the search path may lack Debian's modules.
  s.run = python_runner("/usr/bin/python3", std::chrono::seconds(30), shell::is_test_build());
  return s;
}

ScriptRun python_runner(fs::path interpreter, std::chrono::milliseconds timeout, bool pass_layout_override) {
  return [interpreter = std::move(interpreter), timeout, pass_layout_override](
             const fs::path& script, const std::string& mode) -> Result<process::Output> {
    process::Request request;
    request.program = interpreter;
    request.args = {script.string(), mode};
    request.timeout = timeout;
    // Read when the script is run, not when the runner is made, so it belongs to the caller's
    // current work.
    request.stop = current_stop_token();
    if (!pass_layout_override) request.environment = process::environment_without({kLayoutOverrideVariable});
    // A placeholder that the call below overwrites before it is returned.
    Result<process::Output> output = Err{std::string()};
    block_in_place([&] { output = process::run(request); });
    return output;
  };
}

// An executable /opt/v/bin/app gives the folder /opt/v/bin, the prefix /opt/v and then
// /opt/v/share/vexamora/python/scripts/<file_name>. The build tree is tested first, because a
// program inside it has no such prefix layout to rely on.
Result<fs::path> locate_script(const ScriptServices& s, std::string_view file_name) {
  auto exe = s.executable();
  if (!exe) return Err{vx::fmt("Failed to get executable path: {}", exe.error())};
  fs::path folder = *exe;
  if (!remove_last(folder)) return Err{std::string("Failed to get parent directory")};
  if (s.build_tree && is_within(folder, s.build_tree->build_dir)) return s.build_tree->scripts / file_name;
  fs::path prefix = folder;
  if (!remove_last(prefix)) return Err{std::string("Failed to get project root")};
  return prefix / "share" / "vexamora" / "python" / "scripts" / file_name;
}

// Despite its name it answers the number of monitors as decimal text, not a list.
Result<std::string> list_monitors(const ScriptServices& s) {
  log::info(kLogTarget, "list_monitors called");
  auto script = locate_script(s, kSingleMonitorScript);
  if (!script) return Err{script.take_error()};
  if (!metadata_readable(*script)) return Err{std::string(kScriptNotFound)};
  auto output = run_script(s, *script, "list");
  if (!output) return Err{output.take_error()};
  auto answer = parse_answer(output->out);
  if (!answer) return Err{answer.take_error()};
  if (!succeeded(*answer)) {
    const std::string* error = text_of(*answer, "error");
    return Err{error ? *error : std::string("Unknown error")};
  }
  const json::Value* count = answer->find("count");
  // A successful answer whose count is missing or not an integer yields "0", not an error.
  const std::optional<uint64_t> n = count != nullptr && count->is_integer() ? count->as_u64() : std::nullopt;
  return std::to_string(n.value_or(0));
}

Result<std::string> save_screenshot_to_path(const ScriptServices& s, std::string_view screenshot_type,
                                            std::string_view save_path) {
  log::info(kLogTarget, "save_screenshot_to_path called with type: {} and path: {}", screenshot_type, save_path);
  const bool full = screenshot_type == "full";
  auto script = locate_script(s, full ? kMultiMonitorScript : kSingleMonitorScript);
  if (!script) return Err{script.take_error()};
  log::info(kLogTarget, "Looking for Python script at: {}", path_text(*script));
  if (!metadata_readable(*script)) {
    log::info(kLogTarget, "❌ Python script not found!");
    return Err{std::string(kScriptNotFound)};
  }
  // "full" becomes the mode "overlay" of the multi-monitor script; another type goes unchanged to
  // the single-monitor script as its mode.
  auto output = run_script(s, *script, full ? std::string("overlay") : std::string(screenshot_type));
  if (!output) return Err{output.take_error()};
  log::info(kLogTarget, "Python script exit code: {}", process::describe(output->status));
  log::info(kLogTarget, "Python stdout: {}", lossy_utf8(output->out));
  log::info(kLogTarget, "Python stderr: {}", lossy_utf8(output->err));
  auto answer = parse_answer(output->out);
  if (!answer) return Err{answer.take_error()};
  log::info(kLogTarget, "Parsed result: {}", json::write_compact(*answer));

  if (!succeeded(*answer)) {
    const std::string* message = text_of(*answer, "message");
    // "message" is preferred and "error" is the fallback, whereas list_monitors reads "error"
    // alone.
    if (message == nullptr) message = text_of(*answer, "error");
    std::string error = message ? *message : std::string("Unknown error");
    log::info(kLogTarget, "❌ Error: {}", error);
    return Err{std::move(error)};
  }
  const std::string* temp_text = text_of(*answer, "path");
  if (temp_text == nullptr) return Err{std::string("Python script did not return a path")};
  const fs::path temp(*temp_text);
  const fs::path target{std::string(save_path)};

  // Decoded before the target is touched, so an unreadable picture leaves an existing file at the
  // save path as it was.
  auto picture = open_image(temp);
  if (!picture) return Err{vx::fmt("Failed to open image: {}", picture.error())};
  // A script answering the save path itself: the image written there is the result, never deleted.
  const bool temp_is_target = same_file(temp, target);
  // The comparison above must come before this write, which renames a new file into place and so
  // changes the inode at the save path.
  if (Status written = write_image(*picture, target, wants_jpeg(save_path)); !written) {
    return Err{vx::fmt("Failed to save image to {}: {}", save_path, written.error())};
  }
  // A failure here is returned as an error although the image already stands at the save path.
  if (!temp_is_target && ::unlink(temp.c_str()) != 0) {
    return Err{vx::fmt("Failed to remove temp file: {}", files::os_error_text(errno))};
  }
  std::string text = vx::fmt("Screenshot saved to: {}", save_path);
  log::info(kLogTarget, "✅ Success: {}", text);
  return text;
}

// An unset variable is an error, but one set to nothing succeeds with an empty string.
Result<std::string> home_dir(const char* home) {
  if (home == nullptr) return Err{std::string("environment variable not found")};
  const std::string_view value(home);
  if (utf8_error(value)) return Err{"environment variable was not valid unicode: " + debug_quoted(value)};
  return std::string(value);
}

// Looks at the end of the text alone; with another ending, or none, save_screenshot_to_path writes
// PNG.
bool wants_jpeg(std::string_view save_path) {
  const std::string lower = lower_ascii(save_path);
  return lower.ends_with(".jpg") || lower.ends_with(".jpeg");
}

// "ab" followed by FF gives "invalid utf-8 sequence of 1 bytes from index 2"; "ab" followed by E2
// 82 gives "incomplete utf-8 byte sequence from index 2".
std::optional<std::string> utf8_error(std::string_view bytes) {
  const auto fault = find_utf8_fault(bytes, 0);
  if (!fault) return std::nullopt;
  if (fault->length == 0) return vx::fmt("incomplete utf-8 byte sequence from index {}", fault->valid_up_to);
  return vx::fmt("invalid utf-8 sequence of {} bytes from index {}", fault->length, fault->valid_up_to);
}

std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t at = 0;
  while (auto fault = find_utf8_fault(bytes, at)) {
    out.append(bytes.substr(at, fault->valid_up_to - at));
    out.append("\xEF\xBF\xBD");
    // A cut-off tail has length 0, so `at` would stop advancing and the loop would not end without
    // this return.
    if (fault->length == 0) return out;
    at = fault->valid_up_to + fault->length;
  }
  out.append(bytes.substr(at));
  return out;
}

// Alternates between valid stretches, which go through escape_valid, and faulty bytes, which are
// written in hex.
std::string debug_quoted(std::string_view bytes) {
  std::string out = "\"";
  auto escape_valid = [&out](std::string_view text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
      const auto c = static_cast<uint8_t>(text[i]);
      switch (c) {
        case '"': out += "\\\""; continue;
        case '\\': out += "\\\\"; continue;
        case '\n': out += "\\n"; continue;
        case '\r': out += "\\r"; continue;
        case '\t': out += "\\t"; continue;
        case '\0': out += "\\0"; continue;
        default: break;
      }
      if (c < 0x20 || c == 0x7F) {
        out += vx::fmt("\\u{{{:x}}}", c);
      } else if (c == 0xC2 && i + 1 < text.size() && static_cast<uint8_t>(text[i + 1]) <= 0x9F) {
        // U+0080..U+009F, the C1 controls.
        out += vx::fmt("\\u{{{:x}}}", static_cast<uint8_t>(text[i + 1]));
        ++i;
      } else {
        out += static_cast<char>(c);
      }
    }
  };
  std::size_t at = 0;
  while (auto fault = find_utf8_fault(bytes, at)) {
    escape_valid(bytes.substr(at, fault->valid_up_to - at));
    // Length 0 means the fault runs to the end of the text: for "a" followed by E2 82 that is 3 -
    // 1 = 2 bytes, both written in hex.
    const std::size_t bad = fault->length == 0 ? bytes.size() - fault->valid_up_to : fault->length;
    for (std::size_t i = 0; i < bad; ++i) out += vx::fmt("\\x{:02X}", static_cast<uint8_t>(bytes[fault->valid_up_to + i]));
    at = fault->valid_up_to + bad;
  }
  escape_valid(bytes.substr(at));
  return out + "\"";
}

void register_script_commands(lib::Dispatcher& d) {
  using lib::CommandResult;
  using lib::Runs;
  using shell::App;
  // The program's own services unless a test manages others.
  auto services = [](App& app) -> std::shared_ptr<const ScriptServices> {
    // Built once, on the first command that asks, and shared by later ones.
    static const auto defaults = std::make_shared<const ScriptServices>(ScriptServices::defaults());
    auto managed = app.state<CaptureScripts>();
    // The returned pointer aims at the `services` member but shares ownership of the whole
    // CaptureScripts, which therefore stays alive while a command uses it.
    return managed ? std::shared_ptr<const ScriptServices>(managed, &managed->services) : defaults;
  };
  auto answer = [](Result<std::string> r) -> CommandResult {
    if (!r) return Err{r.take_error()};
    return json::Value(std::move(r).value());
  };
  d.add<>("list_monitors", Runs::Task, {},
          [services, answer](App& app) -> CommandResult { return answer(list_monitors(*services(app))); });
  // Both arguments are strings, so the names must keep the order of the handler's parameters; the
  // compiler would not notice a swap.
  d.add<std::string, std::string>(
      "save_screenshot_to_path", Runs::Task, {"screenshotType", "savePath"},
      [services, answer](App& app, std::string type, std::string path) -> CommandResult {
        return answer(save_screenshot_to_path(*services(app), type, path));
      });
  d.add<>("get_home_dir", Runs::Task, {}, [answer](App&) -> CommandResult { return answer(home_dir(std::getenv("HOME"))); });
}

}  // namespace vx::screenshot
