#pragma once
// The page commands over watermark.json: the four the editor and the overlays call on the event
// loop (save, get, get all, delete) and the three that run on the runtime (fetch a picture, cache
// a record with its picture, the start-up sync).
#include <optional>
#include <string>

#include "lib/dispatcher.hpp"
#include "shell/app.hpp"
#include "watermark/record.hpp"

namespace vx::watermark {

lib::CommandResult save_watermark_locally(shell::App& app, WatermarkSetting setting);
lib::CommandResult get_watermark_locally(shell::App& app);
lib::CommandResult get_all_watermarks_locally(shell::App& app);
lib::CommandResult delete_watermark_locally(shell::App& app, std::optional<std::string> id);

void register_watermark_commands(lib::Dispatcher& d);

}  // namespace vx::watermark
