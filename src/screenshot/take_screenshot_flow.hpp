#pragma once
// The take-screenshot flow: the one operation behind every screenshot request (main window, tray,
// hotkeys, window shortcuts). It refuses while an overlay is visible, while a run is under way or
// within 500 ms of the last accepted request; announces the capture; grabs every distinct monitor
// into the cache before any window changes; then opens one overlay per monitor and hands its page
// what it needs.
#include <optional>
#include <string>
#include <string_view>

#include "screenshot/screenshots.hpp"
#include "shell/app.hpp"
#include "support/result.hpp"

namespace vx::screenshot {

inline constexpr std::string_view kAreaOpened = "Area overlay windows opened. Click and drag to select an area.";
inline constexpr std::string_view kFullOpened = "Overlay windows opened. Click on any monitor to capture.";

// `type` is "area" or "full" exactly; an absent trigger source is reported as "unknown". Runs on a
// runtime worker (it pauses and makes window calls that the main thread carries out).
Result<std::string> take_screenshot(shell::App& app, Screenshots& screenshots, std::string_view type,
                                    std::optional<std::string_view> trigger_source);
// The same on the app's managed screenshots.
Result<std::string> take_screenshot(shell::App& app, std::string_view type,
                                    std::optional<std::string_view> trigger_source);

// Logs the requested type first, then runs the flow and answers its result unchanged.
Result<std::string> take_screenshot_with_save(shell::App& app, std::string_view type,
                                              std::optional<std::string_view> trigger_source);

}  // namespace vx::screenshot
