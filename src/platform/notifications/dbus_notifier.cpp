#include "platform/notifications/dbus_notifier.hpp"

#include <gio/gio.h>

#include <mutex>

namespace vx::platform::notifications {

namespace {

std::string take_message(GError* error) {
  std::string message = error ? error->message : "unknown error";
  if (error) g_error_free(error);
  return message;
}

}  // namespace

struct DbusNotifier::Impl {
  DbusNotifierOptions options;
  std::mutex mutex;
  GDBusConnection* connection = nullptr;

  ~Impl() {
    if (connection) {
      g_dbus_connection_close_sync(connection, nullptr, nullptr);
      g_object_unref(connection);
    }
  }

  // A connection of our own rather than the shared session singleton, so that closing it never
  // disturbs other users of the bus. A lost connection is replaced on the next call.
  Result<GDBusConnection*> connect() {
    std::lock_guard lock(mutex);
    if (connection && !g_dbus_connection_is_closed(connection)) return static_cast<GDBusConnection*>(g_object_ref(connection));
    if (connection) {
      g_object_unref(connection);
      connection = nullptr;
    }
    GError* error = nullptr;
    std::string address = options.bus_address;
    if (address.empty()) {
      gchar* found = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
      if (!found) return Err{"Failed to find the session bus: " + take_message(error)};
      address = found;
      g_free(found);
    }
    connection = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    if (!connection) return Err{"Failed to connect to the session bus: " + take_message(error)};
    g_dbus_connection_set_exit_on_close(connection, FALSE);
    return static_cast<GDBusConnection*>(g_object_ref(connection));
  }
};

DbusNotifier::DbusNotifier(DbusNotifierOptions options) : impl_(std::make_unique<Impl>()) {
  impl_->options = std::move(options);
}

DbusNotifier::~DbusNotifier() = default;

Status DbusNotifier::show(std::string title, std::string body) {
  auto connection = impl_->connect();
  if (!connection) return Err{connection.take_error()};
  GVariantBuilder actions;
  g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
  GVariantBuilder hints;
  g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
  const std::string app_name(kAppName);
  const std::string app_icon(kAppIcon);
  GVariant* params = g_variant_new("(susssasa{sv}i)", app_name.c_str(), 0u, app_icon.c_str(), title.c_str(),
                                   body.c_str(), &actions, &hints, impl_->options.expire_timeout_ms);
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(*connection, "org.freedesktop.Notifications",
                                                "/org/freedesktop/Notifications", "org.freedesktop.Notifications",
                                                "Notify", params, G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE,
                                                impl_->options.call_timeout_ms, nullptr, &error);
  g_object_unref(*connection);
  if (!reply) {
    // The remote error name says nothing a user can act on; keep the readable part.
    if (error && g_dbus_error_is_remote_error(error)) g_dbus_error_strip_remote_error(error);
    return Err{take_message(error)};
  }
  g_variant_unref(reply);
  return {};
}

}  // namespace vx::platform::notifications
