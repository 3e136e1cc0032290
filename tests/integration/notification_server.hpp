/*
 * Serves the notification interface on a test's bus and keeps what arrives, so a test can compare
 * it with what was sent. Calls run on the thread whose loop the object was built on, while the
 * test sets answers and reads results from its own thread; one mutex guards the refusal, the
 * capabilities and the record. A test checks readiness first, sets capabilities or a refusal
 * before the call they should affect, then reads the record.
 */
#pragma once
// A notification server for tests that show notifications over a bus of their own.
#include <gio/gio.h>

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "integration/tray_watcher.hpp"

namespace vxtest {

struct Received {
  std::string app_name;
  guint32 replaces_id = 0;
  std::string icon;
  std::string summary;
  std::string body;
  // Array elements, not buttons: a button is sent as a key and a label, so one button counts 2.
  size_t actions = 0;
  size_t hints = 0;
  gint32 expire_timeout = 0;
};

// org.freedesktop.Notifications as a desktop provides it: records every Notify call and answers
// with an id, or with an error when told to. Construct and destroy it on its loop's thread.
class NotificationServer {
 public:
  explicit NotificationServer(const std::string& bus_address) {
    connection_ = connect_to(bus_address);
    if (!connection_) return;
    info_ = g_dbus_node_info_new_for_xml(kXml, nullptr);
    static const GDBusInterfaceVTable vtable = {on_method, nullptr, nullptr, {}};
    // The object is registered before the name is requested, so a client that sees the name finds
    // the object already there. The index 0 is the sole interface in kXml.
    registration_ = g_dbus_connection_register_object(connection_, "/org/freedesktop/Notifications",
                                                      info_->interfaces[0], &vtable, this, nullptr, nullptr);
    owned_ = own_name(connection_, "org.freedesktop.Notifications");
  }
  ~NotificationServer() { stop_serving(connection_, registration_, info_); }
  NotificationServer(const NotificationServer&) = delete;
  NotificationServer& operator=(const NotificationServer&) = delete;

  // GIO reports a failed registration as id 0; a failed connection leaves both values at their
  // defaults and so reads as not ready too.
  bool ready() const { return owned_ && registration_ != 0; }
  // What GetCapabilities answers; none listed by default.
  void offer(std::vector<std::string> capabilities) {
    std::lock_guard lock(mutex_);
    capabilities_ = std::move(capabilities);
  }
  // Applies to Notify calls from now on, which are then not recorded; an empty message accepts
  // them again. GetCapabilities answers either way.
  void refuse_with(std::string message) {
    std::lock_guard lock(mutex_);
    refusal_ = std::move(message);
  }
  // A copy, so the caller can go through it unlocked while further calls are appended.
  std::vector<Received> received() const {
    std::lock_guard lock(mutex_);
    return received_;
  }

 private:
  static constexpr const char* kXml = R"xml(<node>
 <interface name="org.freedesktop.Notifications">
  <method name="GetCapabilities">
   <arg name="capabilities" type="as" direction="out"/>
  </method>
  <method name="Notify">
   <arg name="app_name" type="s" direction="in"/>
   <arg name="replaces_id" type="u" direction="in"/>
   <arg name="app_icon" type="s" direction="in"/>
   <arg name="summary" type="s" direction="in"/>
   <arg name="body" type="s" direction="in"/>
   <arg name="actions" type="as" direction="in"/>
   <arg name="hints" type="a{sv}" direction="in"/>
   <arg name="expire_timeout" type="i" direction="in"/>
   <arg name="id" type="u" direction="out"/>
  </method>
 </interface>
</node>)xml";

  static void on_method(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                        GVariant* params, GDBusMethodInvocation* invocation, gpointer data) {
    auto* self = static_cast<NotificationServer*>(data);
    std::lock_guard lock(self->mutex_);
    if (std::string_view(method) == "GetCapabilities") {
      GVariantBuilder list;
      g_variant_builder_init(&list, G_VARIANT_TYPE("as"));
      for (const auto& c : self->capabilities_) g_variant_builder_add(&list, "s", c.c_str());
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(as)", &list));
      return;
    }
    // What is left is Notify: GDBus itself rejects methods and argument types that kXml does not
    // declare.
    if (!self->refusal_.empty()) {
      g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.Notifications.Error.Refused",
                                                 self->refusal_.c_str());
      return;
    }
    const gchar *app = nullptr, *icon = nullptr, *summary = nullptr, *body = nullptr;
    GVariant *actions = nullptr, *hints = nullptr;
    Received got;
    // The &s strings point into params and are not freed; the two @ values are new references,
    // released below once counted.
    g_variant_get(params, "(&su&s&s&s@as@a{sv}i)", &app, &got.replaces_id, &icon, &summary, &body, &actions, &hints,
                  &got.expire_timeout);
    got.app_name = app;
    got.icon = icon;
    got.summary = summary;
    got.body = body;
    got.actions = g_variant_n_children(actions);
    got.hints = g_variant_n_children(hints);
    g_variant_unref(actions);
    g_variant_unref(hints);
    self->received_.push_back(std::move(got));
    // The id is the count after the append: the first notification gets 1, so 0, which in
    // replaces_id means a new one, is never handed out.
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", guint32(self->received_.size())));
  }

  GDBusConnection* connection_ = nullptr;
  GDBusNodeInfo* info_ = nullptr;
  guint registration_ = 0;
  bool owned_ = false;
  mutable std::mutex mutex_;
  std::string refusal_;
  std::vector<std::string> capabilities_;
  std::vector<Received> received_;
};

}  // namespace vxtest
