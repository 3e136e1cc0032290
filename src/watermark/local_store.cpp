#include "watermark/local_store.hpp"

#include "support/files.hpp"
#include "support/json.hpp"

namespace vx::watermark {

std::optional<std::filesystem::path> watermark_file_path(const shell::App& app) {
  auto dir = app.app_data_dir();
  if (!dir) return std::nullopt;
  return *dir / "watermark.json";
}

namespace {

// The pictures are nearly all of a file's bytes: they are moved out of the parsed value and put
// into the records after the record reader has judged them, so no picture is copied. In their
// place the reader sees an empty string, which it judges the same way.
std::vector<std::string> take_pictures(json::Value& list) {
  std::vector<std::string> pictures;
  json::Array* items = list.as_array();
  if (items == nullptr) return pictures;
  pictures.resize(items->size());
  for (std::size_t i = 0; i < items->size(); ++i) {
    json::Object* members = (*items)[i].as_object();
    if (members == nullptr) continue;
    for (json::Member& m : *members) {
      if (m.key != "image_data" || !m.value.is_string()) continue;
      pictures[i] = std::move(*const_cast<std::string*>(m.value.as_string()));
      m.value = json::Value(std::string());
      break;  // a second one makes the record invalid anyway
    }
  }
  return pictures;
}

std::vector<WatermarkSetting> parse_list(std::string_view text) {
  // The strict parser refuses a byte-order mark, invalid UTF-8 and anything but white space
  // after the value.
  auto value = json::parse(text);
  if (!value) return {};
  // Text read from the file: a key given twice makes its record invalid.
  if (value->is_array()) {
    std::vector<std::string> pictures = take_pictures(*value);
    auto list = json::read<std::vector<WatermarkSetting>>(*value, json::Keys::unique);
    if (!list) return {};
    for (std::size_t i = 0; i < list->size(); ++i) {
      if ((*list)[i].image_data) (*list)[i].image_data = std::move(pictures[i]);
    }
    return std::move(*list);
  }
  if (value->is_object()) {
    auto one = json::read<WatermarkSetting>(*value, json::Keys::unique);
    if (one) return {std::move(*one)};
  }
  return {};
}

}  // namespace

std::vector<WatermarkSetting> load_local_watermarks(const std::filesystem::path& path) {
  auto file = files::map_stored(path, {kWatermarkFileMaxBytes});
  if (!file || !*file) return {};
  return parse_list((*file)->view());
}

Result<std::vector<WatermarkSetting>> load_for_change(const std::filesystem::path& path) {
  auto file = files::map_stored(path, {kWatermarkFileMaxBytes});
  if (!file) return Err{file.take_error()};
  if (!*file) return std::vector<WatermarkSetting>{};
  return parse_list((*file)->view());
}

namespace {

// The file's content record by record: no copy of the whole list is made.
Status write_list(const std::vector<WatermarkSetting>& list, const files::PieceWriter& write) {
  if (Status st = write("["); !st) return st;
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i > 0) {
      if (Status st = write(","); !st) return st;
    }
    if (Status st = write(json::write_compact(json::to_value(list[i]))); !st) return st;
  }
  return write("]");
}

}  // namespace

std::string watermark_file_text(const std::vector<WatermarkSetting>& list) {
  std::string out;
  static_cast<void>(write_list(list, [&out](std::string_view piece) {
    out += piece;
    return Status{};
  }));
  return out;
}

Status save_local_watermarks(const std::filesystem::path& path, const std::vector<WatermarkSetting>& list) {
  if (path.has_parent_path()) {
    if (Status made = files::create_private_dirs(path.parent_path()); !made) return made;
  }
  return files::write_atomic_pieces(path, [&list](const files::PieceWriter& write) { return write_list(list, write); }, 0600);
}

std::unique_lock<std::mutex> lock_watermark_file() {
  static std::mutex file_mutex;
  return std::unique_lock<std::mutex>(file_mutex);
}

std::string quoted_path(const std::filesystem::path& path) {
  std::string out = "\"";
  for (char c : path.string()) {
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  return out + "\"";
}

}  // namespace vx::watermark
