#pragma once
// The first capture of a compare pair, kept until the pair is finished or cleared.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "lib/dispatcher.hpp"
#include "screenshot/monitors.hpp"
#include "screenshot/screenshots.hpp"
#include "shell/app.hpp"
#include "support/json.hpp"

namespace vx::screenshot {

struct CompareState {
  std::string first_blob_base64;
  std::string first_label;
  std::string mode;
  uint32_t first_width = 0;
  uint32_t first_height = 0;
};

// "upload" and "excel" are kept; anything else, or nothing, is "copy".
std::string normalize_compare_mode(std::optional<std::string_view> mode);

void store_compare_state(CompareState state);
std::optional<CompareState> compare_state();
// Whether a first capture waits for its pair, without copying it.
bool compare_pending();
// Empties the state and destroys the compare widgets while holding it, so no new pair can start
// between the two.
void clear_compare_state(shell::App& app);

// The compare widget of one monitor: 420 x 45, fixed, undecorated, transparent, on top and not
// focused, 20 layout units inside the monitor's top-left corner.
shell::WindowOptions compare_widget_options(const UniqueMonitor& monitor);

// Stores the first capture (replacing an earlier one), then opens a compare widget on every
// distinct monitor that has none; a widget that exists is left as it is. Monitors that cannot be
// read and widgets that cannot be built are logged, never failed: the capture stays stored.
void store_compare_first_screenshot(shell::App& app, Screenshots& s, CompareState state);

void register_compare_commands(lib::Dispatcher& d);

// The reply of get_compare_state: {pending, first_blob_base64, first_label, first_width,
// first_height, mode}, the five last null when nothing is pending.
json::Value compare_state_reply();

}  // namespace vx::screenshot
