#pragma once
// What a desktop's notification area looks like from the bus, for tray tests: a message bus of
// the test's own, a StatusNotifierWatcher that records the items registered with it, and GLib
// loops on threads of their own so that blocking calls on one side are answered by the other.
#include <fcntl.h>
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace vxtest {

// A dbus-daemon started for one test and stopped by its process id.
class PrivateBus {
 public:
  PrivateBus() {
    int fds[2];
    if (pipe(fds) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    // It complains about fd limits it may not raise as root in a container; nothing to see.
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    char* argv[] = {const_cast<char*>("dbus-daemon"), const_cast<char*>("--session"), const_cast<char*>("--nofork"),
                    const_cast<char*>("--nopidfile"), const_cast<char*>("--print-address"), nullptr};
    if (posix_spawnp(&pid_, "dbus-daemon", &actions, nullptr, argv, environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    char c = 0;
    while (pid_ > 0 && read(fds[0], &c, 1) == 1 && c != '\n') address_ += c;
    close(fds[0]);
  }
  ~PrivateBus() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  PrivateBus(const PrivateBus&) = delete;
  PrivateBus& operator=(const PrivateBus&) = delete;

  const std::string& address() const { return address_; }

 private:
  pid_t pid_ = -1;
  std::string address_;
};

// A GLib main context run by a thread of its own.
class LoopThread {
 public:
  LoopThread() : context_(g_main_context_new()), loop_(g_main_loop_new(context_, FALSE)) {
    std::promise<void> started;
    auto running = started.get_future();
    thread_ = std::thread([this, &started] {
      g_main_context_push_thread_default(context_);
      g_main_context_invoke(context_, [](gpointer p) {
        static_cast<std::promise<void>*>(p)->set_value();
        return G_SOURCE_REMOVE;
      }, &started);
      g_main_loop_run(loop_);
      g_main_context_pop_thread_default(context_);
    });
    running.wait();
  }
  ~LoopThread() {
    g_main_loop_quit(loop_);
    thread_.join();
    g_main_loop_unref(loop_);
    g_main_context_unref(context_);
  }
  LoopThread(const LoopThread&) = delete;
  LoopThread& operator=(const LoopThread&) = delete;

  // Runs `fn` on the loop's thread and waits for it.
  template <class F>
  auto invoke(F fn) -> decltype(fn()) {
    using R = decltype(fn());
    std::packaged_task<R()> task(std::move(fn));
    auto result = task.get_future();
    g_main_context_invoke(context_, [](gpointer p) {
      (*static_cast<std::packaged_task<R()>*>(p))();
      return G_SOURCE_REMOVE;
    }, &task);
    return result.get();
  }

 private:
  GMainContext* context_;
  GMainLoop* loop_;
  std::thread thread_;
};

inline GDBusConnection* connect_to(const std::string& address) {
  return g_dbus_connection_new_for_address_sync(
      address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, nullptr);
}

// Asks the bus for `name` (replacing no one); true once this connection is its primary owner.
inline bool own_name(GDBusConnection* connection, const char* name) {
  GVariant* reply = g_dbus_connection_call_sync(connection, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "RequestName", g_variant_new("(su)", name, 4u),
                                                G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
  if (!reply) return false;
  guint32 answer = 0;
  g_variant_get(reply, "(u)", &answer);
  g_variant_unref(reply);
  return answer == 1;
}

// Undoes what a served object set up: its registration, its connection and its interface data.
inline void stop_serving(GDBusConnection* connection, guint registration, GDBusNodeInfo* info) {
  if (connection) {
    if (registration) g_dbus_connection_unregister_object(connection, registration);
    g_dbus_connection_close_sync(connection, nullptr, nullptr);
    g_object_unref(connection);
  }
  if (info) g_dbus_node_info_unref(info);
}

// A synchronous call to the bus name `name`, as a panel makes it; nullptr (and a failed
// expectation) when the call fails.
inline GVariant* call_on(GDBusConnection* bus, const std::string& name, const char* path, const char* interface,
                         const char* method, GVariant* params, const char* type) {
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(bus, name.c_str(), path, interface, method, params,
                                                type ? G_VARIANT_TYPE(type) : nullptr, G_DBUS_CALL_FLAGS_NONE, 5000,
                                                nullptr, &error);
  EXPECT_NE(reply, nullptr) << method << ": " << (error ? error->message : "");
  if (error) g_error_free(error);
  return reply;
}

struct MenuEntry {
  int id;
  std::string label;  // "-" for a separator
};

// The top-level entries of a com.canonical.dbusmenu menu.
inline std::vector<MenuEntry> read_menu(GDBusConnection* bus, const std::string& name, const char* menu_path) {
  std::vector<MenuEntry> out;
  GVariant* reply = call_on(bus, name, menu_path, "com.canonical.dbusmenu", "GetLayout",
                            g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)), "(u(ia{sv}av))");
  if (!reply) return out;
  GVariant* layout = g_variant_get_child_value(reply, 1);
  GVariant* children = g_variant_get_child_value(layout, 2);
  for (gsize i = 0; i < g_variant_n_children(children); ++i) {
    GVariant* boxed = g_variant_get_child_value(children, i);
    GVariant* child = g_variant_get_variant(boxed);
    gint32 id = 0;
    GVariant* props = nullptr;
    g_variant_get(child, "(i@a{sv}av)", &id, &props, nullptr);
    const gchar* text = nullptr;
    if (g_variant_lookup(props, "type", "&s", &text) && g_strcmp0(text, "separator") == 0) out.push_back({id, "-"});
    else if (g_variant_lookup(props, "label", "&s", &text)) out.push_back({id, text});
    g_variant_unref(props);
    g_variant_unref(child);
    g_variant_unref(boxed);
  }
  g_variant_unref(children);
  g_variant_unref(layout);
  g_variant_unref(reply);
  return out;
}

// What a panel does when the user picks `label` in the menu of the tray icon `item`.
inline void click_tray_menu(const std::string& bus_address, const std::string& item, const std::string& label) {
  GDBusConnection* bus = connect_to(bus_address);
  ASSERT_NE(bus, nullptr);
  // An item names itself by bus name, or by bus name and object path.
  const auto slash = item.find('/');
  const std::string name = item.substr(0, slash);
  const std::string path = slash == std::string::npos ? "/StatusNotifierItem" : item.substr(slash);
  auto call = [&](const char* object, const char* interface, const char* method, GVariant* params, const char* type) {
    return call_on(bus, name, object, interface, method, params, type);
  };
  std::string menu;
  if (GVariant* reply = call(path.c_str(), "org.freedesktop.DBus.Properties", "Get",
                             g_variant_new("(ss)", "org.kde.StatusNotifierItem", "Menu"), "(v)")) {
    GVariant* value = nullptr;
    g_variant_get(reply, "(v)", &value);
    menu = g_variant_get_string(value, nullptr);
    g_variant_unref(value);
    g_variant_unref(reply);
  }
  ASSERT_FALSE(menu.empty());
  int id = -1;
  for (const MenuEntry& entry : read_menu(bus, name, menu.c_str())) {
    if (entry.label == label) id = entry.id;
  }
  ASSERT_GE(id, 0) << "no menu item " << label;
  if (GVariant* reply = call(menu.c_str(), "com.canonical.dbusmenu", "Event",
                             g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u), nullptr)) {
    g_variant_unref(reply);
  }
  g_dbus_connection_close_sync(bus, nullptr, nullptr);
  g_object_unref(bus);
}

// org.kde.StatusNotifierWatcher as a desktop panel provides it. Construct and destroy it on its
// loop's thread; the accessors may be called from any thread.
class StatusNotifierWatcher {
 public:
  StatusNotifierWatcher(const std::string& bus_address, bool host_registered) : host_registered_(host_registered) {
    connection_ = connect_to(bus_address);
    if (!connection_) return;
    info_ = g_dbus_node_info_new_for_xml(kXml, nullptr);
    static const GDBusInterfaceVTable vtable = {on_method, on_property, nullptr, {}};
    registration_ = g_dbus_connection_register_object(connection_, "/StatusNotifierWatcher", info_->interfaces[0],
                                                      &vtable, this, nullptr, nullptr);
    owned_ = own_name(connection_, "org.kde.StatusNotifierWatcher");
  }
  ~StatusNotifierWatcher() { stop_serving(connection_, registration_, info_); }
  StatusNotifierWatcher(const StatusNotifierWatcher&) = delete;
  StatusNotifierWatcher& operator=(const StatusNotifierWatcher&) = delete;

  bool ready() const { return owned_ && registration_ != 0; }
  std::vector<std::string> items() const {
    std::lock_guard lock(mutex_);
    return items_;
  }
  // How often an item asked whether a host is there: once per attempt to publish.
  int host_queries() const {
    std::lock_guard lock(mutex_);
    return host_queries_;
  }

 private:
  static constexpr const char* kXml = R"xml(<node>
 <interface name="org.kde.StatusNotifierWatcher">
  <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
  <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
  <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
  <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
  <property name="ProtocolVersion" type="i" access="read"/>
  <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
  <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
  <signal name="StatusNotifierHostRegistered"/>
 </interface>
</node>)xml";

  static void on_method(GDBusConnection* connection, const gchar* sender, const gchar*, const gchar*,
                        const gchar* method, GVariant* params, GDBusMethodInvocation* invocation, gpointer data) {
    auto* self = static_cast<StatusNotifierWatcher*>(data);
    if (g_strcmp0(method, "RegisterStatusNotifierItem") == 0) {
      const gchar* service = nullptr;
      g_variant_get(params, "(&s)", &service);
      // Items may name an object path instead of a bus name; the sender is then the name.
      std::string item = service[0] == '/' ? std::string(sender) + service : std::string(service);
      {
        std::lock_guard lock(self->mutex_);
        self->items_.push_back(item);
      }
      g_dbus_connection_emit_signal(connection, nullptr, "/StatusNotifierWatcher", "org.kde.StatusNotifierWatcher",
                                    "StatusNotifierItemRegistered", g_variant_new("(s)", item.c_str()), nullptr);
    }
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }

  static GVariant* on_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name,
                               GError**, gpointer data) {
    auto* self = static_cast<StatusNotifierWatcher*>(data);
    if (g_strcmp0(name, "IsStatusNotifierHostRegistered") == 0) {
      std::lock_guard lock(self->mutex_);
      ++self->host_queries_;
      return g_variant_new_boolean(self->host_registered_);
    }
    if (g_strcmp0(name, "ProtocolVersion") == 0) return g_variant_new_int32(0);
    std::lock_guard lock(self->mutex_);
    GVariantBuilder names;
    g_variant_builder_init(&names, G_VARIANT_TYPE("as"));
    for (const auto& item : self->items_) g_variant_builder_add(&names, "s", item.c_str());
    return g_variant_builder_end(&names);
  }

  const bool host_registered_;
  GDBusConnection* connection_ = nullptr;
  GDBusNodeInfo* info_ = nullptr;
  guint registration_ = 0;
  bool owned_ = false;
  mutable std::mutex mutex_;
  std::vector<std::string> items_;
  int host_queries_ = 0;
};

}  // namespace vxtest
