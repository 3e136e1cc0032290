/*
 * Lists the monitors without duplicates, announces a capture and ends one. A listing goes from the
 * screen through dedupe_monitors to to_unique_monitors, and each entry keeps its index from the
 * full list.
 */
#include "screenshot/monitors.hpp"

#include <set>
#include <tuple>

#include "screenshot/screenshots.hpp"
#include "support/log.hpp"
#include "support/text.hpp"

namespace vx::screenshot {

using platform::screen::Monitor;

std::vector<std::pair<uint64_t, Monitor>> dedupe_monitors(const std::vector<Monitor>& monitors) {
  std::set<std::tuple<int32_t, int32_t, uint32_t, uint32_t>> seen;
  std::vector<std::pair<uint64_t, Monitor>> out;
  for (size_t i = 0; i < monitors.size(); ++i) {
    const auto r = monitors[i].rect();
    // Position and size make the key, not the scale, and the first of equals wins. With monitors
    // A, A, B the result holds indexes 0 and 2.
    if (seen.emplace(r.x, r.y, r.width, r.height).second) out.emplace_back(i, monitors[i]);
  }
  return out;
}

std::vector<UniqueMonitor> to_unique_monitors(const std::vector<std::pair<uint64_t, Monitor>>& deduped) {
  std::vector<UniqueMonitor> out;
  out.reserve(deduped.size());
  for (const auto& [index, monitor] : deduped) {
    const auto r = monitor.rect();
    out.push_back(UniqueMonitor{index, r.x, r.y, r.width, r.height, monitor.scale});
  }
  return out;
}

Result<std::vector<UniqueMonitor>> enumerate_unique_monitors(platform::screen::Screen& screen) {
  auto monitors = screen.monitors();
  if (!monitors) return Err{vx::fmt("Failed to get monitors: {}", monitors.error())};
  // An empty list is an error, so a successful result has at least one monitor.
  if (monitors->empty()) return Err{std::string("No monitors detected")};
  return to_unique_monitors(dedupe_monitors(*monitors));
}

Status emit_capture_started(shell::App& app, const json::Value& payload) {
  app.emit("screenshot-capture-started", payload);
  return {};
}

void end_screenshot_operation(CaptureState& state, uint64_t run) {
  // Held from the check to the store, so no other run can take the flag in between. If run 4 has
  // it, run 3 leaves it on.
  auto flag = state.in_progress.lock();
  // Cleared by force since this run began, and perhaps taken by a newer one: not this run's to end.
  if (flag->on && flag->run != run) return;
  flag->on = false;
  log::info(kLogTarget, "🔓 Screenshot operation ended (in_progress = false)");
}

}  // namespace vx::screenshot
