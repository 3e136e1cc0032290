#pragma once
// The signed-in user's service tokens on disk: one record in `tokens.json` in the application
// data folder. Nothing is kept in memory; every operation goes to the file. The tracker's
// upload worker reads the same file with TokenStorage::deserialize.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "shell/app.hpp"
#include "support/clock.hpp"
#include "support/json.hpp"
#include "support/result.hpp"

namespace vx::tokens {

inline constexpr std::string_view kTokensTarget = "vexamora_lib::tokens";
inline constexpr std::string_view kTokensFileName = "tokens.json";
// A real record is a few kilobytes; anything larger is not one.
inline constexpr std::size_t kTokensFileMaxBytes = 64 * 1024;

struct TokenStorage {
  std::string access_token;
  std::string refresh_token;
  std::uint64_t expires_at = 0;  // whole seconds since 1970
  std::string user_id;

  // One compact JSON object, fields in declaration order: the reply form of the commands.
  std::string serialize() const;
  // The complete text of a token file under the strict reading rules: one JSON object with
  // each of the four keys exactly once (others skipped), the three texts strings, `expires_at`
  // an integer from 0 to 2^64-1. The array form is refused.
  static Result<TokenStorage> deserialize(std::string_view text);

  bool operator==(const TokenStorage&) const = default;
};

// The file as written: pretty JSON, two-blank indentation, LF line ends, no final LF.
std::string token_file_text(const TokenStorage& record);

// Nothing when the application data folder cannot be resolved.
std::optional<std::filesystem::path> tokens_file_path(shell::App& app);

// The stored record; nothing when the file is missing, unreadable, refused as a stored file
// (files::read_stored) or invalid. A file found open to others is narrowed to 0600. Never logs.
std::optional<TokenStorage> load_tokens(shell::App& app);

// Replaces the file whole and atomically (mode 0600, folder 0700).
Status save_tokens(shell::App& app, const TokenStorage& record);

// Deletes the file; a missing file is success, with no log line.
Status clear_tokens(shell::App& app);

// The one clock of token expiry: whole seconds since 1970 on the wall clock, truncated,
// 0 before 1970. The no-argument form reads the system clock.
std::uint64_t current_unix_seconds();
std::uint64_t current_unix_seconds(const Clock& clock);

// The validity rule: now < expires_at - 60, the subtraction stopping at zero.
bool is_token_valid(std::uint64_t expires_at, std::uint64_t now);

}  // namespace vx::tokens

template <>
struct vx::json::Record<vx::tokens::TokenStorage> {
  static constexpr const char* name = "TokenStorage";
  static constexpr auto fields = std::make_tuple(
      field("access_token", &vx::tokens::TokenStorage::access_token),
      field("refresh_token", &vx::tokens::TokenStorage::refresh_token),
      field("expires_at", &vx::tokens::TokenStorage::expires_at),
      field("user_id", &vx::tokens::TokenStorage::user_id));
};
