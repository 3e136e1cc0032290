/*
 * Answers the page's watermark commands, mostly by loading the list from watermark.json, changing
 * it in memory and writing the whole list back. The changing commands hold lock_watermark_file
 * from load to save, while the two readers take no lock, since a save replaces the file
 * atomically. Failures travel back as error texts, and success with nothing to report as JSON
 * null. The three commands that may wait for the network get their services from services_for and
 * are registered to run as tasks.
 */
#include "watermark/commands.hpp"

#include <algorithm>

#include "support/files.hpp"
#include "support/json.hpp"
#include "support/log.hpp"
#include "watermark/local_store.hpp"
#include "watermark/remote_images.hpp"
#include "watermark/services.hpp"
#include "watermark/startup_sync.hpp"

namespace vx::watermark {

using lib::CommandResult;

namespace {

CommandResult no_data_dir() { return Err{std::string(files::kNoAppDataDir)}; }

// For commands that have no result of their own: a failed Status becomes the error text, a good
// one JSON null.
CommandResult null_or(Status status) {
  if (!status) return Err{status.take_error()};
  return json::Value();
}

}  // namespace

// Inserts or replaces by id. A known id keeps its place and a new one goes to the end, which
// matters because marks are drawn in list order: saving B again in [A, B, C] leaves it between A
// and C.
CommandResult save_watermark_locally(shell::App& app, WatermarkSetting setting) {
  const auto path = watermark_file_path(app);
  if (!path) return no_data_dir();
  {
    auto lock = lock_watermark_file();
    auto list = load_for_change(*path);
    // A read failure has to leave here, since the save below would write a list holding just this
    // record.
    if (!list) return Err{list.take_error()};
    auto same = std::find_if(list->begin(), list->end(), [&](const WatermarkSetting& w) { return w.id == setting.id; });
    if (same != list->end()) {
      *same = setting;
    } else {
      list->push_back(setting);
    }
    if (Status saved = save_local_watermarks(*path, *list); !saved) return Err{saved.take_error()};
  }
  log::info(kLogTarget, "✅ Watermark '{}' saved locally to: {}", setting.name, quoted_path(*path));
  return json::Value();
}

CommandResult get_watermark_locally(shell::App& app) {
  const auto path = watermark_file_path(app);
  if (!path) return no_data_dir();
  for (const WatermarkSetting& w : load_local_watermarks(*path)) {
    // The first match in file order wins; a missing file gives an empty list and so the null
    // below.
    if (w.enabled && w.image_data) return json::to_value(w);
  }
  return json::Value();
}

CommandResult get_all_watermarks_locally(shell::App& app) {
  const auto path = watermark_file_path(app);
  if (!path) return no_data_dir();
  return json::to_value(load_local_watermarks(*path));
}

// Without an id the whole file goes; with one, the records carrying it are erased and the rest is
// written back, so removing the last record leaves a file with "[]". Deleting what is not there
// succeeds with null.
CommandResult delete_watermark_locally(shell::App& app, std::optional<std::string> id) {
  const auto path = watermark_file_path(app);
  if (!path) return no_data_dir();
  if (!id) {
    {
      // The existence test and the removal share one lock, so a save by another command cannot
      // fall between them.
      auto lock = lock_watermark_file();
      if (!files::exists(*path)) return json::Value();
      auto removed = files::remove_file(*path);
      if (!removed) return Err{removed.take_error()};
    }
    log::info(kLogTarget, "🗑️ Watermark file deleted: {}", quoted_path(*path));
    return json::Value();
  }
  {
    auto lock = lock_watermark_file();
    auto list = load_for_change(*path);
    if (!list) return Err{list.take_error()};
    const auto removed = std::erase_if(*list, [&](const WatermarkSetting& w) { return w.id == *id; });
    // Nothing matched: the file is left as it is, also when it did not parse.
    if (removed == 0) return json::Value();
    if (Status saved = save_local_watermarks(*path, *list); !saved) return Err{saved.take_error()};
  }
  log::info(kLogTarget, "🗑️ Watermark '{}' removed from local file", *id);
  return json::Value();
}

void register_watermark_commands(lib::Dispatcher& d) {
  using lib::Runs;
  using Str = std::string;
  d.add<WatermarkSetting>("save_watermark_locally", Runs::Main, {"watermarkData"}, save_watermark_locally);
  d.add<>("get_watermark_locally", Runs::Main, {}, get_watermark_locally);
  d.add<>("get_all_watermarks_locally", Runs::Main, {}, get_all_watermarks_locally);
  d.add<std::optional<Str>>("delete_watermark_locally", Runs::Main, {"watermarkId"}, delete_watermark_locally);
  d.add<WatermarkSetting>("cache_watermark_locally", Runs::Task, {"watermarkData"},
                          [](shell::App& app, WatermarkSetting record) -> CommandResult {
                            return null_or(cache_watermark_locally(app, services_for(app), std::move(record)));
                          });
  d.add<Str>("fetch_remote_image_data_uri", Runs::Task, {"url"}, [](shell::App& app, Str url) -> CommandResult {
    auto uri = fetch_remote_image_data_uri(services_for(app), url);
    if (!uri) return Err{uri.take_error()};
    return json::Value(std::move(*uri));
  });
  d.add<Str>("sync_watermark_at_startup", Runs::Task, {"userId"}, [](shell::App& app, Str user_id) -> CommandResult {
    return null_or(sync_watermark_at_startup(app, services_for(app), user_id));
  });
}

}  // namespace vx::watermark
