#pragma once
// watermark.json in the application data folder: the user's watermarks, pictures inline.
// Every user works on the whole list and reads it anew each time.
#include <filesystem>
#include <optional>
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

}  // namespace vx::watermark
