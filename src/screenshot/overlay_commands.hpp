#pragma once
// The commands with which the overlays end or narrow a capture, the raw pixels an area page
// paints, the emergency close, and the screenshot commands' registration.
#include "lib/dispatcher.hpp"
#include "screenshot/screenshots.hpp"
#include "shell/app.hpp"

namespace vx::screenshot {

// Ends a full-screen capture: empties the cache, clears the flag, resets and hides every full overlay.
void exit_overlay(shell::App& app, Screenshots& s);
// Ends an area capture: temp files, flag, hides every area overlay (no script; cache and compare stay).
void exit_area_overlay(shell::App& app, Screenshots& s);
// Resets and hides every area overlay but the one labelled exactly `keep_label`.
void hide_other_area_overlays(shell::App& app, std::string_view keep_label);
// Back to idle whatever a capture left: flag, cache, temp files, and every overlay reset and hidden.
void force_close_all_overlays(shell::App& app, Screenshots& s);
void force_close_all_overlays(shell::App& app);
// The cached pixels of monitor `index`, shared, not copied.
lib::RawResult overlay_raw_data(Screenshots& s, uint64_t index);

void register_screenshot_commands(lib::Dispatcher& d);

}  // namespace vx::screenshot
