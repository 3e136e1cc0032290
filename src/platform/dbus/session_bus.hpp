#pragma once
// What the D-Bus layers share: a private connection to the session bus and GError texts.
#include <gio/gio.h>

#include <string>

#include "support/result.hpp"

namespace vx::platform::dbus {

// The error's message ("unknown error" without one); frees the error.
std::string take_message(GError* error);

// A connection of its own to the bus at `address` (the session bus when empty), so closing it
// never disturbs other users of the bus. The caller owns the reference.
Result<GDBusConnection*> open_session_bus(const std::string& address);

}  // namespace vx::platform::dbus
