#include "text_assistant/monitor.hpp"

#include <thread>
#include <utility>

#include "support/error_reporting.hpp"
#include "support/log.hpp"
#include "text_assistant/menu.hpp"
#include "text_assistant/placement.hpp"
#include "text_assistant/selection.hpp"

namespace vx::text_assistant {

SelectionMonitor::SelectionMonitor(shell::App& app, std::shared_ptr<TextAssistant> ta)
    : app_(app), ta_(std::move(ta)), tracker_(ta_->services.clock->now()), seen_injections_(ta_->services.gate->started()) {}

void SelectionMonitor::cycle() {
  shell::App& app = app_;
  const std::shared_ptr<TextAssistant>& ta = ta_;
  const TextAssistantServices& s = ta->services;
  if (ta->menu_bounds.get()) app.run_on_main([&app, ta] { refresh_menu_bounds(app, *ta); });

  Reading r;
  // The owner count first: a selection made after it is counted as new at the next poll.
  r.primary_changes = s.primary ? s.primary->changes() : 0;
  r.injected = s.gate->injected_since(seen_injections_);
  seen_injections_ = s.gate->started();
  if (s.input) {
    platform::input::InputState now = s.input->state();
    r.pointer = now.pointer.value_or(platform::input::Pointer{});
    r.keys = now.keys;
  }
  r.now = s.clock->now();
  r.icon = ta->icon_bounds.get();
  r.menu = ta->menu_bounds.get();
  const bool releasing = tracker_.left_down() && !r.pointer.left_down;
  r.menu_dragging = releasing ? ta->menu_dragging.exchange(false) : ta->menu_dragging.load();

  const Actions actions = tracker_.step(r);
  settled_ = tracker_.settled() && r.keys.empty() && !r.menu;
  if (actions.hide_windows) app.run_on_main([&app, ta] { hide_windows(app, *ta); });
  if (actions.hide_icon) app.run_on_main([&app, ta] { hide_icon(app, *ta); });
  if (actions.open_menu && s.runtime) s.runtime->spawn([&app, ta] { expand_to_menu(app, *ta); });
  if (actions.capture && s.primary) {
    auto text = read_fresh_primary(*s.primary, actions.capture->baseline, kFreshWait);
    // Ctrl+A on a field whose text was all selected already claims nothing new; the selection is
    // still current while the application the user types in holds it (a collapsed one refuses reads).
    if (!text && actions.capture->select_all) text = read_active_primary(s);
    if (auto show = tracker_.captured(*actions.capture, std::move(text))) show_icon_for_selection(app, ta, std::move(*show));
  }
}

void SelectionMonitor::run() {
  // Ends with the runtime: the program takes its windows down after the runtime has stopped, and a
  // poll then would post to a shell that is gone.
  const std::stop_token stop = ta_->services.runtime ? ta_->services.runtime->stop_token() : std::stop_token();
  warm_up();
  while (!stop.stop_requested()) {
    if (may_rest()) {
      woke_ = ta_->services.activity->wait(kRestBound, stop);
    } else if (ta_->services.monitor_sleep) {
      ta_->services.monitor_sleep(kPollPeriod);
    } else {
      std::this_thread::sleep_for(kPollPeriod);
    }
    if (stop.stop_requested()) return;
    try {
      cycle();
    } catch (...) {
      // One bad poll (a layer that threw) does not end the monitoring.
      reporting::report_exception(std::current_exception(), "selection monitor");
    }
  }
}

void SelectionMonitor::warm_up() {
  // The first capture's layers are asked once here, off the gesture's path: the accessibility
  // bus and its registry, the window manager's properties, the monitor list and the selection.
  const TextAssistantServices& s = ta_->services;
  try {
    (void)query_focus(s);
    if (s.screen) (void)s.screen->monitors();
    if (s.primary) (void)s.primary->owner();
  } catch (...) {
    reporting::report_exception(std::current_exception(), "selection monitor");
  }
}

bool SelectionMonitor::may_rest() {
  const auto& activity = ta_->services.activity;
  if (!activity) return false;
  // Looked at every time, so "since" always means since the previous poll.
  const bool happened = activity->happened();
  const bool woke = std::exchange(woke_, false);
  return settled_ && !happened && !woke;
}

void show_icon_for_selection(shell::App& app, const std::shared_ptr<TextAssistant>& ta, ShowIcon show) {
  const FocusNow focus = query_focus(ta->services);
  // Whatever a password field shows is never taken.
  if (focus.is_password()) return;
  store_selection(*ta, std::move(show.text), show.anchor_x, show.anchor_y, show.select_all, focus);
  app.run_on_main([&app, ta, x = show.anchor_x, y = show.anchor_y] { show_icon(app, *ta, x, y); });
}

void show_icon(shell::App& app, TextAssistant& ta, int32_t ax, int32_t ay) {
  shell::WindowPtr icon = app.get_window(kIconWindow);
  if (!icon) return;
  const int32_t size = physical(kIconSize, icon->scale_factor().value_or(1.0));
  (void)icon->set_size({uint32_t(size), uint32_t(size)});
  std::vector<platform::screen::Monitor> monitors;
  if (ta.services.screen) {
    if (auto list = ta.services.screen->monitors()) monitors = std::move(*list);
  }
  Point at = place_icon(monitors, ax, ay, size);
  (void)icon->set_position({at.x, at.y});
  (void)icon->show();
  (void)icon->set_always_on_top(true);
  if (auto position = icon->outer_position()) at = {position->x, position->y};
  ta.icon_bounds.set(WindowRect{at.x, at.y, size, size});
}

void spawn_selection_monitor(shell::App& app, const std::shared_ptr<TextAssistant>& ta) {
  if (ta->monitor_running.exchange(true)) return;
  auto body = [&app, ta] {
    SelectionMonitor monitor(app, ta);
    monitor.run();
  };
  const bool started = ta->services.start_thread ? ta->services.start_thread(body) : [&] {
    try {
      std::thread(body).detach();
      return true;
    } catch (...) {
      return false;
    }
  }();
  if (!started) log::error(kLogTarget, "❌ Failed to start the selection monitor");
}

}  // namespace vx::text_assistant
