#pragma once
// The distinct monitors of a capture, the start signal every page hears, and the end of a run.
#include <cstdint>
#include <utility>
#include <vector>

#include "platform/screen/screen.hpp"
#include "screenshot/capture_state.hpp"
#include "shell/app.hpp"
#include "support/json.hpp"
#include "support/result.hpp"

namespace vx::screenshot {

// One distinct monitor in physical pixels; `index` is its position in the full monitor list and
// names its overlay windows, its cache entry and the area page's `monitor` parameter.
struct UniqueMonitor {
  uint64_t index = 0;
  int32_t x = 0;
  int32_t y = 0;
  uint32_t width = 0;
  uint32_t height = 0;
  // Device pixels per layout pixel, for placing windows in layout units.
  double scale = 1.0;
  bool operator==(const UniqueMonitor&) const = default;
};

// The first monitor of each position and size, in list order, each keeping its list position as
// its index (so indexes can have gaps). A value the platform could not report counts as 0.
std::vector<std::pair<uint64_t, platform::screen::Monitor>> dedupe_monitors(
    const std::vector<platform::screen::Monitor>& monitors);

std::vector<UniqueMonitor> to_unique_monitors(
    const std::vector<std::pair<uint64_t, platform::screen::Monitor>>& deduped);

// Reads the list afresh. Fails with "Failed to get monitors: {}" or "No monitors detected".
Result<std::vector<UniqueMonitor>> enumerate_unique_monitors(platform::screen::Screen& screen);

// Emits "screenshot-capture-started" with `payload` to every window and native listener.
Status emit_capture_started(shell::App& app, const json::Value& payload);

// Clears the in-progress flag if `run` still holds it, and says so.
void end_screenshot_operation(CaptureState& state, uint64_t run);

}  // namespace vx::screenshot
