#pragma once
// The text assistant's page commands.
#include "lib/dispatcher.hpp"

namespace vx::text_assistant {

void register_text_assistant_commands(lib::Dispatcher& d);

}  // namespace vx::text_assistant
