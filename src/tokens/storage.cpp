#include "tokens/storage.hpp"

#include "support/files.hpp"
#include "support/log.hpp"

namespace vx::tokens {

namespace fs = std::filesystem;

std::string TokenStorage::serialize() const { return json::write_compact(json::to_value(*this)); }

Result<TokenStorage> TokenStorage::deserialize(std::string_view text) {
  Result<json::Value> parsed = json::parse(text);
  if (!parsed) return Err{parsed.take_error()};
  // Nothing writes the positional form; accepting it would only widen what counts as tokens.
  if (!parsed->is_object()) return Err{json::detail::invalid_type(*parsed, "struct TokenStorage")};
  return json::read<TokenStorage>(*parsed, json::Keys::unique);
}

std::string token_file_text(const TokenStorage& record) {
  return json::write_pretty(json::to_value(record));
}

std::optional<fs::path> tokens_file_path(shell::App& app) {
  auto dir = app.app_data_dir();
  if (!dir) return std::nullopt;
  return *dir / kTokensFileName;
}

std::optional<TokenStorage> load_tokens(shell::App& app) {
  const auto path = tokens_file_path(app);
  if (!path) return std::nullopt;
  auto text = files::read_stored_text(*path, {kTokensFileMaxBytes});
  if (!text || !*text) return std::nullopt;
  auto record = TokenStorage::deserialize(**text);
  if (!record) return std::nullopt;
  return std::move(record).value();
}

Status save_tokens(shell::App& app, const TokenStorage& record) {
  const auto path = tokens_file_path(app);
  if (!path) return Err{std::string(files::kNoAppDataDir)};
  if (Status st = files::create_private_dirs(path->parent_path()); !st) return st;
  if (Status st = files::write_atomic(*path, token_file_text(record), 0600); !st) return st;
  log::info(kTokensTarget, "✅ Tokens saved to: {}", log::quoted(*path));
  return {};
}

Status clear_tokens(shell::App& app) {
  const auto path = tokens_file_path(app);
  if (!path) return Err{std::string(files::kNoAppDataDir)};
  auto removed = files::remove_file(*path);
  if (!removed) return Err{removed.take_error()};
  if (*removed == files::Removed::Yes) {
    log::info(kTokensTarget, "🗑️ Tokens cleared from: {}", log::quoted(*path));
  }
  return {};
}

std::uint64_t current_unix_seconds() { return current_unix_seconds(system_clock()); }

std::uint64_t current_unix_seconds(const Clock& clock) { return unix_seconds(clock); }

bool is_token_valid(std::uint64_t expires_at, std::uint64_t now) {
  const std::uint64_t threshold = expires_at >= 60 ? expires_at - 60 : 0;
  return now < threshold;
}

}  // namespace vx::tokens
