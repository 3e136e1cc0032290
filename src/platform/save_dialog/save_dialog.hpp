#pragma once
// The platform's own "save as" dialog. It asks for a path only: creating, checking or writing the
// file is the caller's business. The dialog is modal for the process and must be asked on the
// main (GUI) thread, which it keeps busy until the user closes it.
#include <filesystem>
#include <cstddef>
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

// The chosen path completed with the first extension of the chosen filter when the name has
// none: a user who types "shot" under "JPEG Files" means "shot.jpg". "*" gives "png", since every
// save here writes an image. `chosen_filter` indexes `filters`; none or out of range means the
// first. A name that has an extension, or a request without filters, is kept as it is.
inline std::filesystem::path with_filter_extension(const std::filesystem::path& chosen,
                                                   const std::vector<FileFilter>& filters,
                                                   std::optional<std::size_t> chosen_filter) {
  if (filters.empty() || !chosen.has_filename() || chosen.has_extension()) return chosen;
  const std::size_t index = chosen_filter && *chosen_filter < filters.size() ? *chosen_filter : 0;
  const auto& extensions = filters[index].extensions;
  const std::string extension = extensions.empty() || extensions.front() == "*" ? "png" : extensions.front();
  std::filesystem::path completed = chosen;
  completed += "." + extension;
  return completed;
}

}  // namespace vx::platform::save_dialog
