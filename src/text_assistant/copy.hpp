#pragma once
// Putting an assistant result on the clipboard: HTML with the text as its plain alternative when
// there is HTML worth keeping, else the text alone.
#include <optional>
#include <string>

#include "lib/dispatcher.hpp"
#include "platform/clipboard/clipboard.hpp"
#include "shell/app.hpp"
#include "text_assistant/state.hpp"

namespace vx::text_assistant {

// Blocking. A failed HTML write falls back to the text; a failed text write is dropped.
void put_result_on_clipboard(platform::clipboard::Clipboard* clipboard, std::string text,
                             std::optional<std::string> html);

// The copy command: hides both windows, then writes on the blocking pool and waits for it.
// "Copy task failed: {}" when the write did not run to its end.
lib::CommandResult copy_result(shell::App& app, const std::shared_ptr<TextAssistant>& ta, std::string text,
                               std::optional<std::string> html);

}  // namespace vx::text_assistant
