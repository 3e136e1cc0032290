#pragma once
// The text assistant started by its hotkey.
#include "shell/app.hpp"

namespace vx::text_assistant {

// Captures the selection and opens the assistant menu beside the cursor. Never fails.
void trigger_from_hotkey(shell::App& app);

}  // namespace vx::text_assistant
