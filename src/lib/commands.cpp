#include "lib/commands.hpp"

#include <optional>
#include <string>

#include "auth/commands.hpp"
#include "hotkey/manager.hpp"
#include "hotkey/records.hpp"
#include "screenshot/compare_state.hpp"
#include "support/text.hpp"
#include "watermark/record.hpp"

namespace vx::lib {

using shell::App;
using Opt = std::optional<std::string>;
using Str = std::string;

std::string not_available(std::string_view command) {
  return vx::fmt("{} is not available in this version", command);
}

namespace {

// Declares a command whose body is not part of this build: its arguments are still read (so
// argument errors are the real ones), then it fails with not_available.
template <class... Args>
void pending(Dispatcher& d, const char* name, Runs runs, std::array<const char*, sizeof...(Args)> keys) {
  d.add<Args...>(name, runs, keys, [name](App&, Args...) -> CommandResult {
    return Err{not_available(name)};
  });
}

template <class... Args>
void pending_with_manager(Dispatcher& d, const char* name, std::array<const char*, sizeof...(Args)> keys) {
  d.add_with_state<hotkey::HotkeyManager, Args...>(
      name, Runs::Main, "manager", keys,
      [name](App&, hotkey::HotkeyManager&, Args...) -> CommandResult { return Err{not_available(name)}; });
}

void shell_commands(Dispatcher& d) {
  pending<Str>(d, "set_analytics_id", Runs::Main, {"id"});
  pending<>(d, "uninstall_app", Runs::Main, {});
  pending<Str, Str>(d, "log_to_terminal", Runs::Main, {"level", "message"});
  pending<bool>(d, "update_tray_logging_status", Runs::Main, {"isLogging"});
}

void account_commands(Dispatcher& d) { auth::register_account_commands(d); }

void screenshot_commands(Dispatcher& d) {
  pending<Str, Opt>(d, "take_screenshot", Runs::Task, {"screenshotType", "triggerSource"});
  pending<Str, Opt>(d, "take_screenshot_with_save", Runs::Task, {"screenshotType", "triggerSource"});
  pending<uint64_t, Opt>(d, "capture_full_screen", Runs::Task, {"monitorIndex", "action"});
  pending<uint64_t, int32_t, int32_t, uint32_t, uint32_t, Str>(
      d, "capture_area_screenshot", Runs::Task, {"monitorIndex", "x", "y", "width", "height", "action"});
  d.add<uint64_t>("get_overlay_raw_data", Runs::Main, {"index"},
                  [](App&, uint64_t) -> RawResult { return Err{not_available("get_overlay_raw_data")}; });
  pending<>(d, "exit_overlay", Runs::Task, {});
  pending<>(d, "exit_area_overlay", Runs::Task, {});
  pending<Str>(d, "hide_other_area_overlays", Runs::Task, {"keepLabel"});
  pending<Str>(d, "copy_image_to_clipboard", Runs::Task, {"imageBase64"});
  pending<Str>(d, "copy_text_to_clipboard", Runs::Task, {"text"});
  pending<Str, Str>(d, "show_notification", Runs::Task, {"title", "body"});
  pending<Str>(d, "open_editor_window_with_base64", Runs::Task, {"base64Data"});
  pending<Str, Opt>(d, "save_screenshot_with_dialog", Runs::Task, {"base64Data", "format"});
  pending<>(d, "open_save_dialog", Runs::Task, {});
  pending<Str, Str>(d, "save_screenshot_to_path", Runs::Task, {"screenshotType", "savePath"});
  pending<>(d, "list_monitors", Runs::Task, {});
  pending<>(d, "get_home_dir", Runs::Task, {});
  pending<Str, Str, uint32_t, uint32_t, Opt>(d, "store_compare_first_screenshot", Runs::Task,
                                             {"base64Data", "label", "width", "height", "mode"});
  d.add<>("get_compare_state", Runs::Main, {},
          [](App&) -> CommandResult { return screenshot::compare_state_reply(); });
  d.add<>("clear_compare_state", Runs::Main, {}, [](App& app) -> CommandResult {
    screenshot::clear_compare_state();
    screenshot::hide_compare_widgets(app);
    return json::Value();
  });
  using watermark::WatermarkSetting;
  pending<WatermarkSetting>(d, "save_watermark_locally", Runs::Main, {"watermarkData"});
  pending<WatermarkSetting>(d, "cache_watermark_locally", Runs::Task, {"watermarkData"});
  pending<>(d, "get_watermark_locally", Runs::Main, {});
  pending<>(d, "get_all_watermarks_locally", Runs::Main, {});
  pending<Opt>(d, "delete_watermark_locally", Runs::Main, {"watermarkId"});
  pending<Str>(d, "fetch_remote_image_data_uri", Runs::Task, {"url"});
  pending<Str>(d, "sync_watermark_at_startup", Runs::Task, {"userId"});
}

void hotkey_commands(Dispatcher& d) {
  using hotkey::HotkeyConfig;
  pending_with_manager<HotkeyConfig>(d, "register_hotkey", {"config"});
  pending_with_manager<Str>(d, "unregister_hotkey", {"id"});
  pending_with_manager<HotkeyConfig>(d, "update_hotkey", {"config"});
  pending_with_manager<>(d, "get_hotkeys", {});
  // Only reads the binding: a malformed one is refused by the argument reader.
  d.add<hotkey::HotkeyBinding>("test_hotkey", Runs::Main, {"binding"},
                               [](App&, hotkey::HotkeyBinding) -> CommandResult { return json::Value(true); });
  // The hotkey threads are started once by setup; this only confirms the manager exists.
  d.add_with_state<hotkey::HotkeyManager>("start_hotkey_listener", Runs::Main, "manager", {},
                                          [](App&, hotkey::HotkeyManager&) -> CommandResult {
                                            return json::Value();
                                          });
}

void text_assistant_commands(Dispatcher& d) {
  pending<>(d, "trigger_text_assistant", Runs::Task, {});
  pending<>(d, "expand_to_menu", Runs::Task, {});
  pending<Str, Opt, Opt>(d, "replace_selected_text", Runs::Task, {"text", "markdown", "html"});
  pending<Str, Opt, Opt>(d, "copy_text_assistant_result", Runs::Task, {"text", "markdown", "html"});
  pending<>(d, "hide_text_assistant", Runs::Main, {});
  pending<>(d, "drag_text_assistant_menu", Runs::Main, {});
}

void tracker_commands(Dispatcher& d) {
  pending<>(d, "start_activity_tracking", Runs::Main, {});
  pending<>(d, "stop_activity_tracking", Runs::Main, {});
  pending<>(d, "get_tracking_status", Runs::Main, {});
  pending<>(d, "get_user_manually_stopped_logging", Runs::Main, {});
}

}  // namespace

void register_commands(Dispatcher& d) {
  shell_commands(d);
  account_commands(d);
  screenshot_commands(d);
  hotkey_commands(d);
  text_assistant_commands(d);
  tracker_commands(d);
}

}  // namespace vx::lib
