#pragma once
// watermark.json in the application data folder: the user's watermarks, pictures inline.
// Every user works on the whole list and reads it anew each time.
#include <filesystem>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "shell/app.hpp"
#include "watermark/record.hpp"

namespace vx::watermark {

// The folder joined with "watermark.json"; nothing when the folder cannot be resolved.
// Neither the folder nor the file is created or checked.
std::optional<std::filesystem::path> watermark_file_path(const shell::App& app);

// The list in file order. Never fails and never logs: a missing, unreadable, oversized or
// damaged file (one bad record included) is an empty list. The file holds an array of records
// or a single record object.
std::vector<WatermarkSetting> load_local_watermarks(const std::filesystem::path& path);

// The list for a load-change-save. As load_local_watermarks, except that a file that is there
// but cannot be read now fails with the platform's text: saving over it would lose the list.
// Missing, invalid UTF-8 or damaged content still reads as an empty list.
Result<std::vector<WatermarkSetting>> load_for_change(const std::filesystem::path& path);

// The whole list as one compact JSON array ("[]" when empty, no final line break), written
// atomically with mode 0600, its folder made with mode 0700. Fails with the platform's text.
Status save_local_watermarks(const std::filesystem::path& path, const std::vector<WatermarkSetting>& list);

// The file's content for a list, as save_local_watermarks writes it.
std::string watermark_file_text(const std::vector<WatermarkSetting>& list);

// One lock for the whole process over every load-change-save and delete of watermark.json, so
// that no change overwrites another. Held for file work only, never over a download.
std::unique_lock<std::mutex> lock_watermark_file();

// A path as the log lines show it: in double quotes, backslashes and quotes escaped.
std::string quoted_path(const std::filesystem::path& path);

}  // namespace vx::watermark
