#pragma once
// The files the program keeps for itself: where they live, and reading and writing them so
// that a reader never sees half a file. Error texts are the system's own description of
// the failure, as pages and logs show them.
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/result.hpp"

namespace vx::files {

inline constexpr std::string_view kAppIdentifier = "com.vexamora.app";
inline constexpr std::string_view kNoAppDataDir = "Failed to get app data dir";
inline constexpr std::string_view kInvalidUtf8 = "stream did not contain valid UTF-8";

// The application data folder: $XDG_DATA_HOME when it is an absolute path, else
// $HOME/.local/share, joined with the identifier. Nothing is created or checked.
Result<std::filesystem::path> app_data_dir();
// The same rule over given values (unset = nullopt), for callers that already read them.
Result<std::filesystem::path> app_data_dir_from(std::optional<std::string_view> xdg_data_home,
                                                std::optional<std::string_view> home);

// "No such file or directory (os error 2)".
std::string os_error_text(int error_number);

// Creates `dir` and every missing folder above it with mode 0700; an existing folder is fine.
Status create_dirs(const std::filesystem::path& dir);

// Replaces the file's content as one step: a temporary file in the same folder is written,
// flushed to disk and renamed over `path`, so readers see the old or the new content.
// Missing folders above it are created with mode 0700.
Status write_atomic(const std::filesystem::path& path, std::string_view bytes,
                    mode_t mode = 0600);

Result<std::vector<std::uint8_t>> read_bytes(const std::filesystem::path& path);
// The whole file, which must be valid UTF-8.
Result<std::string> read_to_string(const std::filesystem::path& path);

enum class Removed { Yes, WasMissing };
// A missing file is not an error: it answers WasMissing so callers can stay quiet about it.
Result<Removed> remove_file(const std::filesystem::path& path);

// Whether anything (following symbolic links) can be found at the path.
bool exists(const std::filesystem::path& path);

}  // namespace vx::files
