#include "screenshot/compare_state.hpp"

#include <mutex>

#include "screenshot/overlay_windows.hpp"

namespace vx::screenshot {

namespace {

std::mutex& compare_mutex() {
  static std::mutex m;
  return m;
}

std::optional<CompareState>& stored() {
  static std::optional<CompareState> state;
  return state;
}

}  // namespace

std::string normalize_compare_mode(std::optional<std::string_view> mode) {
  if (mode && (*mode == "upload" || *mode == "excel")) return std::string(*mode);
  return "copy";
}

void store_compare_state(CompareState state) {
  std::lock_guard lock(compare_mutex());
  stored() = std::move(state);
}

std::optional<CompareState> compare_state() {
  std::lock_guard lock(compare_mutex());
  return stored();
}

bool compare_pending() {
  std::lock_guard lock(compare_mutex());
  return stored().has_value();
}

void clear_compare_state(shell::App& app) {
  std::lock_guard lock(compare_mutex());
  stored().reset();
  destroy_compare_widgets(app);
}

json::Value compare_state_reply() {
  const std::optional<CompareState> state = compare_state();
  if (!state) {
    return json::Value::object({{"pending", false},
                                {"first_blob_base64", nullptr},
                                {"first_label", nullptr},
                                {"first_width", nullptr},
                                {"first_height", nullptr},
                                {"mode", nullptr}});
  }
  return json::Value::object({{"pending", true},
                              {"first_blob_base64", state->first_blob_base64},
                              {"first_label", state->first_label},
                              {"first_width", state->first_width},
                              {"first_height", state->first_height},
                              {"mode", normalize_compare_mode(state->mode)}});
}

}  // namespace vx::screenshot
