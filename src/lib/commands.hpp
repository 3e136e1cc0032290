#pragma once
// The command table: the one list of the commands the pages can call, each with its thread and
// its arguments (key and kind, in reading order). The dispatcher is built over it; features only
// fill bodies into it, and a fill that does not match its declaration stops the program at start.
#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "support/json.hpp"

namespace vx::lib {

class Dispatcher;

enum class Runs { Main, Task };

// What a successful call answers: a JSON value, or raw bytes (a capture's pixels).
enum class Answer { Json, Raw };

// The kind of an argument, as named in a declaration and derived from a body's C++ type.
namespace kind {
inline constexpr std::string_view string = "string";
inline constexpr std::string_view optional_string = "string?";
inline constexpr std::string_view u64 = "u64";
inline constexpr std::string_view u32 = "u32";
inline constexpr std::string_view i32 = "i32";
inline constexpr std::string_view boolean = "bool";
// Records are named by their json::Record name.
inline constexpr std::string_view watermark_setting = "WatermarkSetting";
inline constexpr std::string_view hotkey_config = "HotkeyConfig";
inline constexpr std::string_view hotkey_binding = "HotkeyBinding";
}  // namespace kind

namespace detail {
template <class T>
struct no_kind : std::false_type {};
}  // namespace detail

template <class T>
consteval std::string_view kind_of() {
  if constexpr (std::is_same_v<T, std::string>) {
    return kind::string;
  } else if constexpr (std::is_same_v<T, std::optional<std::string>>) {
    return kind::optional_string;
  } else if constexpr (std::is_same_v<T, bool>) {
    return kind::boolean;
  } else if constexpr (json::detail::plain_integer<T>) {
    return json::detail::integer_name<T>();
  } else if constexpr (json::detail::record_type<T>) {
    return json::Record<T>::name;
  } else {
    static_assert(detail::no_kind<T>::value, "not an argument kind of the command table");
  }
}

struct Arg {
  std::string_view key;
  std::string_view kind;
};

inline constexpr std::size_t kMaxArgs = 6;

struct Declaration {
  std::string_view name;
  Runs runs = Runs::Main;
  std::array<Arg, kMaxArgs> args{};
  std::size_t arity = 0;
  // The field of the managed state the body receives before its arguments, if any.
  std::string_view state;
  Answer answer = Answer::Json;

  // The body also receives the managed state named `field`, looked up before the arguments.
  consteval Declaration receiving(std::string_view field) const {
    Declaration d = *this;
    d.state = field;
    return d;
  }
  consteval Declaration answering_raw_bytes() const {
    Declaration d = *this;
    d.answer = Answer::Raw;
    return d;
  }
};

consteval Declaration declare(std::string_view name, Runs runs, std::initializer_list<Arg> args = {}) {
  if (args.size() > kMaxArgs) throw "more arguments than a declaration holds";
  Declaration d{name, runs};
  for (const Arg& a : args) d.args[d.arity++] = a;
  return d;
}

// Every command the pages can call. Bodies sit in the features; a command whose feature is not
// part of this build reads its arguments and answers not_available.
inline constexpr std::array kCommandTable = {
    // The shell's own commands.
    declare("set_analytics_id", Runs::Main, {{"id", kind::string}}),
    declare("uninstall_app", Runs::Main),
    declare("log_to_terminal", Runs::Main, {{"level", kind::string}, {"message", kind::string}}),
    declare("update_tray_logging_status", Runs::Main, {{"isLogging", kind::boolean}}),
    // Account and tokens.
    declare("save_user_id", Runs::Main, {{"userId", kind::string}}),
    declare("clear_user_id", Runs::Main),
    declare("get_user_id", Runs::Main),
    declare("get_device_id", Runs::Main),
    declare("get_access_token", Runs::Main),
    declare("has_valid_tokens", Runs::Main),
    declare("store_tokens", Runs::Main,
            {{"accessToken", kind::string}, {"refreshToken", kind::string}, {"userId", kind::string}}),
    declare("get_token_info", Runs::Main),
    declare("get_valid_access_token", Runs::Task),
    declare("obtain_tokens", Runs::Task, {{"userId", kind::string}}),
    declare("refresh_tokens", Runs::Task),
    declare("logout", Runs::Task),
    declare("fetch_current_user", Runs::Task),
    // Screenshots and watermarks.
    declare("take_screenshot", Runs::Task,
            {{"screenshotType", kind::string}, {"triggerSource", kind::optional_string}}),
    declare("take_screenshot_with_save", Runs::Task,
            {{"screenshotType", kind::string}, {"triggerSource", kind::optional_string}}),
    declare("capture_full_screen", Runs::Task, {{"monitorIndex", kind::u64}, {"action", kind::optional_string}}),
    declare("capture_area_screenshot", Runs::Task,
            {{"monitorIndex", kind::u64},
             {"x", kind::i32},
             {"y", kind::i32},
             {"width", kind::u32},
             {"height", kind::u32},
             {"action", kind::string}}),
    declare("get_overlay_raw_data", Runs::Main, {{"index", kind::u64}}).answering_raw_bytes(),
    declare("exit_overlay", Runs::Task),
    declare("exit_area_overlay", Runs::Task),
    declare("hide_other_area_overlays", Runs::Task, {{"keepLabel", kind::string}}),
    declare("copy_image_to_clipboard", Runs::Task, {{"imageBase64", kind::string}}),
    declare("copy_text_to_clipboard", Runs::Task, {{"text", kind::string}}),
    declare("show_notification", Runs::Task, {{"title", kind::string}, {"body", kind::string}}),
    declare("open_editor_window_with_base64", Runs::Task, {{"base64Data", kind::string}}),
    declare("save_screenshot_with_dialog", Runs::Task,
            {{"base64Data", kind::string}, {"format", kind::optional_string}}),
    declare("open_save_dialog", Runs::Task),
    declare("save_screenshot_to_path", Runs::Task, {{"screenshotType", kind::string}, {"savePath", kind::string}}),
    declare("list_monitors", Runs::Task),
    declare("get_home_dir", Runs::Task),
    declare("store_compare_first_screenshot", Runs::Task,
            {{"base64Data", kind::string},
             {"label", kind::string},
             {"width", kind::u32},
             {"height", kind::u32},
             {"mode", kind::optional_string}}),
    declare("get_compare_state", Runs::Main),
    declare("clear_compare_state", Runs::Main),
    declare("save_watermark_locally", Runs::Main, {{"watermarkData", kind::watermark_setting}}),
    declare("cache_watermark_locally", Runs::Task, {{"watermarkData", kind::watermark_setting}}),
    declare("get_watermark_locally", Runs::Main),
    declare("get_all_watermarks_locally", Runs::Main),
    declare("delete_watermark_locally", Runs::Main, {{"watermarkId", kind::optional_string}}),
    declare("fetch_remote_image_data_uri", Runs::Task, {{"url", kind::string}}),
    declare("sync_watermark_at_startup", Runs::Task, {{"userId", kind::string}}),
    // Global hotkeys.
    declare("register_hotkey", Runs::Main, {{"config", kind::hotkey_config}}).receiving("manager"),
    declare("unregister_hotkey", Runs::Main, {{"id", kind::string}}).receiving("manager"),
    declare("update_hotkey", Runs::Main, {{"config", kind::hotkey_config}}).receiving("manager"),
    declare("get_hotkeys", Runs::Main).receiving("manager"),
    declare("test_hotkey", Runs::Main, {{"binding", kind::hotkey_binding}}),
    declare("start_hotkey_listener", Runs::Main).receiving("manager"),
    // Text assistant.
    declare("trigger_text_assistant", Runs::Task),
    declare("expand_to_menu", Runs::Task),
    declare("replace_selected_text", Runs::Task,
            {{"text", kind::string}, {"markdown", kind::optional_string}, {"html", kind::optional_string}}),
    declare("copy_text_assistant_result", Runs::Task,
            {{"text", kind::string}, {"markdown", kind::optional_string}, {"html", kind::optional_string}}),
    declare("hide_text_assistant", Runs::Main),
    declare("drag_text_assistant_menu", Runs::Main),
    // Activity tracker.
    declare("start_activity_tracking", Runs::Main),
    declare("stop_activity_tracking", Runs::Main),
    declare("get_tracking_status", Runs::Main),
    declare("get_user_manually_stopped_logging", Runs::Main),
};

constexpr const Declaration* find_declaration(std::string_view name) {
  for (const Declaration& d : kCommandTable) {
    if (d.name == name) return &d;
  }
  return nullptr;
}

// Whether a body taking Args... can fill `name`: the name is declared and the argument kinds
// match in number and order. Fills with a literal name are checked this way at compile time.
template <class... Args>
constexpr bool fits_declaration(std::string_view name) {
  const Declaration* d = find_declaration(name);
  if (d == nullptr || d->arity != sizeof...(Args)) return false;
  const std::array<std::string_view, sizeof...(Args)> kinds{kind_of<Args>()...};
  for (std::size_t i = 0; i < kinds.size(); ++i) {
    if (d->args[i].kind != kinds[i]) return false;
  }
  return true;
}

// Fills every body this build has into the table: the dispatcher's own and each feature's.
// Start-up calls it once; a fill that clashes with the table throws TableError.
void register_commands(Dispatcher& dispatcher);

// The failure of a command whose feature is not part of this build yet.
std::string not_available(std::string_view command);

}  // namespace vx::lib
