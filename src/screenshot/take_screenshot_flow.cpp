/*
 * Runs one screenshot request from the refusal checks to the open overlay windows. A request
 * passes the visible-overlay check, claims the in-progress flag and passes the debounce; then the
 * monitors are listed, deduplicated and captured into the shared cache, and the area or full
 * sub-flow opens the overlays. The monitor index ties these steps together: it keys the cache and
 * names the windows. No lock is held across a capture, a pause or a window call. From the claim
 * on, each return gives the flag back under its run number.
 */
#include "screenshot/take_screenshot_flow.hpp"

#include <chrono>
#include <vector>

#include "screenshot/compare_state.hpp"
#include "screenshot/monitors.hpp"
#include "screenshot/overlay_windows.hpp"
#include "support/json.hpp"
#include "support/log.hpp"
#include "support/text.hpp"

namespace vx::screenshot {

namespace {

using namespace std::chrono_literals;
using platform::screen::Monitor;

constexpr auto kDebounce = 500ms;
constexpr auto kAfterLayoutChange = 200ms;
constexpr auto kAfterStaleWindow = 50ms;
constexpr auto kAfterCompareWidgets = 50ms;

int64_t whole_ms(Clock::duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); }


// Milliseconds since a sub-flow began, for its timed log lines.
struct Stopwatch {
  // Held by reference, so the clock must outlive the stopwatch. It has to stay declared before t0,
  // whose initializer reads it.
  const Clock& clock;
  Clock::time_point t0 = clock.now();
  int64_t ms() const { return whole_ms(clock.now() - t0); }
};

// Best effort: a failed show, focus or on-top call is dropped and the flow goes on.
void show_on_top(shell::Window& window) {
  (void)window.show();
  (void)window.set_focus();
  (void)window.set_always_on_top(true);
}

// With a moment for what the widgets covered to be drawn again.
void remove_compare_widgets(shell::App& app, Screenshots& s) {
  destroy_compare_widgets(app);
  s.services.pause(kAfterCompareWidgets);
}

// Destroys every window the rule collects; pauses when there was any.
template <class Collect>
void destroy_outdated(shell::App& app, Screenshots& s, Collect collect) {
  // Labels are gathered before the first window goes, and each is looked up again because a window
  // may have closed in between.
  const auto labels = collect(app.windows());
  for (const auto& label : labels) {
    if (auto window = app.get_window(label)) (void)window->destroy();
  }
  if (!labels.empty()) s.services.pause(kAfterLayoutChange);
}

std::string user_id_or_unknown(shell::App& app, Screenshots& s, bool area) {
  if (auto id = s.services.user_id(app)) return *id;
  if (area) {
    log::warn(kLogTarget, "⚠️ No User ID found for screenshot! Using 'unknown'");
  } else {
    log::warn(kLogTarget, "⚠️ No User ID found for full screenshot! Using 'unknown'");
  }
  return "unknown";
}

// Every overlay, created here or reused, is on its monitor before it is shown.
Result<shell::WindowPtr> area_window(shell::App& app, Screenshots& s, const UniqueMonitor& m, bool changed,
                                     const Stopwatch& watch) {
  const std::string label = vx::fmt("area-overlay-{}", m.index);
  shell::WindowPtr window = app.get_window(label);
  // With a changed count, destroy_outdated has already run, so a window found here outlasted it.
  // The shell refuses a second window with the same label, hence the destroy and the pause before
  // a new one is created.
  if (window && changed) {
    (void)window->destroy();
    s.services.pause(kAfterStaleWindow);
    window = nullptr;
  } else if (window) {
    log::info(kLogTarget, "⏱️ [{}ms] Reusing pre-created window {}", watch.ms(), m.index);
    place_on_monitor(*window, m);
    return window;
  } else {
    log::info(kLogTarget, "⏱️ [{}ms] Creating window {} on the fly", watch.ms(), m.index);
  }
  auto created = create_area_overlay(app, m.index, false);
  if (!created) return created;
  place_on_monitor(**created, m);
  return created;
}

Result<std::string> area_sub_flow(shell::App& app, Screenshots& s, const std::vector<UniqueMonitor>& monitors) {
  const Stopwatch watch{*s.services.clock};
  log::info(kLogTarget, "⏱️ Opening HTML overlay for area screenshot");
  const size_t n = monitors.size();
  log::info(kLogTarget, "⏱️ [{}ms] Detected {} monitor(s)", watch.ms(), n);
  // Only the count is compared. With 2 prepared and 3 monitors now, the old overlays go and new
  // ones are made; with an equal count they are reused and moved. The new count is stored after
  // the loop, so a run that fails midway leaves the old number for the next comparison.
  size_t precreated = *s.state.precreated_area_overlays.lock();
  const bool changed = precreated != n;
  if (changed) {
    log::info(kLogTarget, "⚠️ Monitor config changed (precreated={}, current={}), recreating windows...", precreated,
              n);
    destroy_outdated(app, s, [](const auto& windows) { return collect_area_overlay_labels(windows); });
  }
  const std::string user_id = user_id_or_unknown(app, s, true);
  remove_overlay_temp_files(s.services.temp_dir);

  size_t opened = 0;
  for (const UniqueMonitor& m : monitors) {
    std::optional<CachedScreenshot> entry;
    {
      // Copied out in a scope of its own, so the cache lock is free during the window calls and
      // pauses below.
      auto cache = s.state.cache.lock();
      if (auto it = cache->find(m.index); it != cache->end()) entry = it->second;
    }
    // A monitor whose capture failed has no entry: it gets no overlay, and the others still open.
    if (!entry) {
      log::info(kLogTarget, "⚠️ No cached screenshot for monitor {}, skipping", m.index);
      continue;
    }
    const double mb = entry->rgba ? double(entry->rgba->size()) / 1048576.0 : 0.0;
    log::info(kLogTarget, "⏱️ [{}ms] Cached RGBA for monitor {} ({:.2f} MB)", watch.ms(), m.index, mb);

    auto window = area_window(app, s, m, changed, watch);
    if (!window) return Err{window.take_error()};
    // Scripts sent before the page has loaded wait and run in order, so the address and the token
    // are in place when the reset and show functions run.
    shell::Window& w = **window;
    (void)eval_in_window(w, api_url_script(s));
    // If loading the token fails, the page gets an empty string and the overlay still opens.
    auto token = s.services.access_token(app);
    (void)eval_in_window(w, vx::fmt("window.__ACCESS_TOKEN__ = {};", script_text(token ? *token : std::string())));
    (void)eval_in_window(w, "if(window.__resetOverlay) window.__resetOverlay()");
    const bool pending = compare_pending();
    if (pending) remove_compare_widgets(app, s);
    // Monitor 1 at 1920x1080 for user "abc" starts the call as __showOverlay(1, 1920, 1080, "abc",
    // false, and the last argument tells whether a comparison is pending. The id goes through
    // script_text, so a quote in it cannot end the literal.
    const std::string show = vx::fmt("if(window.__showOverlay) window.__showOverlay({}, {}, {}, {}, false, {})", m.index,
                                     entry->width, entry->height, script_text(user_id), pending);
    // Unlike the scripts before it, this one must be accepted: without it the page would not know
    // its monitor or picture size. The result is checked before the window is shown.
    if (Status injected = eval_in_window(w, show); !injected) {
      return Err{vx::fmt("Failed to inject overlay data: {}", injected.error())};
    }
    show_on_top(w);
    log::info(kLogTarget, "⏱️ [{}ms] Window {} shown and data injected", watch.ms(), m.index);
    ++opened;
  }
  *s.state.precreated_area_overlays.lock() = n;
  log::info(kLogTarget, "⏱️ [{}ms] ✅ Opened {} overlay window(s) (total: {}ms)", watch.ms(), opened, watch.ms());
  return std::string(kAreaOpened);
}

Result<shell::WindowPtr> full_window(shell::App& app, const UniqueMonitor& m, const Stopwatch& watch) {
  if (shell::WindowPtr window = app.get_window(vx::fmt("overlay-{}", m.index))) {
    log::info(kLogTarget, "⏱️ [{}ms] Reusing pre-created full overlay window {}", watch.ms(), m.index);
    place_on_monitor(*window, m);
    return window;
  }
  log::info(kLogTarget, "⏱️ [{}ms] Creating full overlay window {} on the fly", watch.ms(), m.index);
  auto created = create_full_overlay(app, m.index, false);
  if (!created) return created;
  place_on_monitor(**created, m);
  return created;
}

// Takes the same course as area_sub_flow, but hands the page only the API address, the monitor
// index and the user id, with no token and no picture size.
Result<std::string> full_sub_flow(shell::App& app, Screenshots& s, const std::vector<UniqueMonitor>& monitors) {
  const Stopwatch watch{*s.services.clock};
  log::info(kLogTarget, "⏱️ Opening HTML overlay for full screenshot");
  const size_t n = monitors.size();
  log::info(kLogTarget, "⏱️ [{}ms] Detected {} monitor(s)", watch.ms(), n);
  size_t precreated = *s.state.precreated_full_overlays.lock();
  if (precreated != n) {
    log::info(kLogTarget, "⚠️ Monitor config changed for full overlay (precreated={}, current={}), recreating...",
              precreated, n);
    destroy_outdated(app, s, [](const auto& windows) { return collect_full_overlay_labels(windows); });
  }
  const std::string user_id = user_id_or_unknown(app, s, false);

  size_t opened = 0;
  // The cache is not consulted: a monitor whose capture failed still gets its overlay.
  for (const UniqueMonitor& m : monitors) {
    auto window = full_window(app, m, watch);
    if (!window) return Err{window.take_error()};
    shell::Window& w = **window;
    (void)eval_in_window(w, api_url_script(s));
    (void)eval_in_window(w, "if(window.__resetFullOverlay) window.__resetFullOverlay()");
    show_on_top(w);
    const std::string init =
        vx::fmt("if(window.__initFullOverlay) window.__initFullOverlay({}, {})", m.index, script_text(user_id));
    if (Status injected = eval_in_window(w, init); !injected) {
      return Err{vx::fmt("Failed to inject full overlay data: {}", injected.error())};
    }
    log::info(kLogTarget, "⏱️ [{}ms] Full overlay window {} shown", watch.ms(), m.index);
    ++opened;
  }
  *s.state.precreated_full_overlays.lock() = n;
  log::info(kLogTarget, "⏱️ [{}ms] ✅ Opened {} full overlay window(s)", watch.ms(), opened);
  return std::string(kFullOpened);
}

// Captures every distinct monitor of `monitors` into the cache, one after the other.
void capture_all(Screenshots& s, const std::vector<std::pair<uint64_t, Monitor>>& distinct, std::string_view type) {
  // Emptied first, so that a monitor whose capture fails now has no entry instead of the picture
  // from an earlier run.
  s.state.cache.lock()->clear();
  for (const auto& [index, monitor] : distinct) {
    auto image = s.services.screen->capture(monitor.rect());
    if (image) {
      log::info(kLogTarget, "✅ Captured monitor {} ({}x{})", index, image->width, image->height);
      (*s.state.cache.lock())[index] = CachedScreenshot{std::move(image->rgba), image->width, image->height};
      continue;
    }
    log::info(kLogTarget, "❌ Failed to capture monitor {}: {}", index, image.error());
    // Calling an empty std::function throws, so services without a reporter are allowed for here.
    if (s.services.report_error) {
      s.services.report_error(type == "full" ? vx::fmt("Failed to capture monitor {} (full): {}", index, image.error())
                                             : vx::fmt("Failed to capture monitor {} (area): {}", index, image.error()));
    }
  }
}

}  // namespace

// Once the flag is claimed, any early return added here must release it, or later requests are
// refused as already in progress.
Result<std::string> take_screenshot(shell::App& app, Screenshots& s, std::string_view type,
                                    std::optional<std::string_view> trigger_source) {
  log::info(kLogTarget, "take_screenshot called with type: {}", type);

  std::vector<std::string> active;
  // Comes before the claim, so a refusal here changes neither the flag nor the debounce time.
  for (const auto& window : app.windows()) {
    if (is_active_overlay_window(window->label(), *window)) active.push_back(window->label());
  }
  if (!active.empty()) {
    log::info(kLogTarget, "⚠️ Overlay already active: {}. Ignoring new screenshot request.", label_list(active));
    return Err{std::string("An overlay is already active. Please close it first.")};
  }

  uint64_t run = 0;
  {
    // Test and claim happen under one lock, so of two calls at the same moment only one goes on.
    // The run number marks whose claim it is, which lets the debounce branch leave another run's
    // flag alone.
    auto flag = s.state.in_progress.lock();
    if (flag->on) {
      log::info(kLogTarget, "⚠️ Screenshot already in progress, ignoring duplicate call");
      return Err{std::string("Screenshot already in progress")};
    }
    run = ++flag->last_run;
    flag->on = true;
    flag->run = run;
    log::info(kLogTarget, "🔒 Screenshot operation started (in_progress = true)");
  }

  {
    // On refusal the in-progress lock is taken while this one is held, so the order is last_call,
    // then in_progress. Code that nests them the other way round could deadlock.
    auto last = s.state.last_call.lock();
    const auto now = s.services.clock->now();
    // A clock that has not moved past the last call counts as 0 ms elapsed, which refuses the
    // call. Fractions are cut off: 499.9 ms counts as 499 and is refused, 500 passes.
    const int64_t elapsed = now > *last ? whole_ms(now - *last) : 0;
    if (elapsed < kDebounce.count()) {
      log::info(kLogTarget, "⚠️ Debounced: Screenshot call within {}ms of previous call (elapsed: {}ms)",
                kDebounce.count(), elapsed);
      // A refused call leaves the stored time as it was, so refusals do not stretch the wait:
      // after a call accepted at 0 ms, one at 400 is refused and one at 600 passes.
      auto flag = s.state.in_progress.lock();
      if (flag->run == run) flag->on = false;
      return Err{std::string("Screenshot already in progress")};
    }
    *last = now;
    log::info(kLogTarget, "✅ Debounce check passed ({}ms since last call)", elapsed);
  }

  if (type != "area" && type != "full") {
    end_screenshot_operation(s.state, run);
    return Err{vx::fmt("Unsupported screenshot type: {}. Supported types: 'full', 'area'", type)};
  }
  const bool area = type == "area";

  {
    // This listing serves only the event: if it fails, the count is announced as 0. The second
    // listing below decides whether the run goes on.
    auto listed = s.services.screen->monitors();
    (void)emit_capture_started(
        app, json::Value::object({{"monitor_count", listed ? listed->size() : size_t{0}},
                                  {"screenshot_type", std::string(type)},
                                  {"trigger_source", std::string(trigger_source.value_or("unknown"))}}));
  }

  if (area) {
    log::info(kLogTarget, "📸 Capturing all monitors for area selection...");
  } else {
    log::info(kLogTarget, "📸 Capturing all screens immediately...");
  }
  auto monitors = s.services.screen->monitors();
  if (!monitors) {
    end_screenshot_operation(s.state, run);
    return Err{vx::fmt("Failed to get monitors: {}", monitors.error())};
  }
  if (monitors->empty()) {
    end_screenshot_operation(s.state, run);
    return Err{std::string("No monitors detected")};
  }
  const auto distinct = dedupe_monitors(*monitors);
  log::info(kLogTarget, "Detected {} monitor(s), {} unique, capturing all...", monitors->size(), distinct.size());
  // The second picture of a comparison is taken from the compare widget: it leaves the screen
  // first, or it is in the picture.
  if (area && compare_pending()) remove_compare_widgets(app, s);
  capture_all(s, distinct, type);

  if (area) {
    log::info(kLogTarget, "📸 All screens captured, opening area overlay...");
  } else {
    log::info(kLogTarget, "📸 All monitors captured, opening overlay...");
  }
  // The windows follow the list the pixels came from, so a layout change meanwhile cannot put one
  // monitor's picture on another.
  const auto unique = to_unique_monitors(distinct);
  auto result = area ? area_sub_flow(app, s, unique) : full_sub_flow(app, s, unique);
  end_screenshot_operation(s.state, run);
  return result;
}

Result<std::string> take_screenshot(shell::App& app, std::string_view type,
                                    std::optional<std::string_view> trigger_source) {
  // The local shared_ptr keeps the state alive for the whole run.
  auto s = screenshots(app);
  if (!s) return Err{std::string("Screenshots are not available")};
  return take_screenshot(app, *s, type, trigger_source);
}

Result<std::string> take_screenshot_with_save(shell::App& app, std::string_view type,
                                              std::optional<std::string_view> trigger_source) {
  log::info(kLogTarget, "take_screenshot_with_save called with type: {}", type);
  return take_screenshot(app, type, trigger_source);
}

}  // namespace vx::screenshot
