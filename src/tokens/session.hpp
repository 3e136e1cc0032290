#pragma once
// The signed-in user's id on disk: `session.id` in the application data folder, holding the
// bare id exactly as the page gave it. Read by setup (error-reporting user), the screenshot
// flow, the editor, the tracker and the token refresh.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "shell/app.hpp"
#include "support/result.hpp"

namespace vx::tokens {

inline constexpr std::string_view kAuthTarget = "vexamora_lib::auth";
inline constexpr std::string_view kSessionFileName = "session.id";
// Ids are short; a larger file is refused rather than named the reporting user.
inline constexpr std::size_t kUserIdFileMaxBytes = 256;

std::optional<std::filesystem::path> session_file_path(shell::App& app);

// The stored id with White_Space trimmed at both ends; nothing when the folder cannot be
// resolved (silently), or the file is missing, unreadable, refused as a stored file
// (files::read_stored) or blank (each logged). Never fails.
std::optional<std::string> read_stored_user_id(shell::App& app);

// Writes the id's bytes as given (atomically, 0600 in a 0700 folder).
Status save_user_id(shell::App& app, std::string_view user_id);

// Deletes the file; a missing file is success, with no log line.
Status clear_user_id(shell::App& app);

}  // namespace vx::tokens
