#pragma once
// The page commands that change and list the hotkeys, over the managed hotkey manager.
#include "lib/dispatcher.hpp"

namespace vx::hotkey {

void register_hotkey_commands(lib::Dispatcher& d);

}  // namespace vx::hotkey
