#include "platform/dbus/session_bus.hpp"

namespace vx::platform::dbus {

std::string take_message(GError* error) {
  std::string message = error && error->message ? error->message : "unknown error";
  if (error) g_error_free(error);
  return message;
}

Result<GDBusConnection*> open_session_bus(const std::string& bus_address) {
  GError* error = nullptr;
  std::string address = bus_address;
  if (address.empty()) {
    gchar* found = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!found) return Err{"Failed to find the session bus: " + take_message(error)};
    address = found;
    g_free(found);
  }
  GDBusConnection* connection = g_dbus_connection_new_for_address_sync(
      address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  if (!connection) return Err{"Failed to connect to the session bus: " + take_message(error)};
  g_dbus_connection_set_exit_on_close(connection, FALSE);
  return connection;
}

}  // namespace vx::platform::dbus
