#include "platform/foreground/app_names.hpp"

#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <string_view>
#include <system_error>

namespace vx::platform::foreground {

namespace fs = std::filesystem;

namespace {

std::string env_or(const char* name, std::string fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::string(v) : fallback;
}

std::vector<std::string> split(const std::string& text, char sep) {
  std::vector<std::string> out;
  std::string part;
  std::istringstream in(text);
  while (std::getline(in, part, sep)) {
    if (!part.empty()) out.push_back(part);
  }
  return out;
}

// The words of an Exec= value with quoting undone (double quotes with backslash escapes).
std::vector<std::string> exec_words(const std::string& exec) {
  std::vector<std::string> words;
  std::string word;
  bool in_word = false, quoted = false;
  for (std::size_t i = 0; i < exec.size(); ++i) {
    const char c = exec[i];
    if (quoted) {
      if (c == '\\' && i + 1 < exec.size()) {
        word += exec[++i];
      } else if (c == '"') {
        quoted = false;
      } else {
        word += c;
      }
    } else if (c == '"') {
      quoted = in_word = true;
    } else if (c == ' ' || c == '\t') {
      if (in_word) words.push_back(std::move(word));
      word.clear();
      in_word = false;
    } else {
      word += c;
      in_word = true;
    }
  }
  if (in_word) words.push_back(std::move(word));
  return words;
}

std::optional<fs::path> canonical_path(const fs::path& p) {
  std::error_code ec;
  fs::path c = fs::canonical(p, ec);
  if (ec) return std::nullopt;
  return c;
}

}  // namespace

std::string exec_command(const std::string& exec) {
  const auto words = exec_words(exec);
  std::size_t i = 0;
  if (i < words.size() && (words[i] == "env" || words[i] == "/usr/bin/env")) {
    ++i;
    while (i < words.size() && words[i].find('=') != std::string::npos && words[i][0] != '/') ++i;
  }
  return i < words.size() ? words[i] : std::string();
}

std::vector<fs::path> DesktopEntryNames::default_folders() {
  std::vector<fs::path> out;
  const char* home = std::getenv("HOME");
  const std::string data_home = env_or("XDG_DATA_HOME", home ? std::string(home) + "/.local/share" : "");
  if (!data_home.empty() && data_home[0] == '/') out.push_back(fs::path(data_home) / "applications");
  for (const auto& dir : split(env_or("XDG_DATA_DIRS", "/usr/local/share:/usr/share"), ':')) {
    if (dir[0] == '/') out.push_back(fs::path(dir) / "applications");
  }
  return out;
}

std::string DesktopEntryNames::default_path() { return env_or("PATH", "/usr/local/bin:/usr/bin:/bin"); }

DesktopEntryNames::DesktopEntryNames(std::vector<fs::path> folders, std::string path_env)
    : folders_(std::move(folders)), path_env_(std::move(path_env)) {}

std::optional<fs::path> DesktopEntryNames::resolve_command(const std::string& command) const {
  if (command.empty()) return std::nullopt;
  if (command.find('/') != std::string::npos) return canonical_path(command);
  for (const auto& dir : split(path_env_, ':')) {
    const fs::path candidate = fs::path(dir) / command;
    std::error_code ec;
    if (fs::is_regular_file(candidate, ec)) return canonical_path(candidate);
  }
  return std::nullopt;
}

void DesktopEntryNames::refresh() {
  std::vector<fs::file_time_type> stamps;
  for (const auto& folder : folders_) {
    std::error_code ec;
    stamps.push_back(fs::last_write_time(folder, ec));
  }
  if (read_ && stamps == stamps_) return;
  stamps_ = std::move(stamps);
  read_ = true;
  entries_.clear();
  // An entry's id is its path below the folder; the first folder that has an id hides the others.
  std::set<std::string> seen;
  for (const auto& folder : folders_) {
    std::error_code ec;
    for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
      if (it->path().extension() != ".desktop") continue;
      if (!seen.insert(fs::relative(it->path(), folder, ec).string()).second) continue;
      std::ifstream in(it->path());
      std::string line, group, type, exec;
      Entry entry;
      bool hidden = false;
      while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty() || line[0] == '#') continue;
        if (line[0] == '[') {
          group = line;
          continue;
        }
        if (group != "[Desktop Entry]") continue;
        const auto eq = line.find('=');
        if (eq == std::string::npos) continue;
        std::string key = line.substr(0, eq), value = line.substr(eq + 1);
        while (!key.empty() && key.back() == ' ') key.pop_back();
        while (!value.empty() && value.front() == ' ') value.erase(0, 1);
        if (key == "Name") entry.name = value;
        if (key == "Type") type = value;
        if (key == "Exec") exec = value;
        if (key == "StartupWMClass") entry.wm_class = value;
        if (key == "Hidden" && value == "true") hidden = true;
      }
      if (hidden || type != "Application" || entry.name.empty()) continue;
      entry.exec = resolve_command(exec_command(exec));
      entries_.push_back(std::move(entry));
    }
  }
}

std::string DesktopEntryNames::app_name(const fs::path& executable, const std::vector<std::string>& wm_class) {
  refresh();
  const auto exe = canonical_path(executable).value_or(executable);
  for (const Entry& e : entries_) {
    if (e.exec && *e.exec == exe) return e.name;
  }
  for (const Entry& e : entries_) {
    if (e.wm_class.empty()) continue;
    for (const auto& c : wm_class) {
      if (c == e.wm_class) return e.name;
    }
  }
  return executable.filename().string();
}

}  // namespace vx::platform::foreground
