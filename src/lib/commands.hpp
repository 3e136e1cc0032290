#pragma once
#include <string>
#include <string_view>

#include "lib/dispatcher.hpp"

namespace vx::lib {

// Declares every command the pages can call, with its thread and arguments. Features register
// their bodies over these declarations as they are wired in.
void register_commands(Dispatcher& dispatcher);

// The failure of a command whose feature is not part of this build yet.
std::string not_available(std::string_view command);

}  // namespace vx::lib
