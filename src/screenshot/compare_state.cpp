/*
 * Keeps at most one pending first capture for the whole process, in an optional guarded by a
 * mutex, and puts a small widget on the monitors while it waits. Storing replaces the capture
 * first and opens widgets afterwards; clearing does both halves under the lock. Readers receive
 * copies, so they work on the capture without holding the mutex.
 */
#include "screenshot/compare_state.hpp"

#include <cmath>
#include <mutex>

#include "screenshot/overlay_windows.hpp"
#include "support/log.hpp"
#include "support/text.hpp"

namespace vx::screenshot {

namespace {

std::mutex& compare_mutex() {
  static std::mutex m;
  return m;
}

// The reference is to be used only while compare_mutex() is held.
std::optional<CompareState>& stored() {
  static std::optional<CompareState> state;
  return state;
}

}  // namespace

std::string normalize_compare_mode(std::optional<std::string_view> mode) {
  // The match is exact and case-sensitive: "Upload" turns into "copy".
  if (mode && (*mode == "upload" || *mode == "excel")) return std::string(*mode);
  return "copy";
}

void store_compare_state(CompareState state) {
  std::lock_guard lock(compare_mutex());
  stored() = std::move(state);
}

std::optional<CompareState> compare_state() {
  std::lock_guard lock(compare_mutex());
  // The copy is finished before the lock is released, and it includes the whole Base64 image.
  return stored();
}

bool compare_pending() {
  std::lock_guard lock(compare_mutex());
  return stored().has_value();
}

void clear_compare_state(shell::App& app) {
  // This mutex is not recursive, so nothing that destroy_compare_widgets runs on this thread may
  // call the state functions above.
  std::lock_guard lock(compare_mutex());
  stored().reset();
  log::info(kLogTarget, "🗑️ Compare state cleared");
  destroy_compare_widgets(app);
}

shell::WindowOptions compare_widget_options(const UniqueMonitor& monitor) {
  // The shell places windows in physical pixels; the 20-unit inset is in layout units.
  const double scale = std::isfinite(monitor.scale) && monitor.scale > 0 ? monitor.scale : 1.0;
  // At scale 1.5 the inset is 30 pixels, so a monitor starting at x = 1920 gets its widget at
  // 1950. A zero, negative or non-finite scale counts as 1.0 and gives 20.
  const auto inset = static_cast<int32_t>(std::lround(20 * scale));
  shell::WindowOptions o;
  // store_compare_first_screenshot recognises an open widget by this label, so it must stay the
  // same for the same monitor index.
  o.label = vx::fmt("{}-{}", kCompareWidgetPrefix, monitor.index);
  o.url = "compare-widget/index.html";
  o.title = "Compare Pending";
  o.size = {420, 45};
  // Equal minimum and maximum sizes are what hold the size fixed, as resizable is set below.
  o.min_size = shell::LogicalSize{420, 45};
  o.max_size = shell::LogicalSize{420, 45};
  o.position = shell::PhysicalPosition{monitor.x + inset, monitor.y + inset};
  o.resizable = true;
  o.minimizable = false;
  o.maximizable = false;
  o.closable = false;
  o.decorations = false;
  o.transparent = true;
  o.always_on_top = true;
  o.skip_taskbar = true;
  o.visible = true;
  o.focused = false;
  return o;
}

void store_compare_first_screenshot(shell::App& app, Screenshots& s, CompareState state) {
  state.mode = normalize_compare_mode(state.mode);
  // These copies are for the log line, since `state` is moved into the store before it is written.
  const std::string label = state.first_label;
  const std::string mode = state.mode;
  const uint32_t width = state.first_width;
  const uint32_t height = state.first_height;
  // The mutex is free again once this returns, so the widgets are created without holding it.
  store_compare_state(std::move(state));
  log::info(kLogTarget, "✅ Stored first compare screenshot ({}x{}, label='{}', mode='{}')", width, height, label,
            mode);

  auto monitors = enumerate_unique_monitors(*s.services.screen);
  if (!monitors) {
    log::warn(kLogTarget, "⚠️ Failed to get monitors for compare widget: {}", monitors.error());
    return;
  }
  for (const UniqueMonitor& monitor : *monitors) {
    const shell::WindowOptions options = compare_widget_options(monitor);
    if (app.get_window(options.label)) continue;
    if (auto window = app.create_window(options)) {
      log::info(kLogTarget, "✅ Compare widget shown on monitor {}", monitor.index);
    } else {
      log::warn(kLogTarget, "⚠️ Failed to create compare widget on monitor {}: {}", monitor.index, window.error());
    }
  }
}

void register_compare_commands(lib::Dispatcher& d) {
  using OptText = std::optional<std::string>;
  d.add<std::string, std::string, uint32_t, uint32_t, OptText>(
      "store_compare_first_screenshot", lib::Runs::Task, {"base64Data", "label", "width", "height", "mode"},
      [](shell::App& app, std::string data, std::string label, uint32_t width, uint32_t height,
         OptText mode) -> lib::CommandResult {
        // The braces fill the fields in declaration order, where the mode comes before the width
        // and height, unlike in the parameter list.
        CompareState state{std::move(data), std::move(label), normalize_compare_mode(mode), width, height};
        if (auto s = screenshots(app)) {
          store_compare_first_screenshot(app, *s, std::move(state));
        } else {
          // Without the screenshot services there is no screen to list monitors from, so the
          // capture is stored and no widget opens.
          store_compare_state(std::move(state));
        }
        return json::Value();
      });
}

json::Value compare_state_reply() {
  // One snapshot serves the whole reply, so its fields belong to the same capture even if another
  // is stored meanwhile.
  const std::optional<CompareState> state = compare_state();
  if (!state) {
    return json::Value::object({{"pending", false},
                                {"first_blob_base64", nullptr},
                                {"first_label", nullptr},
                                {"first_width", nullptr},
                                {"first_height", nullptr},
                                {"mode", nullptr}});
  }
  // The mode is normalized again because store_compare_state accepts a state with any mode.
  return json::Value::object({{"pending", true},
                              {"first_blob_base64", state->first_blob_base64},
                              {"first_label", state->first_label},
                              {"first_width", state->first_width},
                              {"first_height", state->first_height},
                              {"mode", normalize_compare_mode(state->mode)}});
}

}  // namespace vx::screenshot
