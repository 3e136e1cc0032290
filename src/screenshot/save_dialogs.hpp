#pragma once
// Saving a screenshot where the user chooses: the save-as request (default name, filters, title),
// asking the platform dialog on the main thread from a task, and writing the bytes so that a
// failed write never destroys the file it was to replace. `open_save_dialog`,
// `save_screenshot_with_dialog` and the capture commands' "save" action share these.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lib/dispatcher.hpp"
#include "platform/save_dialog/save_dialog.hpp"
#include "screenshot/screenshots.hpp"
#include "shell/app.hpp"
#include "support/result.hpp"

namespace vx::screenshot {

// Callers tell a cancellation from a failure by these texts, so they never change.
inline constexpr std::string_view kNoFileSelected = "No file selected";
inline constexpr std::string_view kSaveCancelled = "Save cancelled by user";
inline constexpr std::string_view kSaveDialogTitle = "Save Screenshot As";

enum class ImageNaming { Png, Jpeg };

// Only "jpg" names a JPEG; every other text ("jpeg", "JPG", "") a PNG.
ImageNaming naming_for_format(std::string_view format);
std::string_view naming_extension(ImageNaming naming);

// "screenshot_2025-03-07_14-05-09.png": `when` in the local time zone, then the extension.
std::string default_screenshot_name(std::chrono::system_clock::time_point when, std::string_view extension);

// "PNG Files" (png), "JPEG Files" (jpg, jpeg), "All Files" (*), the named kind first.
std::vector<platform::save_dialog::FileFilter> screenshot_filters(ImageNaming first);

// Shows the app's save dialog titled "Save Screenshot As" on the main thread and holds the calling
// thread (a task's worker gives up its slot meanwhile) until the user answers. Nothing: cancelled.
// Fails with "Failed to show save dialog: {}" when no dialog could be shown, also when the main
// thread runs no more work, so a caller never waits for a dialog that will not come.
Result<std::optional<std::filesystem::path>> ask_save_path(shell::App& app, std::string default_name,
                                                           std::vector<platform::save_dialog::FileFilter> filters);

// The path as text for replies and logs; bytes that are not UTF-8 become U+FFFD.
std::string path_text(const std::filesystem::path& path);

// The PNG-first request named after `clock`'s wall time, read once. Answers the chosen path, or
// fails with "No file selected" (logged) on a cancel.
Result<std::string> show_save_dialog(shell::App& app, Clock& clock);

// Replaces the file's content with `bytes` as one step: a temporary file in the same folder is
// written, flushed and renamed over it, so a failed write leaves the old file whole. A file that
// exists keeps its permissions; a new one gets the usual ones (0666 less the umask); a link is
// followed to the file it names. Fails with the system's error text.
Status write_file_replacing(const std::filesystem::path& path, std::span<const std::uint8_t> bytes);

// The page-composed image in standard base64, written byte for byte where the user chooses.
// Answers "Screenshot saved to: {}"; fails with "Save cancelled by user", "Failed to decode
// base64: {}" (also for empty data: there is no image to save) or "Failed to write file: {}". A
// save shows "Screenshot Saved" without waiting for it.
Result<std::string> save_screenshot_with_dialog(shell::App& app, Screenshots& s, std::string_view base64_data,
                                                std::optional<std::string> format);

void register_save_dialog_commands(lib::Dispatcher& d);

}  // namespace vx::screenshot
