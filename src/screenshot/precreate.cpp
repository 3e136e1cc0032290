#include "screenshot/precreate.hpp"

#include <algorithm>
#include <chrono>
#include <vector>

#include "screenshot/monitors.hpp"
#include "screenshot/overlay_windows.hpp"
#include "support/json.hpp"
#include "support/log.hpp"
#include "support/text.hpp"

namespace vx::screenshot {

using namespace std::chrono_literals;

void warm_capture_memory(platform::screen::Screen& screen, const std::vector<UniqueMonitor>& monitors) {
  // The capture path's first use is paid now, not by the user: the shared segment at full size, and
  // heap pages for every monitor's pixels at once plus the working copy that a delivery makes and
  // its PNG for the clipboard. Freed memory stays with the process (see keep_large_buffers), so the
  // first capture finds it touched.
  std::vector<platform::screen::Image> held;
  std::size_t largest = 0;
  for (const UniqueMonitor& m : monitors) {
    auto image = screen.capture({m.x, m.y, m.width, m.height});
    if (!image || !image->rgba) continue;
    largest = std::max(largest, image->rgba->size());
    held.push_back(std::move(*image));
  }
  std::vector<uint8_t> working(largest, 1);
  // And room for the clipboard's PNG of it, its compressed bands and then the file.
  std::vector<uint8_t> png_room(largest, 1);
  // Keeps the compiler from leaving out buffers that nothing reads.
  asm volatile("" : : "r"(working.data()), "r"(png_room.data()) : "memory");
}

void precreate_area_overlays(shell::App& app, Screenshots& s) {
  log::info(kLogTarget, "🔧 Pre-creating hidden overlay windows...");
  auto monitors = enumerate_unique_monitors(*s.services.screen);
  if (!monitors) {
    log::warn(kLogTarget, "⚠️ Failed to get monitors for precreation: {}", monitors.error());
    return;
  }
  warm_capture_memory(*s.services.screen, *monitors);
  size_t count = 0;
  for (const UniqueMonitor& m : *monitors) {
    auto window = create_area_overlay(app, m.index, false);
    if (!window) {
      log::error(kLogTarget, "  ❌ Failed to pre-create window {}: {}", m.index, window.error());
      continue;
    }
    shell::Window& w = **window;
    // On its monitor already, it shows without a relayout of its page at the first capture.
    place_on_monitor(w, m);
    (void)eval_in_window(w, vx::fmt("window.__DEV_MODE__ = {}", false));
    (void)eval_in_window(w, api_url_script(s));
    // The first capture is as fast as the later ones: the shared memory its pixels go through and
    // the page's buffer and canvas of its monitor's size are touched now, while nobody waits.
    if (auto reserved = w.reserve_raw_replies(std::size_t{m.width} * m.height * 4); !reserved) {
      log::warn(kLogTarget, "⚠️ No room kept for area-overlay-{}'s pixels: {}", m.index, reserved.error());
    }
    (void)eval_in_window(w, vx::fmt("if(window.__warmOverlay) window.__warmOverlay({}, {})", m.width, m.height));
    (void)w.paint_out_of_sight();
    ++count;
    log::info(kLogTarget, "  ✅ Pre-created hidden window area-overlay-{} ({}x{} at {},{})", m.index, m.width,
              m.height, m.x, m.y);
  }
  *s.state.precreated_area_overlays.lock() = count;
  log::info(kLogTarget, "🔧 Pre-created {} hidden overlay window(s)", count);
}

void precreate_full_overlays(shell::App& app, Screenshots& s) {
  log::info(kLogTarget, "🔧 Pre-creating hidden full overlay windows...");
  auto monitors = enumerate_unique_monitors(*s.services.screen);
  if (!monitors) {
    log::warn(kLogTarget, "⚠️ Failed to get monitors for full overlay precreation: {}", monitors.error());
    return;
  }
  size_t count = 0;
  for (const UniqueMonitor& m : *monitors) {
    auto window = create_full_overlay(app, m.index, false);
    if (!window) {
      log::error(kLogTarget, "  ❌ Failed to pre-create full overlay window {}: {}", m.index, window.error());
      continue;
    }
    place_on_monitor(**window, m);
    (void)eval_in_window(**window, api_url_script(s));
    ++count;
    log::info(kLogTarget, "  ✅ Pre-created hidden full overlay window overlay-{} ({}x{} at {},{})", m.index, m.width,
              m.height, m.x, m.y);
  }
  *s.state.precreated_full_overlays.lock() = count;
  log::info(kLogTarget, "🔧 Pre-created {} hidden full overlay window(s)", count);
}

void start_overlay_precreation(shell::App& app, std::shared_ptr<Screenshots> s) {
  s->services.later(500ms, [&app, s] { precreate_area_overlays(app, *s); });
  s->services.later(600ms, [&app, s] { precreate_full_overlays(app, *s); });
}

}  // namespace vx::screenshot
