/*
 * Asks the user for a path and, for the saving command, decodes the page's image and writes it
 * there. The dialog runs on the main thread while the caller waits on a future, so these functions
 * belong on a task, where both commands run them. Three outcomes stay apart on the way back: an
 * error, an empty optional for a cancel, and a path. The bytes are written only after a path was
 * chosen and the whole image has decoded.
 */
#include "screenshot/save_dialogs.hpp"

#include <sys/stat.h>

#include <ctime>
#include <exception>
#include <fstream>
#include <future>
#include <memory>
#include <system_error>

#include "screenshot/desktop_notifications.hpp"
#include "support/base64.hpp"
#include "support/files.hpp"
#include "support/log.hpp"
#include "support/runtime.hpp"
#include "support/text.hpp"
#include "support/unicode.hpp"

namespace vx::screenshot {

namespace {

namespace fs = std::filesystem;
using platform::save_dialog::FileFilter;
using platform::save_dialog::SaveDialog;
using Answer = Result<std::optional<fs::path>>;

// The process umask without changing it (umask(2) can only be read by setting it, which races
// with other threads creating files).
mode_t current_umask() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    // For a line such as "Umask:", a tab and "0022", substr(6) drops the key, stoul skips the tab,
    // and base 8 turns the digits into 022.
    if (line.rfind("Umask:", 0) == 0) {
      try {
        return static_cast<mode_t>(std::stoul(line.substr(6), nullptr, 8));
      } catch (const std::exception&) {
        break;
      }
    }
  }
  // Reached when the status file cannot be read or its line is absent or malformed. A new file
  // then gets 0666 & ~022 = 0644.
  return 022;
}

}  // namespace

ImageNaming naming_for_format(std::string_view format) {
  return format == "jpg" ? ImageNaming::Jpeg : ImageNaming::Png;
}

std::string_view naming_extension(ImageNaming naming) { return naming == ImageNaming::Jpeg ? "jpg" : "png"; }

std::string default_screenshot_name(std::chrono::system_clock::time_point when, std::string_view extension) {
  const std::time_t t = std::chrono::system_clock::to_time_t(when);
  std::tm local{};
  // localtime_r fills the caller's struct instead of a shared buffer, so tasks on several threads
  // can build names at once.
  localtime_r(&t, &local);
  char stamp[64];
  // `n` excludes the terminator; a four-digit year gives 19 characters, well within the buffer.
  // Fractions of a second are dropped, so two names made within the same second are equal.
  const std::size_t n = std::strftime(stamp, sizeof stamp, "%Y-%m-%d_%H-%M-%S", &local);
  return vx::fmt("screenshot_{}.{}", std::string_view(stamp, n), extension);
}

std::vector<FileFilter> screenshot_filters(ImageNaming first) {
  FileFilter png{"PNG Files", {"png"}};
  FileFilter jpeg{"JPEG Files", {"jpg", "jpeg"}};
  FileFilter all{"All Files", {"*"}};
  if (first == ImageNaming::Jpeg) return {std::move(jpeg), std::move(png), std::move(all)};
  return {std::move(png), std::move(jpeg), std::move(all)};
}

Answer ask_save_path(shell::App& app, std::string default_name, std::vector<FileFilter> filters) {
  auto fail = [](std::string_view why) -> Answer { return Err{vx::fmt("Failed to show save dialog: {}", why)}; };
  std::shared_ptr<SaveDialog> dialog = app.state<SaveDialog>();
  if (!dialog) return fail("no save dialog on this desktop");

  // Only the posted work holds the promise: work dropped unrun (the loop has ended) breaks it,
  // which ends the wait below instead of leaving it for good.
  auto promise = std::make_shared<std::promise<Answer>>();
  // The future has to be taken before the promise moves into the posted work, after which this
  // function no longer holds the promise.
  std::future<Answer> answer = promise->get_future();
  app.run_on_main([dialog, promise = std::move(promise), name = std::move(default_name),
                   filters = std::move(filters)]() mutable {
    try {
      promise->set_value(dialog->ask(std::move(name), std::move(filters), std::string(kSaveDialogTitle)));
    } catch (...) {
      // An exception must not escape into the main loop. Stored here, it is rethrown by
      // answer.get() on the waiting thread.
      promise->set_exception(std::current_exception());
    }
  });
  vx::block_in_place([&] { answer.wait(); });
  try {
    Answer result = answer.get();
    // The dialog's own error gets the common prefix. An empty optional is a success at this level
    // and passes through as a cancel.
    if (!result) return fail(result.error());
    return result;
  } catch (const std::future_error&) {
    // A promise dropped without an answer arrives as future_error. That type derives from
    // std::exception, so its handler has to come first to keep this case apart.
    return fail(MainThread::kNoMoreWork);
  } catch (const std::exception& e) {
    return fail(e.what());
  }
}

std::string path_text(const fs::path& path) {
  const std::string& bytes = path.native();
  if (unicode::is_valid_utf8(bytes)) return bytes;
  std::string text;
  std::string_view rest = bytes;
  while (!rest.empty()) {
    // Valid sequences are copied whole, while a bad byte is replaced and skipped alone, so
    // decoding picks up again at the next byte. The bytes "a", 0xFF, "b" become "a", U+FFFD, "b",
    // and two bad bytes in a row give two marks.
    if (auto decoded = unicode::decode_utf8(rest)) {
      text.append(rest.substr(0, decoded->length));
      rest.remove_prefix(decoded->length);
    } else {
      text += "\xEF\xBF\xBD";
      rest.remove_prefix(1);
    }
  }
  return text;
}

Result<std::string> show_save_dialog(shell::App& app, Clock& clock) {
  const std::string name = default_screenshot_name(clock.wall(), naming_extension(ImageNaming::Png));
  auto chosen = ask_save_path(app, name, screenshot_filters(ImageNaming::Png));
  // Two layers are checked in turn: the outer result says whether the dialog worked, the inner
  // optional whether a path was chosen.
  if (!chosen) {
    log::warn(kLogTarget, "⚠️ {}", chosen.error());
    return Err{chosen.take_error()};
  }
  if (!*chosen) {
    log::info(kLogTarget, "No file selected");
    return Err{std::string(kNoFileSelected)};
  }
  return path_text(**chosen);
}

Status write_file_replacing(const fs::path& path, std::span<const std::uint8_t> bytes) {
  std::error_code ec;
  fs::path target = path;
  // Renaming over a link would replace the link itself, not the file the user chose.
  if (fs::is_symlink(path, ec)) {
    target = fs::weakly_canonical(path, ec);
    // A link that cannot be resolved leaves the chosen path itself as the target.
    if (ec) target = path;
  }
  struct stat st {};
  // The mode is read from the resolved target, so an existing 0600 file stays 0600. Anything that
  // is not a regular file is treated like a new one: with a umask of 022 the mode is 0644.
  const mode_t mode = ::stat(target.c_str(), &st) == 0 && S_ISREG(st.st_mode) ? (st.st_mode & 07777)
                                                                               : (0666 & ~current_umask());
  return files::write_atomic(
      target, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), mode);
}

Result<std::string> save_screenshot_with_dialog(shell::App& app, Screenshots& s, std::string_view base64_data,
                                                std::optional<std::string> format) {
  const std::string fmt_text = format.value_or("png");
  log::info(kLogTarget, "save_screenshot_with_dialog called (base64 length: {}, format: {})", base64_data.size(),
            fmt_text);
  // The format steers only the suggested name and the order of the filters. The image is not
  // converted, and the chosen path is used as it comes back, whatever its extension.
  const ImageNaming naming = naming_for_format(fmt_text);
  const std::string name = default_screenshot_name(s.services.clock->wall(), naming_extension(naming));

  auto chosen = ask_save_path(app, name, screenshot_filters(naming));
  if (!chosen) {
    log::warn(kLogTarget, "⚠️ {}", chosen.error());
    return Err{chosen.take_error()};
  }
  if (!*chosen) {
    log::info(kLogTarget, "User cancelled save dialog");
    return Err{std::string(kSaveCancelled)};
  }
  const fs::path& path = **chosen;
  // The text is for logs and the reply only. Where it holds replacement characters it no longer
  // names the file, so the write below uses `path`.
  const std::string text = path_text(path);
  log::info(kLogTarget, "User selected save path: {}", text);

  // Empty data decodes to nothing: a 0-byte "image" replacing the user's file helps no one.
  if (base64_data.empty()) return Err{std::string("Failed to decode base64: Invalid input length: 0")};
  // Decoding finishes before the file is touched, so malformed data leaves an existing file as it
  // was.
  auto bytes = base64::decode(base64_data);
  if (!bytes) return Err{vx::fmt("Failed to decode base64: {}", bytes.error())};
  if (auto written = write_file_replacing(path, *bytes); !written) {
    return Err{vx::fmt("Failed to write file: {}", written.error())};
  }
  log::info(kLogTarget, "✅ Screenshot saved to: {}", text);
  // Reached only after a successful write, so neither a cancel nor a failure announces a save.
  start_notify_screenshot_saved(app);
  return vx::fmt("Screenshot saved to: {}", text);
}

void register_save_dialog_commands(lib::Dispatcher& d) {
  using shell::App;
  using lib::CommandResult;
  using OptText = std::optional<std::string>;
  // A cancel travels as an error too, so the page receives its fixed text unchanged and can
  // compare it.
  auto answer = [](Result<std::string> r) -> CommandResult {
    if (!r) return Err{r.take_error()};
    return json::Value(std::move(r).value());
  };
  d.add<>("open_save_dialog", lib::Runs::Task, {}, [answer](App& app) -> CommandResult {
    auto s = screenshots(app);
    // Choosing a path needs only a clock, so this command falls back to the system clock when no
    // screenshots are managed. `s` outlives the call and with it the clock reference.
    return answer(show_save_dialog(app, s ? *s->services.clock : system_clock()));
  });
  d.add<std::string, OptText>(
      "save_screenshot_with_dialog", lib::Runs::Task, {"base64Data", "format"},
      [answer](App& app, std::string data, OptText format) -> CommandResult {
        auto s = screenshots(app);
        if (!s) return Err{std::string("Screenshots are not available")};
        // `data` belongs to this handler and outlives the call, which sees it only as a view.
        return answer(save_screenshot_with_dialog(app, *s, data, std::move(format)));
      });
}

}  // namespace vx::screenshot
