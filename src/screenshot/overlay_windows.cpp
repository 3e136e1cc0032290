/*
 * Builds the per-monitor overlay windows and finds them again through their labels. The builders
 * write the monitor's index into the label, and the collecting functions filter the shell's window
 * list by the same prefixes. They return copied strings, so a caller has to look each label up
 * again before using its window. The cleanup helpers drop individual failures, so one stubborn
 * window or file does not stop the rest.
 */
#include "screenshot/overlay_windows.hpp"

#include <system_error>

#include "screenshot/screenshots.hpp"
#include "support/log.hpp"
#include "support/text.hpp"

namespace vx::screenshot {

namespace {

shell::WindowOptions overlay_options(std::string label, std::string url, std::string title, bool visible) {
  shell::WindowOptions o;
  o.label = std::move(label);
  o.url = std::move(url);
  o.title = std::move(title);
  // Covering the monitor is the flow's: it places and sizes the window in physical pixels before
  // showing it, so no frame, no resizing and nothing to minimize, maximize or close.
  o.transparent = true;
  o.decorations = false;
  o.resizable = false;
  o.minimizable = false;
  o.maximizable = false;
  o.closable = false;
  o.shadow = false;
  o.always_on_top = true;
  o.skip_taskbar = true;
  o.visible = visible;
  // A window built hidden ahead of time must not take the keyboard from whatever the user is
  // doing.
  o.focused = visible;
  return o;
}

Result<shell::WindowPtr> build(shell::App& app, const shell::WindowOptions& options, std::string_view failure) {
  auto window = app.create_window(options);
  if (!window) return Err{vx::fmt("Failed to create {} window: {}", failure, window.error())};
  return window;
}

}  // namespace

shell::WindowOptions area_overlay_options(uint64_t index, bool visible) {
  // The index goes in twice: for 2, the label is "area-overlay-2" and the page is opened with
  // monitor=2, the number under which its pixels are cached.
  auto o = overlay_options(vx::fmt("area-overlay-{}", index), vx::fmt("area-overlay/dist/index.html?monitor={}", index),
                           "Area Selection Overlay", visible);
  o.devtools = false;
  return o;
}

shell::WindowOptions full_overlay_options(uint64_t index, bool visible) {
  // This page gets no monitor parameter, so only the window's label carries the index.
  return overlay_options(vx::fmt("overlay-{}", index), "full-overlay/dist/index.html", "Screenshot Overlay", visible);
}

Result<shell::WindowPtr> create_area_overlay(shell::App& app, uint64_t index, bool visible) {
  return build(app, area_overlay_options(index, visible), "area overlay");
}

Result<shell::WindowPtr> create_full_overlay(shell::App& app, uint64_t index, bool visible) {
  return build(app, full_overlay_options(index, visible), "full overlay");
}

// The position is signed because a monitor left of or above the desktop's origin has negative
// coordinates.
void place_on_monitor(shell::Window& window, const UniqueMonitor& monitor) {
  (void)window.set_position({monitor.x, monitor.y});
  (void)window.set_size({monitor.width, monitor.height});
}

bool is_area_overlay_label(std::string_view label) { return label.starts_with(kAreaOverlayPrefix); }

bool is_full_overlay_label(std::string_view label) {
  return label.starts_with(kFullOverlayPrefix) && !is_area_overlay_label(label);
}

bool is_compare_widget_label(std::string_view label) { return label.starts_with(kCompareWidgetPrefix); }

bool is_active_overlay_window(std::string_view label, shell::Window& window) {
  // The label is checked first, so other windows are ruled out without asking for their
  // visibility.
  if (!is_area_overlay_label(label) && !label.starts_with(kFullOverlayPrefix)) return false;
  auto visible = window.is_visible();
  return visible && *visible;
}

namespace {

template <class Rule>
std::vector<std::string> collect(const std::vector<shell::WindowPtr>& windows, Rule rule) {
  std::vector<std::string> labels;
  for (const auto& window : windows) {
    // The label is copied, so the result stays usable after the window list or the window itself
    // is gone.
    if (rule(window->label())) labels.push_back(window->label());
  }
  return labels;
}

}  // namespace

std::vector<std::string> collect_area_overlay_labels(const std::vector<shell::WindowPtr>& windows,
                                                     std::optional<std::string_view> keep) {
  // `keep` is compared as a whole label, not as a prefix: keeping "area-overlay-1" does not spare
  // "area-overlay-10". Without it every area overlay matches.
  return collect(windows, [keep](std::string_view l) { return is_area_overlay_label(l) && (!keep || l != *keep); });
}

std::vector<std::string> collect_full_overlay_labels(const std::vector<shell::WindowPtr>& windows) {
  return collect(windows, is_full_overlay_label);
}

std::vector<std::string> collect_compare_widget_labels(const std::vector<shell::WindowPtr>& windows) {
  return collect(windows, is_compare_widget_label);
}

std::string label_list(const std::vector<std::string>& labels) {
  std::string out = "[";
  for (size_t i = 0; i < labels.size(); ++i) {
    // The separator goes before each label but the first, so an empty list gives "[]" and one
    // label gives no comma.
    if (i) out += ", ";
    out += '"';
    out += labels[i];
    out += '"';
  }
  return out + "]";
}

Status eval_in_window(shell::Window& window, std::string_view script) { return window.eval(std::string(script)); }

void destroy_compare_widgets(shell::App& app) {
  const auto labels = collect_compare_widget_labels(app.windows());
  if (labels.empty()) return;
  for (const auto& label : labels) {
    // Unlike the overlays, these windows are destroyed, so they cannot be shown again. One that
    // closed after the labels were collected is passed over.
    if (auto window = app.get_window(label)) (void)window->destroy();
  }
  log::info(kLogTarget, "✅ Compare widget(s) hidden");
}

void remove_overlay_temp_files(const std::filesystem::path& dir) {
  for (int i = 0; i < 8; ++i) {
    std::error_code ec;
    const auto path = dir / vx::fmt("vexamora-overlay-{}.raw", i);
    // symlink_status looks at the entry itself, so a link counts as present even when its target
    // is missing, and remove then deletes the link, not the target. When the query fails for
    // another reason, `ec` is set and the file is skipped. The error_code overloads keep
    // filesystem errors from being thrown out of a cleanup.
    if (std::filesystem::symlink_status(path, ec).type() != std::filesystem::file_type::not_found && !ec) {
      std::filesystem::remove(path, ec);
    }
  }
}

}  // namespace vx::screenshot
