#include "tokens/session.hpp"

#include "support/files.hpp"
#include "support/log.hpp"
#include "support/unicode.hpp"

namespace vx::tokens {

namespace fs = std::filesystem;

std::optional<fs::path> session_file_path(shell::App& app) {
  auto dir = app.app_data_dir();
  if (!dir) return std::nullopt;
  return *dir / kSessionFileName;
}

std::optional<std::string> read_stored_user_id(shell::App& app) {
  const auto path = session_file_path(app);
  if (!path) return std::nullopt;
  auto text = files::read_stored_text(*path, {kUserIdFileMaxBytes});
  if (text && !*text) {
    log::info(kAuthTarget, "⚠️ Session file NOT found at: {}", log::quoted(*path));
    return std::nullopt;
  }
  log::info(kAuthTarget, "Checking session file at: {}", log::quoted(*path));
  if (!text) {
    log::error(kAuthTarget, "❌ Failed to read session file: {}", text.error());
    return std::nullopt;
  }
  const std::string_view id = unicode::trim(**text);
  if (id.empty()) {
    log::info(kAuthTarget, "⚠️ Session file exists but is empty");
    return std::nullopt;
  }
  log::info(kAuthTarget, "✅ Found stored user ID: {}", id);
  return std::string(id);
}

Status save_user_id(shell::App& app, std::string_view user_id) {
  const auto path = session_file_path(app);
  if (!path) return Err{std::string(files::kNoAppDataDir)};
  if (Status st = files::create_private_dirs(path->parent_path()); !st) return st;
  if (Status st = files::write_atomic(*path, user_id, 0600); !st) return st;
  log::info(kAuthTarget, "✅ User ID saved to: {}", log::quoted(*path));
  return {};
}

Status clear_user_id(shell::App& app) {
  const auto path = session_file_path(app);
  if (!path) return Err{std::string(files::kNoAppDataDir)};
  auto removed = files::remove_file(*path);
  if (!removed) return Err{removed.take_error()};
  if (*removed == files::Removed::Yes) {
    log::info(kAuthTarget, "🗑️ User ID cleared from: {}", log::quoted(*path));
  }
  return {};
}

}  // namespace vx::tokens
