#include "platform/notifications/dbus_notifier.hpp"

#include <gio/gio.h>

#include <mutex>
#include <optional>
#include <string_view>

#include "platform/dbus/session_bus.hpp"

namespace vx::platform::notifications {

using dbus::take_message;

struct DbusNotifier::Impl {
  DbusNotifierOptions options;
  std::mutex mutex;
  GDBusConnection* connection = nullptr;
  // Whether the server behind `connection` reads the body as markup; asked once per connection.
  std::optional<bool> body_markup;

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
    body_markup.reset();
    auto opened = dbus::open_session_bus(options.bus_address);
    if (!opened) return Err{opened.take_error()};
    connection = *opened;
    return static_cast<GDBusConnection*>(g_object_ref(connection));
  }
};

namespace {

// A server that cannot say what it supports is taken to show the body as plain text.
bool reads_body_markup(GDBusConnection* connection, int timeout_ms) {
  GVariant* reply = g_dbus_connection_call_sync(connection, "org.freedesktop.Notifications",
                                                "/org/freedesktop/Notifications", "org.freedesktop.Notifications",
                                                "GetCapabilities", nullptr, G_VARIANT_TYPE("(as)"),
                                                G_DBUS_CALL_FLAGS_NONE, timeout_ms, nullptr, nullptr);
  if (!reply) return false;
  bool markup = false;
  GVariantIter* capabilities = nullptr;
  const gchar* capability = nullptr;
  g_variant_get(reply, "(as)", &capabilities);
  while (g_variant_iter_loop(capabilities, "&s", &capability)) markup = markup || std::string_view(capability) == "body-markup";
  g_variant_iter_free(capabilities);
  g_variant_unref(reply);
  return markup;
}

}  // namespace

std::string escape_body_markup(std::string_view body) {
  std::string out;
  out.reserve(body.size());
  for (char c : body) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out += c;
    }
  }
  return out;
}

DbusNotifier::DbusNotifier(DbusNotifierOptions options) : impl_(std::make_unique<Impl>()) {
  impl_->options = std::move(options);
}

DbusNotifier::~DbusNotifier() = default;

Status DbusNotifier::show(std::string title, std::string body) {
  auto connection = impl_->connect();
  if (!connection) return Err{connection.take_error()};
  std::optional<bool> markup;
  {
    std::lock_guard lock(impl_->mutex);
    if (impl_->connection == *connection) markup = impl_->body_markup;
  }
  if (!markup) {
    markup = reads_body_markup(*connection, impl_->options.call_timeout_ms);
    std::lock_guard lock(impl_->mutex);
    if (impl_->connection == *connection) impl_->body_markup = markup;
  }
  // Such a server would read "a < b" as a broken tag: the texts are the user's, never markup.
  if (*markup) body = escape_body_markup(body);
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
