#pragma once
// The first capture of a compare pair, kept until the pair is finished or cleared.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "shell/app.hpp"
#include "support/json.hpp"

namespace vx::screenshot {

struct CompareState {
  std::string first_blob_base64;
  std::string first_label;
  std::string mode;
  uint32_t first_width = 0;
  uint32_t first_height = 0;
};

// "upload" and "excel" are kept; anything else, or nothing, is "copy".
std::string normalize_compare_mode(std::optional<std::string_view> mode);

void store_compare_state(CompareState state);
std::optional<CompareState> compare_state();
// Whether a first capture waits for its pair, without copying it.
bool compare_pending();
// Empties the state and destroys the compare widgets while holding it, so no new pair can start
// between the two.
void clear_compare_state(shell::App& app);

// The reply of get_compare_state: {pending, first_blob_base64, first_label, first_width,
// first_height, mode}, the five last null when nothing is pending.
json::Value compare_state_reply();

}  // namespace vx::screenshot
