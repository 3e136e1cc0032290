#pragma once
// The page commands that reach the clipboard and the desktop notifications. They keep no state
// and log nothing of their own.
#include <cstddef>
#include <string>

#include "lib/dispatcher.hpp"
#include "shell/app.hpp"

namespace vx::screenshot {

// A page's PNG may decode to at most this many bytes of pixels.
inline constexpr std::size_t kPageImageMemoryLimit = std::size_t{512} * 1024 * 1024;

// Decodes the page's Base64 PNG and answers as soon as its pixels are handed to a background copy.
lib::CommandResult copy_image_to_clipboard(shell::App& app, std::string image_base64);
// Waits for the text copy and answers its outcome.
lib::CommandResult copy_text_to_clipboard(shell::App& app, std::string text);
lib::CommandResult show_notification(shell::App& app, std::string title, std::string body);

void register_clipboard_commands(lib::Dispatcher& d);

}  // namespace vx::screenshot
