#pragma once
// One watermark as the service, the editor page and watermark.json hold it.
#include <cstddef>
#include <optional>
#include <string>

#include "support/json.hpp"

namespace vx::watermark {

// watermark.json carries the pictures as data URIs.
inline constexpr std::size_t kWatermarkFileMaxBytes = 64 * 1024 * 1024;

struct WatermarkSetting {
  std::string id;
  std::string user_id;
  std::string name;
  std::string position;
  double size = 0;
  double opacity = 0;
  bool enabled = false;
  std::string image_url;                  // may be absent: reads as ""
  std::optional<std::string> image_data;  // a data URI; absent until the picture is known
  bool operator==(const WatermarkSetting&) const = default;
};

}  // namespace vx::watermark

template <>
struct vx::json::Record<vx::watermark::WatermarkSetting> {
  using T = vx::watermark::WatermarkSetting;
  static constexpr const char* name = "WatermarkSetting";
  static constexpr auto fields = std::make_tuple(
      field("id", &T::id), field("user_id", &T::user_id), field("name", &T::name),
      field("position", &T::position), field("size", &T::size), field("opacity", &T::opacity),
      field("enabled", &T::enabled), field_or_default("image_url", &T::image_url),
      field_or_default("image_data", &T::image_data));
};
