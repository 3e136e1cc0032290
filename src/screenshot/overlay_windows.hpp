#pragma once
// The per-monitor overlay windows and the small services around them: their builders, the label
// rules that find them among the shell's windows, script evaluation and the temp-file sweep.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "screenshot/monitors.hpp"
#include "shell/app.hpp"
#include "support/result.hpp"

namespace vx::screenshot {

inline constexpr std::string_view kAreaOverlayPrefix = "area-overlay-";
inline constexpr std::string_view kFullOverlayPrefix = "overlay-";
inline constexpr std::string_view kCompareWidgetPrefix = "compare-widget";

// Every settings row of the two kinds; `visible` also decides the initial focus.
shell::WindowOptions area_overlay_options(uint64_t index, bool visible);
shell::WindowOptions full_overlay_options(uint64_t index, bool visible);

// Fail with "Failed to create area overlay window: {}" / "Failed to create full overlay window: {}".
Result<shell::WindowPtr> create_area_overlay(shell::App& app, uint64_t index, bool visible);
Result<shell::WindowPtr> create_full_overlay(shell::App& app, uint64_t index, bool visible);

// Moves and sizes the window onto the monitor, in physical pixels; failures are dropped.
void place_on_monitor(shell::Window& window, const UniqueMonitor& monitor);

// Byte-prefix rules, case-sensitive.
bool is_area_overlay_label(std::string_view label);
bool is_full_overlay_label(std::string_view label);  // "overlay-", never "area-overlay-"
bool is_compare_widget_label(std::string_view label);
// A label that is an area or full overlay's, whose window reports itself visible (a failed query
// counts as hidden).
bool is_active_overlay_window(std::string_view label, shell::Window& window);

// Copies of the matching labels in the window list's order.
std::vector<std::string> collect_area_overlay_labels(const std::vector<shell::WindowPtr>& windows,
                                                     std::optional<std::string_view> keep = std::nullopt);
std::vector<std::string> collect_full_overlay_labels(const std::vector<shell::WindowPtr>& windows);
std::vector<std::string> collect_compare_widget_labels(const std::vector<shell::WindowPtr>& windows);

// ["a", "b"]: how the labels appear in log lines.
std::string label_list(const std::vector<std::string>& labels);

// Asks the window's page to run `script`; does not wait for it. Fails only when the request cannot
// be handed over (the window is gone).
Status eval_in_window(shell::Window& window, std::string_view script);

// Destroys every compare widget window; logs once when there was any.
void destroy_compare_widgets(shell::App& app);

// Removes "vexamora-overlay-0.raw" … "vexamora-overlay-7.raw" from `dir` where present.
void remove_overlay_temp_files(const std::filesystem::path& dir);

}  // namespace vx::screenshot
