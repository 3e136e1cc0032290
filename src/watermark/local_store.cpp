#include "watermark/local_store.hpp"

#include "support/files.hpp"
#include "support/json.hpp"

namespace vx::watermark {

std::optional<std::filesystem::path> watermark_file_path(const shell::App& app) {
  auto dir = app.app_data_dir();
  if (!dir) return std::nullopt;
  return *dir / "watermark.json";
}

std::vector<WatermarkSetting> load_local_watermarks(const std::filesystem::path& path) {
  auto text = files::read_stored_text(path, {kWatermarkFileMaxBytes});
  if (!text || !*text) return {};
  // The strict parser refuses a byte-order mark and anything but white space after the value.
  auto value = json::parse(**text);
  if (!value) return {};
  // Text read from the file: a key given twice makes its record invalid.
  if (value->is_array()) {
    auto list = json::read<std::vector<WatermarkSetting>>(*value, json::Keys::unique);
    return list ? std::move(*list) : std::vector<WatermarkSetting>{};
  }
  if (value->is_object()) {
    auto one = json::read<WatermarkSetting>(*value, json::Keys::unique);
    if (one) return {std::move(*one)};
  }
  return {};
}

}  // namespace vx::watermark
