#include "text_assistant/trigger.hpp"

namespace vx::text_assistant {

// The assistant's selection capture and menu are not part of this build yet: nothing to open.
void trigger_from_hotkey(shell::App&) {}

}  // namespace vx::text_assistant
