#pragma once
// The two commands that turn one monitor's cached capture into the user's result: the whole monitor
// with the user's watermarks, or a selection of it; then copy, save, edit or a direct copy.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "lib/dispatcher.hpp"
#include "screenshot/capture_state.hpp"
#include "screenshot/screenshots.hpp"
#include "shell/app.hpp"
#include "support/result.hpp"

namespace vx::screenshot {

// Removes and answers the entry of `index`; the caller holds the cache lock.
std::optional<CachedScreenshot> take_cached_screenshot(ScreenshotCache& cache, uint64_t index);
// Empties the cache, saying how many entries went when there were any.
void clear_remaining_screenshots(Screenshots& s);

Result<std::string> capture_full_screen(shell::App& app, Screenshots& s, uint64_t monitor_index,
                                        std::string_view action);
Result<std::string> capture_area_screenshot(shell::App& app, Screenshots& s, uint64_t monitor_index, int32_t x,
                                            int32_t y, uint32_t width, uint32_t height, std::string_view action);

void register_capture_commands(lib::Dispatcher& d);

}  // namespace vx::screenshot
