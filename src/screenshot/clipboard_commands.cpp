/*
 * Answers the page's requests to copy an image, copy a text and show a desktop notification. An
 * image is decoded first and its pixels handed to a background job without waiting, so decoding
 * errors reach the caller but write errors do not. A text copy waits for its job and reports its
 * outcome, and a notification passes on its own error.
 */
#include "screenshot/clipboard_commands.hpp"

#include <exception>

#include "screenshot/clipboard_copy.hpp"
#include "screenshot/desktop_notifications.hpp"
#include "support/base64.hpp"
#include "support/image.hpp"
#include "support/text.hpp"

namespace vx::screenshot {

using lib::CommandResult;

CommandResult copy_image_to_clipboard(shell::App& app, std::string image_base64) {
  image::Rgba rgba;
  {
    auto bytes = base64::decode(image_base64);
    // Assigning a new string lets the encoded text's memory go before the PNG is unpacked; clear()
    // would usually keep the buffer.
    image_base64 = std::string();
    if (!bytes) return Err{vx::fmt("Failed to decode base64: {}", bytes.error())};
    auto decoded = image::decode_png(*bytes, kPageImageMemoryLimit);
    if (!decoded) return Err{vx::fmt("Failed to decode PNG image: {}", decoded.error())};
    rgba = std::move(*decoded);
  }
  // The pixels move into the job; the command does not learn how the write went.
  copy_image_in_background(app, CopyMember::PageImage, std::move(rgba));
  return json::Value("Screenshot copied to clipboard.");
}

CommandResult copy_text_to_clipboard(shell::App& app, std::string text) {
  auto job = copy_text_in_background(app, std::move(text));
  Result<std::string> result = Err{std::string()};
  try {
    // Blocks until the job ends and rethrows what it threw, which the handlers below turn into
    // error text.
    result = job.get();
  } catch (const std::exception& e) {
    return Err{vx::fmt("Clipboard task failed: {}", e.what())};
  } catch (...) {
    return Err{vx::fmt("Clipboard task failed: {}", "unknown exception")};
  }
  if (!result) return Err{result.take_error()};
  return json::Value(std::move(*result));
}

CommandResult show_notification(shell::App& app, std::string title, std::string body) {
  Status shown = show_desktop_notification(app, std::move(title), std::move(body));
  if (!shown) return Err{shown.take_error()};
  return json::Value();
}

void register_clipboard_commands(lib::Dispatcher& d) {
  using lib::Runs;
  d.add<std::string>("copy_image_to_clipboard", Runs::Task, {"imageBase64"}, copy_image_to_clipboard);
  d.add<std::string>("copy_text_to_clipboard", Runs::Task, {"text"}, copy_text_to_clipboard);
  // Title and body are both strings, so swapped names would still compile.
  d.add<std::string, std::string>("show_notification", Runs::Task, {"title", "body"}, show_notification);
}

}  // namespace vx::screenshot
