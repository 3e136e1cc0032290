/*
 * Writes a result to the clipboard, as HTML with a plain alternative or as text alone. The copy
 * command wraps that write in a job that takes the shared clipboard mutex, and turns an exception
 * into a command error.
 */
#include "text_assistant/copy.hpp"

#include <exception>
#include <mutex>

#include "support/text.hpp"
#include "support/unicode.hpp"

namespace vx::text_assistant {

void put_result_on_clipboard(platform::clipboard::Clipboard* clipboard, std::string text,
                             std::optional<std::string> html) {
  if (!clipboard) return;
  if (html && !unicode::is_blank(*html)) {
    // The text is copied here, not moved, because the fallback below still needs it if the HTML
    // write fails.
    if (clipboard->set_html(std::move(*html), text)) return;
  }
  (void)clipboard->set_text(std::move(text));
}

lib::CommandResult copy_result(shell::App& app, const std::shared_ptr<TextAssistant>& ta, std::string text,
                               std::optional<std::string> html) {
  hide_windows(app, *ta);
  // The job owns the strings and a share of the assistant, and locks inside itself, so both ways
  // of running it are serialised.
  auto write = [ta, text = std::move(text), html = std::move(html)]() mutable {
    std::lock_guard one_at_a_time(ta->clipboard_work);
    put_result_on_clipboard(ta->services.clipboard.get(), std::move(text), std::move(html));
  };
  try {
    if (Runtime* runtime = ta->services.runtime) {
      runtime->block_on(runtime->spawn_blocking_task(std::move(write)));
    } else {
      // With no runtime the write runs on the calling thread.
      write();
    }
  } catch (const std::exception& e) {
    return Err{vx::fmt("Copy task failed: {}", e.what())};
  } catch (...) {
    return Err{vx::fmt("Copy task failed: {}", "unknown exception")};
  }
  return json::Value();
}

}  // namespace vx::text_assistant
