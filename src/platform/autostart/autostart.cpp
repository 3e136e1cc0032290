/*
 * Renders an XDG desktop entry that launches a program at login, and reads, writes or removes the
 * file that holds it. The program path and directory are fixed at construction; enabling turns
 * them into text whose Exec line passes through argument quoting, percent doubling and string
 * escaping, in that order. Whether autostart is on is not cached: it is read from the file on each
 * query, so edits made by the desktop are seen.
 */
#include "platform/autostart/autostart.hpp"

#include <cstdlib>
#include <sstream>

#include "support/files.hpp"
#include "support/log.hpp"

namespace vx::platform::autostart {
namespace fs = std::filesystem;

namespace {

// A desktop entry is a few lines.
constexpr std::size_t kEntryMaxBytes = 64 * 1024;

// A percent sign is not in this set because quoting does not protect it; exec_value() doubles it
// instead.
bool is_reserved(char c) {
  static constexpr std::string_view kReserved = " \t\n\"'\\><~|&;$*?#()`";
  return kReserved.find(c) != std::string_view::npos;
}

// Escapes of a desktop-file string value.
std::string escape_string_value(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace

std::string quote_exec_arg(std::string_view arg) {
  // An empty argument must be written as "" or it would vanish between the joining spaces.
  bool needs_quotes = arg.empty();
  for (char c : arg) needs_quotes = needs_quotes || is_reserved(c);
  if (!needs_quotes) return std::string(arg);
  std::string out = "\"";
  for (char c : arg) {
    // Inside double quotes only these four keep a special meaning, so a$b becomes "a\$b", while a
    // blank needs the quotes alone.
    if (c == '"' || c == '`' || c == '$' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

std::string exec_value(const fs::path& program, const std::vector<std::string>& args) {
  std::string line = quote_exec_arg(program.string());
  for (const auto& a : args) line += " " + quote_exec_arg(a);
  // Doubling runs over the quoted line, so 50% needs no quotes and ends up as 50%%.
  std::string no_field_codes;
  for (char c : line) {
    no_field_codes += c;
    if (c == '%') no_field_codes += '%';
  }
  // This must come last, since a reader undoes it first. The argument a\b is quoted as "a\\b" and
  // stands in the file as "a\\\\b".
  return escape_string_value(no_field_codes);
}

std::string desktop_entry_text(const Entry& entry) {
  std::ostringstream out;
  out << "[Desktop Entry]\n"
      << "Type=Application\n"
      << "Version=1.5\n"
      << "Name=" << escape_string_value(entry.name) << "\n"
      << "Exec=" << exec_value(entry.program, entry.args) << "\n"
      << "Terminal=false\n"
      << "X-GNOME-Autostart-enabled=true\n";
  return out.str();
}

Result<fs::path> autostart_dir_from(std::optional<std::string_view> xdg_config_home,
                                    std::optional<std::string_view> home) {
  // An empty or relative value is passed over in favour of HOME, not reported.
  if (xdg_config_home && fs::path(*xdg_config_home).is_absolute()) return fs::path(*xdg_config_home) / "autostart";
  if (home && !home->empty()) return fs::path(*home) / ".config" / "autostart";
  return Err{std::string("no configuration folder: neither XDG_CONFIG_HOME nor HOME is set")};
}

Result<fs::path> autostart_dir() {
  auto env = [](const char* name) -> std::optional<std::string_view> {
    const char* v = std::getenv(name);
    return v ? std::optional<std::string_view>(v) : std::nullopt;
  };
  return autostart_dir_from(env("XDG_CONFIG_HOME"), env("HOME"));
}

XdgAutostart::XdgAutostart(Entry entry, fs::path dir, std::string_view id)
    : entry_(std::move(entry)), file_(std::move(dir) / (std::string(id) + ".desktop")) {}

Result<XdgAutostart> XdgAutostart::for_this_program() {
  std::error_code ec;
  // The kernel's link gives an absolute path whatever the working directory or the name the
  // program was started by.
  fs::path program = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return Err{files::os_error_text(ec.value())};
  auto dir = autostart_dir();
  if (!dir) return Err{dir.take_error()};
  return XdgAutostart(Entry{"Vexamora", std::move(program), {std::string(kMinimizedArg)}}, std::move(*dir),
                      files::kAppIdentifier);
}

Result<bool> XdgAutostart::is_enabled() {
  // Read at every start: a FIFO or a huge file here must not stall it. The entry is meant to
  // be readable by the desktop, so it is not narrowed.
  auto text = files::read_stored_text(file_, {kEntryMaxBytes, false});
  if (!text) return Err{text.take_error()};
  // Reading worked but there is no file: that counts as off, not as an error.
  if (!*text) return false;
  std::istringstream lines(**text);
  std::string line;
  while (std::getline(lines, line)) {
    // getline leaves the carriage return of a CRLF file, which would defeat the whole-line
    // comparisons below.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line == "Hidden=true" || line == "X-GNOME-Autostart-enabled=false") return false;
  }
  return true;
}

// The whole file is replaced, so an earlier Hidden=true line goes too. Mode 0644 lets the desktop
// session read it.
Status XdgAutostart::enable() { return files::write_atomic(file_, desktop_entry_text(entry_), 0644); }

Status XdgAutostart::disable() {
  auto removed = files::remove_file(file_);
  if (!removed) return Err{removed.take_error()};
  return {};
}

void ensure_enabled_at_start(Autostart& autostart) {
  constexpr std::string_view kTarget = "vexamora_lib";
  auto enabled = autostart.is_enabled();
  // A failed check ends the step without writing, so an entry that could not be read is left as it
  // is.
  if (!enabled) {
    log::error(kTarget, "Failed to check autostart status: {}", enabled.error());
    return;
  }
  if (*enabled) {
    log::info(kTarget, "✅ Autostart already enabled");
    return;
  }
  if (auto made = autostart.enable(); made) {
    log::info(kTarget, "✅ Autostart enabled for first run");
  } else {
    log::error(kTarget, "Failed to enable autostart: {}", made.error());
  }
}

}  // namespace vx::platform::autostart
