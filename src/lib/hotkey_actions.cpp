/*
 * Turns hotkey action names into spawned work, from two sources: names received on a channel, and
 * keydown payloads matched against the manager's hotkeys. Effects such as captures and error
 * reports go through the functions in `HotkeyActionServices`, so they can be swapped as a set.
 * Each task takes its own copy of the services but only a reference to the app, which must
 * therefore outlive the tasks. The sources treat an unknown action differently: the channel path
 * logs an error, while the window path takes an area screenshot with save.
 */
#include "lib/hotkey_actions.hpp"

#include <algorithm>
#include <utility>

#include "screenshot/overlay_commands.hpp"
#include "screenshot/take_screenshot_flow.hpp"
#include "support/error_reporting.hpp"
#include "support/log.hpp"
#include "support/text.hpp"
#include "support/unicode.hpp"
#include "text_assistant/trigger.hpp"

namespace vx::lib {

namespace {

constexpr std::string_view kTarget = "vexamora_lib";

// A screenshot started by a hotkey: a failure is logged and reported, nothing else.
void screenshot_task(shell::App& app, const HotkeyActionServices& s, std::string_view type,
                     std::string_view trigger) {
  // Each flag has a catch-all side: any type but "full" is worded as an area screenshot, and any
  // trigger but "global_shortcut" as a webview hotkey. So "area" with "webview_hotkey" reports
  // "Webview hotkey area screenshot failed: ...".
  const bool full = type == "full";
  const bool global = trigger == "global_shortcut";
  auto result = s.take_screenshot(app, type, trigger);
  if (result) return;
  const std::string& e = result.error();
  if (full) {
    log::error(kTarget, "Failed to take full screenshot: {}", e);
    s.report_error(global ? vx::fmt("Hotkey full screenshot failed: {}", e)
                          : vx::fmt("Webview hotkey full screenshot failed: {}", e));
  } else {
    log::error(kTarget, "Failed to take area screenshot: {}", e);
    s.report_error(global ? vx::fmt("Hotkey area screenshot failed: {}", e)
                          : vx::fmt("Webview hotkey area screenshot failed: {}", e));
  }
}

}  // namespace

// The spawn function keeps a reference to the runtime, so the runtime must outlive the returned
// services and every copy of them held by a task.
HotkeyActionServices HotkeyActionServices::defaults(Runtime& runtime) {
  HotkeyActionServices s;
  s.spawn = [&runtime](std::function<void()> work) { runtime.spawn(Job(std::move(work))); };
  s.take_screenshot = [](shell::App& app, std::string_view type, std::string_view trigger) {
    return screenshot::take_screenshot(app, type, trigger);
  };
  s.take_screenshot_with_save = [](shell::App& app, std::string_view type, std::string_view trigger) {
    return screenshot::take_screenshot_with_save(app, type, trigger);
  };
  s.close_all_overlays = [](shell::App& app) { screenshot::force_close_all_overlays(app); };
  s.text_assistant = [](shell::App& app) { text_assistant::trigger_from_hotkey(app); };
  s.report_error = [](const std::string& message) {
    // Without a current client the message is not reported; the callers in this file have already
    // logged the failure by then.
    if (auto client = reporting::current()) client->capture_message(message, reporting::Level::Error);
  };
  return s;
}

// The tasks capture fixed text rather than `action`, so the caller's string may go away as soon as
// this returns.
void start_hotkey_action(shell::App& app, const HotkeyActionServices& s, const std::string& action) {
  // The lines are fixed: they name Escape and Alt+S whatever keys the hotkeys are bound to.
  if (action == "close_all_overlays") {
    log::info(kTarget, "🚨 EMERGENCY: ESC pressed - force closing all overlays");
    s.spawn([&app, s] { s.close_all_overlays(app); });
  } else if (action == "trigger_text_assistant") {
    log::info(kTarget, "✨ Text assistant triggered via Alt+S");
    s.spawn([&app, s] { s.text_assistant(app); });
  } else if (action == "take_screenshot_full") {
    log::info(kTarget, "📸 Taking full screenshot via global hotkey");
    s.spawn([&app, s] { screenshot_task(app, s, "full", "global_shortcut"); });
  } else if (action == "take_screenshot_area") {
    log::info(kTarget, "📸 Taking area screenshot via global hotkey");
    s.spawn([&app, s] { screenshot_task(app, s, "area", "global_shortcut"); });
  } else {
    log::error(kTarget, "Unknown action: {}", action);
  }
}

// Runs until `recv` yields no value. Actions are started in the order received but not waited for,
// so a slow capture does not hold up a later emergency close.
void run_action_dispatcher(Receiver<std::string> actions, shell::App& app, HotkeyActionServices services) {
  while (auto action = actions.recv()) start_hotkey_action(app, services, *action);
}

namespace {

// The task of a hotkey matched in the main window. The emergency close and the text assistant run
// as from their global hotkeys: an area screenshot would be the wrong answer to either.
void start_window_action(shell::App& app, const HotkeyActionServices& s, std::string action) {
  if (action == "take_screenshot_full" || action == "take_screenshot_area") {
    // The view points at a string literal, so it stays valid in the task after `action` is gone.
    const std::string_view type = action == "take_screenshot_full" ? "full" : "area";
    s.spawn([&app, s, type] { screenshot_task(app, s, type, "webview_hotkey"); });
  } else if (action == "close_all_overlays") {
    s.spawn([&app, s] { s.close_all_overlays(app); });
  } else if (action == "trigger_text_assistant") {
    s.spawn([&app, s] { s.text_assistant(app); });
  } else {
    s.spawn([&app, s] {
      auto result = s.take_screenshot_with_save(app, "area", "webview_hotkey");
      if (result) return;
      log::error(kTarget, "Failed to take screenshot: {}", result.error());
      s.report_error(vx::fmt("Webview hotkey screenshot failed: {}", result.error()));
    });
  }
}

// The match is exact and case-sensitive: "ctrl" in a list does not count as "Ctrl".
bool contains(const std::vector<std::string>& list, std::string_view name) {
  return std::find(list.begin(), list.end(), name) != list.end();
}

}  // namespace

// Starts at most one action per key press, for the first enabled hotkey in snapshot order that
// matches. A payload with a missing or wrongly typed field is ignored silently.
void handle_window_keydown(const json::Value& payload, const hotkey::HotkeyManager& manager, shell::App& app,
                           const HotkeyActionServices& services) {
  if (!payload.is_object()) return;
  const json::Value* key = payload.find("key");
  const json::Value* ctrl = payload.find("ctrlKey");
  const json::Value* alt = payload.find("altKey");
  const json::Value* shift = payload.find("shiftKey");
  // The null and type tests must come first, since the values are dereferenced below without
  // further checks.
  if (!key || !key->is_string() || !ctrl || !ctrl->is_bool() || !alt || !alt->is_bool() || !shift ||
      !shift->is_bool()) {
    return;
  }
  auto snapshot = manager.get_hotkeys();
  if (!snapshot) return;
  // Both sides are upper-cased, so a pressed "s" matches a hotkey stored as "S".
  const std::string pressed = unicode::to_upper_root(*key->as_string());
  for (const hotkey::HotkeyConfig& c : *snapshot) {
    if (!c.enabled || unicode::to_upper_root(c.key) != pressed) continue;
    // Each of the three modifiers must agree both ways, so a hotkey on Ctrl+S does not fire when
    // Ctrl+Shift+S is pressed.
    if (contains(c.modifiers, "Ctrl") != *ctrl->as_bool() || contains(c.modifiers, "Alt") != *alt->as_bool() ||
        contains(c.modifiers, "Shift") != *shift->as_bool()) {
      continue;
    }
    std::string combination;
    // Every modifier adds a trailing plus and the last one is removed again: Ctrl and Shift give
    // "Ctrl+Shift+", then "Ctrl+Shift", and with key S "Ctrl+Shift+S". The empty test matters
    // because `pop_back` on an empty string is undefined.
    for (const std::string& m : c.modifiers) combination += m + "+";
    if (!c.modifiers.empty()) combination.pop_back();
    combination += "+" + c.key;
    log::info(kTarget, "🎯 Window-level hotkey detected: {} for action: {}", combination, c.action);
    start_window_action(app, services, c.action);
    return;
  }
}

}  // namespace vx::lib
