#pragma once
// The platform's own "save as" dialog. It asks for a path only: creating, checking or writing the
// file is the caller's business. The dialog is modal for the process and must be asked on the
// main (GUI) thread, which it keeps busy until the user closes it.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/result.hpp"

namespace vx::platform::save_dialog {

// A display name and extensions without the leading dot, in order; "*" stands for every file.
struct FileFilter {
  std::string name;
  std::vector<std::string> extensions;
  bool operator==(const FileFilter&) const = default;
};

class SaveDialog {
 public:
  virtual ~SaveDialog() = default;
  // The chosen path as the dialog reports it, nullopt when the user closed it without a choice;
  // an error only when no dialog could be shown. Filters appear in the given order; an empty
  // title leaves the platform's own.
  virtual Result<std::optional<std::filesystem::path>> ask(std::string default_name, std::vector<FileFilter> filters,
                                                           std::string title) = 0;
};

// A glob that matches `extension` in any ASCII letter case ("png" -> "*.[pP][nN][gG]"), since
// file names on Linux are case-sensitive and "shot.PNG" should still be offered; "*" -> "*".
// Other characters are copied as they are.
inline std::string extension_pattern(std::string_view extension) {
  if (extension == "*") return "*";
  std::string pattern = "*.";
  for (char c : extension) {
    const bool lower = c >= 'a' && c <= 'z';
    const bool upper = c >= 'A' && c <= 'Z';
    if (lower || upper) {
      pattern += '[';
      pattern += lower ? c : static_cast<char>(c - 'A' + 'a');
      pattern += upper ? c : static_cast<char>(c - 'a' + 'A');
      pattern += ']';
    } else {
      pattern += c;
    }
  }
  return pattern;
}

}  // namespace vx::platform::save_dialog
