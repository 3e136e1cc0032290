#pragma once
// Shortly after start, one hidden overlay of each kind per distinct monitor, so the first capture
// only places, fills and shows windows whose pages have loaded.
#include <vector>

#include "screenshot/monitors.hpp"
#include "screenshot/screenshots.hpp"
#include "shell/app.hpp"

namespace vx::screenshot {

// Schedule both tasks (area after 500 ms, full after 600 ms) on the services' timer; waits for nothing.
void start_overlay_precreation(shell::App& app, std::shared_ptr<Screenshots> s);

// Captures every monitor, holding them all, and touches one working copy more, then frees them.
void warm_capture_memory(platform::screen::Screen& screen, const std::vector<UniqueMonitor>& monitors);

// The tasks' bodies, after their pause.
void precreate_area_overlays(shell::App& app, Screenshots& s);
void precreate_full_overlays(shell::App& app, Screenshots& s);

}  // namespace vx::screenshot
