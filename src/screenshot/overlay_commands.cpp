/*
 * Winds down a capture by hiding its overlay windows, not destroying them, so the same windows can
 * serve a later one. Each path copies the matching labels from the app's window list, then looks
 * every label up again before acting on it. The cache and the in-progress flag sit behind separate
 * locks, and each lock is released before a window is touched. The registration at the end ties
 * these functions to command names and turns their results into replies.
 */
#include "screenshot/overlay_commands.hpp"

#include "screenshot/overlay_windows.hpp"
#include "screenshot/take_screenshot_flow.hpp"
#include "support/log.hpp"
#include "support/text.hpp"

namespace vx::screenshot {

namespace {

using lib::CommandResult;
using lib::Runs;

// The test on `window` makes each script do nothing on a page that has not defined its reset
// function, such as one that is still loading.
constexpr const char* kAreaReset = "if(window.__resetOverlay) window.__resetOverlay()";
constexpr const char* kFullReset = "if(window.__resetFullOverlay) window.__resetFullOverlay()";

// Clears `on` without comparing run numbers, so it ends whichever run is in progress. `forced`
// picks only the log text.
void reset_flag(Screenshots& s, bool forced) {
  auto flag = s.state.in_progress.lock();
  flag->on = false;
  if (forced) {
    log::info(kLogTarget, "🔓 Force reset SCREENSHOT_IN_PROGRESS flag");
  } else {
    log::info(kLogTarget, "🔓 Reset SCREENSHOT_IN_PROGRESS flag");
  }
}

// Runs `act` on each collected label whose window is still there.
template <class Act>
void for_each_still_open(shell::App& app, const std::vector<std::string>& labels, Act act) {
  // The labels were copied earlier, so a window that has closed since then is simply skipped. The
  // pointer stays in scope while `act` uses the window.
  for (const auto& label : labels) {
    if (shell::WindowPtr window = app.get_window(label)) act(label, *window);
  }
}

const char* kNotAvailable = "Screenshots are not available";

}  // namespace

void exit_overlay(shell::App& app, Screenshots& s) {
  log::info(kLogTarget, "exit_overlay called");
  {
    // The block releases the cache before the flag is locked. The emergency close takes the two in
    // the opposite order, so holding both at once in either place could deadlock.
    auto cache = s.state.cache.lock();
    clear_screenshot_cache(*cache);
    log::info(kLogTarget, "🧹 Cleared SCREENSHOT_CACHE");
  }
  reset_flag(s, false);
  const auto labels = collect_full_overlay_labels(app.windows());
  log::info(kLogTarget, "🫥 Hiding {} full overlay window(s)", labels.size());
  // The reset is handed to the page before the window is hidden. Both results are dropped, so a
  // window that fails does not keep the remaining ones on screen.
  for_each_still_open(app, labels, [](const std::string& label, shell::Window& window) {
    (void)eval_in_window(window, kFullReset);
    (void)window.hide();
    log::info(kLogTarget, "🫥 Hidden window: {}", label);
  });
}

void exit_area_overlay(shell::App& app, Screenshots& s) {
  log::info(kLogTarget, "exit_area_overlay called");
  remove_overlay_temp_files(s.services.temp_dir);
  reset_flag(s, false);
  const auto labels = collect_area_overlay_labels(app.windows());
  log::info(kLogTarget, "🫥 Hiding {} area overlay window(s)", labels.size());
  for_each_still_open(app, labels, [](const std::string& label, shell::Window& window) {
    (void)window.hide();
    log::info(kLogTarget, "🫥 Hidden window: {}", label);
  });
}

void hide_other_area_overlays(shell::App& app, std::string_view keep_label) {
  // With overlays 0, 1 and 2 open and "area-overlay-1" kept, 0 and 2 are reset and hidden. A label
  // that matches no window spares none. Flag and cache are left alone because the capture goes on
  // in the kept window.
  const auto labels = collect_area_overlay_labels(app.windows(), keep_label);
  for_each_still_open(app, labels, [](const std::string& label, shell::Window& window) {
    (void)eval_in_window(window, kAreaReset);
    (void)window.hide();
    log::info(kLogTarget, "🫥 Hidden other overlay: {}", label);
  });
}

void force_close_all_overlays(shell::App& app, Screenshots& s) {
  log::info(kLogTarget, "🚨 FORCE CLOSE ALL OVERLAYS - Emergency cleanup initiated");
  // Flag, cache and temp files are dealt with before the windows are counted, so the early return
  // below still leaves the state idle when no overlay exists.
  reset_flag(s, true);
  {
    auto cache = s.state.cache.lock();
    clear_screenshot_cache(*cache);
    log::info(kLogTarget, "🧹 Force cleared SCREENSHOT_CACHE");
  }
  remove_overlay_temp_files(s.services.temp_dir);
  std::vector<std::string> labels;
  for (const auto& window : app.windows()) {
    const std::string& label = window->label();
    // Both tests are needed: "area-overlay-0" contains "overlay-" but does not start with it. One
    // pass keeps the two kinds together in window list order.
    if (is_area_overlay_label(label) || label.starts_with(kFullOverlayPrefix)) labels.push_back(label);
  }
  if (labels.empty()) {
    log::info(kLogTarget, "ℹ️ No overlay windows found to close");
    return;
  }
  log::info(kLogTarget, "🚨 Force closing {} overlay window(s): {}", labels.size(), label_list(labels));
  for_each_still_open(app, labels, [](const std::string& label, shell::Window& window) {
    // The list mixes both kinds, so the script is chosen per label: "area-overlay-2" gets the area
    // reset and "overlay-2" the full one.
    const bool area = is_area_overlay_label(label);
    (void)eval_in_window(window, area ? kAreaReset : kFullReset);
    (void)window.hide();
    if (area) {
      log::info(kLogTarget, "🫥 Force hidden area overlay window: {}", label);
    } else {
      log::info(kLogTarget, "🫥 Force hidden full overlay window: {}", label);
    }
  });
  log::info(kLogTarget, "✅ All overlay windows handled");
}

// For callers that hold only the app. Without managed screenshots it does nothing, and no window
// is hidden either.
void force_close_all_overlays(shell::App& app) {
  if (auto s = screenshots(app)) force_close_all_overlays(app, *s);
}

lib::RawResult overlay_raw_data(Screenshots& s, uint64_t index) {
  auto cache = s.state.cache.lock();
  auto it = cache->find(index);
  // An entry that exists but holds no pixels gives the same error as a missing one. The lock lasts
  // until the reply has its own share of the pixels, so a later cache clear does not take them
  // away.
  if (it == cache->end() || !it->second.rgba) return Err{vx::fmt("No cached screenshot for monitor {}", index)};
  return shell::RawBytes(it->second.rgba);
}

void register_screenshot_commands(lib::Dispatcher& d) {
  using shell::App;
  using OptText = std::optional<std::string>;
  // A screenshot body on the app's managed screenshots; without them it answers that they are missing.
  auto with = [](App& app, auto body) -> decltype(body(std::declval<Screenshots&>())) {
    // `s` stays in scope until the body returns, which keeps the reference valid. The return type
    // follows the body's, so one helper serves both JSON and raw replies.
    auto s = screenshots(app);
    if (!s) return Err{std::string(kNotAvailable)};
    return body(*s);
  };
  auto answer = [](Result<std::string> r) -> CommandResult {
    if (!r) return Err{r.take_error()};
    return json::Value(std::move(r).value());
  };

  d.add<std::string, OptText>("take_screenshot", Runs::Task, {"screenshotType", "triggerSource"},
                              [answer](App& app, std::string type, OptText trigger) -> CommandResult {
                                return answer(take_screenshot(app, type, trigger));
                              });
  d.add<std::string, OptText>("take_screenshot_with_save", Runs::Task, {"screenshotType", "triggerSource"},
                              [answer](App& app, std::string type, OptText trigger) -> CommandResult {
                                return answer(take_screenshot_with_save(app, type, trigger));
                              });
  // Unlike the other commands here, this one runs on the main thread; its body is just a lookup
  // under the cache lock.
  d.add<uint64_t>("get_overlay_raw_data", Runs::Main, {"index"}, [with](App& app, uint64_t index) -> lib::RawResult {
    return with(app, [index](Screenshots& s) { return overlay_raw_data(s, index); });
  });
  d.add<>("exit_overlay", Runs::Task, {}, [with](App& app) -> CommandResult {
    return with(app, [&app](Screenshots& s) -> CommandResult {
      exit_overlay(app, s);
      return json::Value();
    });
  });
  d.add<>("exit_area_overlay", Runs::Task, {}, [with](App& app) -> CommandResult {
    return with(app, [&app](Screenshots& s) -> CommandResult {
      exit_area_overlay(app, s);
      return json::Value();
    });
  });
  // Goes without `with`, since it touches only windows and so also works when no screenshots are
  // managed.
  d.add<std::string>("hide_other_area_overlays", Runs::Task, {"keepLabel"},
                     [](App& app, std::string keep) -> CommandResult {
                       hide_other_area_overlays(app, keep);
                       return json::Value();
                     });
}

}  // namespace vx::screenshot
