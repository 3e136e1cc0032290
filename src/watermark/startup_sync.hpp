#pragma once
// The start-up sync: the signed-in user's enabled watermarks, fetched from the service with their
// pictures, replace watermark.json; a list with none enabled removes it.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/app.hpp"
#include "support/result.hpp"
#include "watermark/record.hpp"
#include "watermark/services.hpp"

namespace vx::watermark {

// The service's reply to the list request.
struct WatermarkResponse {
  bool success = false;
  std::optional<std::vector<WatermarkSetting>> watermarks;  // none: no list
};

// One object with `success` (required) and `watermarks`, each at most once, other keys skipped;
// or an array of exactly those two values. One unreadable record fails the whole reply.
Result<WatermarkResponse> parse_watermark_response(std::string_view body);

// Runs the sync for `user_id` (which is only logged). Answers nothing after a 401 or another
// refused status (both logged, the latter reported) and after a run that stored nothing; an
// error for no data folder, no reply, an unreadable reply or a failed write.
Status sync_watermark_at_startup(shell::App& app, const WatermarkServices& services, const std::string& user_id);

}  // namespace vx::watermark

template <>
struct vx::json::Record<vx::watermark::WatermarkResponse> {
  using T = vx::watermark::WatermarkResponse;
  static constexpr const char* name = "WatermarkResponse";
  static constexpr auto fields =
      std::make_tuple(field("success", &T::success), field_or_default("watermarks", &T::watermarks));
};
