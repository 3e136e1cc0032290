/*
 * Publishes a tray icon and its menu as two D-Bus objects and turns the desktop's calls on them
 * into the handlers of TrayOptions. build() opens a connection, checks for a watcher, registers
 * the objects, takes a bus name and announces it; teardown() undoes a failure at any of these
 * steps. From then on the host drives: the property and method callbacks read the options under
 * the mutex and run handlers only after releasing it. set_item_text() edits the stored menu,
 * raises the revision and signals the change.
 */
#include "platform/tray/sni_tray.hpp"

#include <gio/gio.h>
#include <unistd.h>

#include <atomic>
#include <mutex>

#include "platform/dbus/session_bus.hpp"
#include "support/text.hpp"

namespace vx::platform::tray {

using dbus::take_message;

namespace {

// The watcher is told only the bus name, and hosts then look for the item at this conventional
// path, so it cannot be chosen freely.
constexpr const char* kItemPath = "/StatusNotifierItem";
// Hosts learn this path from the item's Menu property, so the two have to agree; both use this
// constant.
constexpr const char* kMenuPath = "/MenuBar";
constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";
constexpr const char* kMenuInterface = "com.canonical.dbusmenu";
constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";
constexpr const char* kWatcherInterface = "org.kde.StatusNotifierWatcher";
// A watcher that does not answer must not hold the event loop for the bus's 25 s default.
constexpr int kCallTimeoutMs = 2000;

// GDBus checks incoming calls and property reads against this description before they reach
// item_method() and item_property(). A member added here needs a branch there, and a changed
// signature needs the matching format string.
constexpr const char* kItemXml = R"xml(<node>
 <interface name="org.kde.StatusNotifierItem">
  <property name="Category" type="s" access="read"/>
  <property name="Id" type="s" access="read"/>
  <property name="Title" type="s" access="read"/>
  <property name="Status" type="s" access="read"/>
  <property name="WindowId" type="i" access="read"/>
  <property name="IconThemePath" type="s" access="read"/>
  <property name="IconName" type="s" access="read"/>
  <property name="IconPixmap" type="a(iiay)" access="read"/>
  <property name="OverlayIconName" type="s" access="read"/>
  <property name="OverlayIconPixmap" type="a(iiay)" access="read"/>
  <property name="AttentionIconName" type="s" access="read"/>
  <property name="AttentionIconPixmap" type="a(iiay)" access="read"/>
  <property name="AttentionMovieName" type="s" access="read"/>
  <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
  <property name="ItemIsMenu" type="b" access="read"/>
  <property name="Menu" type="o" access="read"/>
  <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
  <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
  <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
  <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
  <signal name="NewTitle"/>
  <signal name="NewIcon"/>
  <signal name="NewAttentionIcon"/>
  <signal name="NewOverlayIcon"/>
  <signal name="NewToolTip"/>
  <signal name="NewStatus"><arg name="status" type="s"/></signal>
 </interface>
</node>)xml";

// The argument types here are what the g_variant_get formats in menu_method() rely on, and the
// replies built there have to match the "out" types.
constexpr const char* kMenuXml = R"xml(<node>
 <interface name="com.canonical.dbusmenu">
  <property name="Version" type="u" access="read"/>
  <property name="TextDirection" type="s" access="read"/>
  <property name="Status" type="s" access="read"/>
  <property name="IconThemePath" type="as" access="read"/>
  <method name="GetLayout">
   <arg type="i" name="parentId" direction="in"/>
   <arg type="i" name="recursionDepth" direction="in"/>
   <arg type="as" name="propertyNames" direction="in"/>
   <arg type="u" name="revision" direction="out"/>
   <arg type="(ia{sv}av)" name="layout" direction="out"/>
  </method>
  <method name="GetGroupProperties">
   <arg type="ai" name="ids" direction="in"/>
   <arg type="as" name="propertyNames" direction="in"/>
   <arg type="a(ia{sv})" name="properties" direction="out"/>
  </method>
  <method name="GetProperty">
   <arg type="i" name="id" direction="in"/>
   <arg type="s" name="name" direction="in"/>
   <arg type="v" name="value" direction="out"/>
  </method>
  <method name="Event">
   <arg type="i" name="id" direction="in"/>
   <arg type="s" name="eventId" direction="in"/>
   <arg type="v" name="data" direction="in"/>
   <arg type="u" name="timestamp" direction="in"/>
  </method>
  <method name="EventGroup">
   <arg type="a(isvu)" name="events" direction="in"/>
   <arg type="ai" name="idErrors" direction="out"/>
  </method>
  <method name="AboutToShow">
   <arg type="i" name="id" direction="in"/>
   <arg type="b" name="needUpdate" direction="out"/>
  </method>
  <method name="AboutToShowGroup">
   <arg type="ai" name="ids" direction="in"/>
   <arg type="ai" name="updatesNeeded" direction="out"/>
   <arg type="ai" name="idErrors" direction="out"/>
  </method>
  <signal name="ItemsPropertiesUpdated">
   <arg type="a(ia{sv})" name="updatedProps"/>
   <arg type="a(ias)" name="removedProps"/>
  </signal>
  <signal name="LayoutUpdated">
   <arg type="u" name="revision"/>
   <arg type="i" name="parent"/>
  </signal>
  <signal name="ItemActivationRequested">
   <arg type="i" name="id"/>
   <arg type="u" name="timestamp"/>
  </signal>
 </interface>
</node>)xml";

// dbusmenu reads an underscore as the mnemonic mark; a literal one is doubled.
std::string menu_label(const std::string& text) {
  // "save_as" becomes "save__as". Going byte by byte is fine for UTF-8, since no byte of a
  // multi-byte character equals '_'.
  std::string out;
  for (char c : text) {
    out += c;
    if (c == '_') out += '_';
  }
  return out;
}

// The item protocol wants ARGB32 in network byte order: A, R, G, B for each pixel.
GVariant* pixmaps(const std::optional<Icon>& icon) {
  GVariantBuilder builder;
  g_variant_builder_init(&builder, G_VARIANT_TYPE("a(iiay)"));
  // Without a valid icon the result is an empty array of the right type, which is also how the
  // overlay and attention pixmaps are answered.
  if (icon && icon->valid()) {
    std::vector<uint8_t> argb(icon->rgba.size());
    // A pixel stored as R 10, G 20, B 30, A 255 goes out as 255, 10, 20, 30. The bound `i + 3`
    // keeps an incomplete last pixel from being read.
    for (size_t i = 0; i + 3 < icon->rgba.size(); i += 4) {
      argb[i] = icon->rgba[i + 3];
      argb[i + 1] = icon->rgba[i];
      argb[i + 2] = icon->rgba[i + 1];
      argb[i + 3] = icon->rgba[i + 2];
    }
    // The array copies the bytes, so `argb` may go out of scope before the variant is used.
    GVariant* bytes = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, argb.data(), argb.size(), 1);
    g_variant_builder_add(&builder, "(ii@ay)", static_cast<gint32>(icon->width),
                          static_cast<gint32>(icon->height), bytes);
  }
  return g_variant_builder_end(&builder);
}

bool wanted(const std::vector<std::string>& names, const char* name) {
  // In dbusmenu an empty list of property names asks for all of them.
  if (names.empty()) return true;
  for (const auto& n : names) {
    if (n == name) return true;
  }
  return false;
}

std::vector<std::string> string_list(GVariant* as) {
  std::vector<std::string> out;
  GVariantIter iter;
  g_variant_iter_init(&iter, as);
  // "&s" only borrows the text from the variant; emplace_back copies it, so the list stays good
  // after the caller drops the variant.
  const gchar* s = nullptr;
  while (g_variant_iter_next(&iter, "&s", &s)) out.emplace_back(s);
  return out;
}

}  // namespace

struct SniTray::Impl {
  std::string bus_address;
  GDBusConnection* connection = nullptr;
  GDBusNodeInfo* item_info = nullptr;
  GDBusNodeInfo* menu_info = nullptr;
  guint item_registration = 0;
  guint menu_registration = 0;
  guint watcher_subscription = 0;
  std::string bus_name;

  // Guards `built`, `options` and `revision`, which the callbacks share with the public methods.
  // It is not recursive, so the helpers below that read the menu expect it to be held already and
  // do not lock.
  mutable std::mutex mutex;
  bool built = false;
  TrayOptions options;  // menu texts as last set
  guint32 revision = 1;

  ~Impl() { teardown(); }

  // Works from whatever stage build() reached, since each handle is released only if it was set.
  // Clearing them makes a second run, such as the destructor's after a failed build, do nothing.
  // The subscription and the objects go before the connection because their callbacks hold a raw
  // pointer to this Impl.
  void teardown() {
    if (connection) {
      if (watcher_subscription) g_dbus_connection_signal_unsubscribe(connection, watcher_subscription);
      if (item_registration) g_dbus_connection_unregister_object(connection, item_registration);
      if (menu_registration) g_dbus_connection_unregister_object(connection, menu_registration);
      // Closing gives the bus name back and takes the item off every host.
      g_dbus_connection_close_sync(connection, nullptr, nullptr);
      g_object_unref(connection);
    }
    connection = nullptr;
    watcher_subscription = item_registration = menu_registration = 0;
    if (item_info) g_dbus_node_info_unref(item_info);
    if (menu_info) g_dbus_node_info_unref(menu_info);
    item_info = menu_info = nullptr;
  }

  Status connect() {
    auto opened = dbus::open_session_bus(bus_address);
    if (!opened) return Err{opened.take_error()};
    // Impl keeps this reference until teardown(), which also closes the connection.
    connection = *opened;
    return {};
  }

  // Blocks the calling thread until the answer or the timeout. The call consumes a floating
  // `params`; a successful reply belongs to the caller, who must unref it. A reply of another type
  // than `reply_type` is an error, while null accepts any.
  Result<GVariant*> call(const char* name, const char* path, const char* interface, const char* method,
                         GVariant* params, const char* reply_type) {
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(connection, name, path, interface, method, params,
                                                  reply_type ? G_VARIANT_TYPE(reply_type) : nullptr,
                                                  G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, &error);
    if (!reply) return Err{take_message(error)};
    return reply;
  }

  // A desktop without a watcher, or with one that no host listens to, shows no icons.
  Status check_watcher() {
    // Asks the bus rather than the watcher itself, so a missing watcher is told apart from one
    // that is slow or refuses to answer.
    auto has_owner = call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                          "NameHasOwner", g_variant_new("(s)", kWatcherName), "(b)");
    if (!has_owner) return Err{"Failed to ask the session bus for a StatusNotifierWatcher: " + has_owner.error()};
    gboolean present = FALSE;
    g_variant_get(*has_owner, "(b)", &present);
    g_variant_unref(*has_owner);
    if (!present) return Err{"No StatusNotifierWatcher on the session bus"};

    auto host = call(kWatcherName, kWatcherPath, "org.freedesktop.DBus.Properties", "Get",
                     g_variant_new("(ss)", kWatcherInterface, "IsStatusNotifierHostRegistered"), "(v)");
    // A watcher that cannot say is given the benefit of the doubt.
    if (!host) return {};
    GVariant* value = nullptr;
    g_variant_get(*host, "(v)", &value);
    // Only a plain false refuses the build; a value of another type counts as registered.
    const bool registered = !g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN) || g_variant_get_boolean(value);
    g_variant_unref(value);
    g_variant_unref(*host);
    if (!registered) return Err{"No StatusNotifierHost is registered with the StatusNotifierWatcher"};
    return {};
  }

  Status register_objects();

  Status request_name() {
    // Shared by all instances in the process, and it also advances on failed attempts, so a name
    // is not tried twice: process 4321 asks for the name ending in -4321-1 first, then -4321-2.
    static std::atomic<int> counter{0};
    std::string name = vx::fmt("org.kde.StatusNotifierItem-{}-{}", getpid(), ++counter);
    auto reply = call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                      "RequestName", g_variant_new("(su)", name.c_str(), 4u /* do not queue */), "(u)");
    if (!reply) return Err{"Failed to own " + name + ": " + reply.error()};
    guint32 answer = 0;
    g_variant_get(*reply, "(u)", &answer);
    g_variant_unref(*reply);
    if (answer != 1 /* primary owner */) return Err{"Failed to own " + name};
    bus_name = std::move(name);
    return {};
  }

  Status register_with_watcher() {
    auto reply = call(kWatcherName, kWatcherPath, kWatcherInterface, "RegisterStatusNotifierItem",
                      g_variant_new("(s)", bus_name.c_str()), nullptr);
    if (!reply) return Err{"Failed to register with the StatusNotifierWatcher: " + reply.error()};
    g_variant_unref(*reply);
    return {};
  }

  // A watcher that starts again (the desktop's panel restarted) has forgotten the item.
  static void on_watcher_owner_changed(GDBusConnection* connection, const gchar*, const gchar*, const gchar*,
                                       const gchar*, GVariant* params, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    const gchar* name = nullptr;
    const gchar* old_owner = nullptr;
    const gchar* new_owner = nullptr;
    g_variant_get(params, "(&s&s&s)", &name, &old_owner, &new_owner);
    // An empty new owner means the watcher has left the bus, so there is nothing to register with
    // until the next signal.
    if (!new_owner || !*new_owner) return;
    // Sent without waiting and without a callback: this runs in the main loop, which a blocking
    // call would hold up. The item keeps its connection and bus name, so announcing the name again
    // is enough.
    g_dbus_connection_call(connection, kWatcherName, kWatcherPath, kWatcherInterface,
                           "RegisterStatusNotifierItem", g_variant_new("(s)", self->bus_name.c_str()), nullptr,
                           G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, nullptr, nullptr);
  }

  // Menu ids on the bus: 0 is the root, item i of the options is i + 1.
  GVariant* item_properties(size_t index, const std::vector<std::string>& names) const {
    // `index` must be within the menu; callers get it from an id that passed valid_id() or from a
    // loop over the menu. The result is a floating variant, which the container it is put into
    // takes over.
    GVariantBuilder props;
    g_variant_builder_init(&props, G_VARIANT_TYPE("a{sv}"));
    const MenuItem& item = options.menu[index];
    if (item.kind == MenuItem::Kind::Separator) {
      if (wanted(names, "type")) g_variant_builder_add(&props, "{sv}", "type", g_variant_new_string("separator"));
    } else {
      if (wanted(names, "label"))
        g_variant_builder_add(&props, "{sv}", "label", g_variant_new_string(menu_label(item.text).c_str()));
      if (wanted(names, "enabled"))
        g_variant_builder_add(&props, "{sv}", "enabled", g_variant_new_boolean(item.enabled));
    }
    if (wanted(names, "visible")) g_variant_builder_add(&props, "{sv}", "visible", g_variant_new_boolean(TRUE));
    return g_variant_builder_end(&props);
  }

  GVariant* root_properties(const std::vector<std::string>& names) const {
    GVariantBuilder props;
    g_variant_builder_init(&props, G_VARIANT_TYPE("a{sv}"));
    // Tells the host that the root has children to show as a menu.
    if (wanted(names, "children-display"))
      g_variant_builder_add(&props, "{sv}", "children-display", g_variant_new_string("submenu"));
    return g_variant_builder_end(&props);
  }

  GVariant* node(gint32 id, GVariant* props, GVariantBuilder* children) const {
    // Ending the builder uses it up, so callers must not touch `children` again. Null stands for a
    // node without children, which is each node but the root, as the menu has a single level.
    GVariant* kids = children ? g_variant_builder_end(children) : g_variant_new_array(G_VARIANT_TYPE_VARIANT, nullptr, 0);
    return g_variant_new("(i@a{sv}@av)", id, props, kids);
  }

  // The upper bound is inclusive because item ids are shifted by one: a menu of three items has
  // the ids 0 to 3.
  bool valid_id(gint32 id) const { return id >= 0 && static_cast<size_t>(id) <= options.menu.size(); }

  GVariant* properties_of(gint32 id, const std::vector<std::string>& names) const {
    // The id must have passed valid_id(); id 2 reads options.menu[1].
    return id == 0 ? root_properties(names) : item_properties(static_cast<size_t>(id - 1), names);
  }

  // The id of the clickable item a "clicked" event names; empty when it names none.
  std::string clicked_item(gint32 id, const char* event) const {
    // Hosts also send events such as "opened" and "hovered"; these end here without effect, as do
    // clicks on the root, and further down those on separators and disabled items.
    if (id <= 0 || !valid_id(id) || g_strcmp0(event, "clicked") != 0) return {};
    const MenuItem& item = options.menu[static_cast<size_t>(id - 1)];
    return item.kind == MenuItem::Kind::Item && item.enabled ? item.id : std::string();
  }

  // Takes over the floating `params` in both branches; without a connection it is sunk and
  // released so that it does not leak. The null destination sends the signal to whoever listens.
  void emit(const char* path, const char* interface, const char* signal, GVariant* params) {
    if (connection) g_dbus_connection_emit_signal(connection, nullptr, path, interface, signal, params, nullptr);
    else g_variant_unref(g_variant_ref_sink(params));
  }

  static void item_method(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                          GVariant* params, GDBusMethodInvocation* invocation, gpointer data);
  static GVariant* item_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name,
                                 GError** error, gpointer data);
  static void menu_method(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                          GVariant* params, GDBusMethodInvocation* invocation, gpointer data);
  static GVariant* menu_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name,
                                 GError** error, gpointer data);
};

void SniTray::Impl::item_method(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                                GVariant* params, GDBusMethodInvocation* invocation, gpointer data) {
  auto* self = static_cast<Impl*>(data);
  std::optional<MouseButton> button;
  if (g_strcmp0(method, "Activate") == 0) button = MouseButton::Left;
  else if (g_strcmp0(method, "ContextMenu") == 0) button = MouseButton::Right;
  else if (g_strcmp0(method, "SecondaryActivate") == 0) button = MouseButton::Middle;
  // Answer first: the handler may take its time, and the host should not wait for it.
  g_dbus_method_invocation_return_value(invocation, nullptr);
  if (!button) return;  // Scroll

  gint32 x = 0;
  gint32 y = 0;
  // The three button methods share the "(ii)" signature. Scroll takes an integer and a string, so
  // it has to be gone by this point.
  g_variant_get(params, "(ii)", &x, &y);
  // A copy is called, not the stored function, so the mutex is free while the handler runs;
  // set_item_text() called from it would otherwise deadlock.
  std::function<void(const IconEvent&)> handler;
  {
    std::lock_guard lock(self->mutex);
    handler = self->options.on_icon;
  }
  if (!handler) return;
  // A host's activation is a whole click: the press and then the release.
  handler(IconEvent{IconEvent::Kind::Click, *button, ButtonState::Down, x, y});
  handler(IconEvent{IconEvent::Kind::Click, *button, ButtonState::Up, x, y});
}

GVariant* SniTray::Impl::item_property(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                       const gchar* name, GError** error, gpointer data) {
  auto* self = static_cast<Impl*>(data);
  std::lock_guard lock(self->mutex);
  const TrayOptions& o = self->options;
  const std::string_view n = name;
  if (n == "Category") return g_variant_new_string("ApplicationStatus");
  if (n == "Id") return g_variant_new_string(o.id.c_str());
  if (n == "Title") return g_variant_new_string(o.tooltip.c_str());
  if (n == "Status") return g_variant_new_string("Active");
  if (n == "WindowId") return g_variant_new_int32(0);
  // No theme icons are offered, which leaves the host the pixels in IconPixmap to draw.
  if (n == "IconThemePath" || n == "IconName" || n == "OverlayIconName" || n == "AttentionIconName" ||
      n == "AttentionMovieName")
    return g_variant_new_string("");
  if (n == "IconPixmap") return pixmaps(o.icon);
  if (n == "OverlayIconPixmap" || n == "AttentionIconPixmap") return pixmaps(std::nullopt);
  // The fields are icon name, icon pixels, title and description; the tooltip text goes out as the
  // title.
  if (n == "ToolTip") return g_variant_new("(s@a(iiay)ss)", "", pixmaps(std::nullopt), o.tooltip.c_str(), "");
  // True asks the host to open the menu on a left click in place of calling Activate.
  if (n == "ItemIsMenu") return g_variant_new_boolean(o.menu_on_left_click);
  if (n == "Menu") return g_variant_new_object_path(kMenuPath);
  // GDBus requires the error to be set whenever a property getter returns null.
  g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "No property %s", name);
  return nullptr;
}

void SniTray::Impl::menu_method(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                                GVariant* params, GDBusMethodInvocation* invocation, gpointer data) {
  auto* self = static_cast<Impl*>(data);
  const std::string_view m = method;
  // This answers the invocation, and an invocation may be answered only once, so callers return
  // straight afterwards.
  auto invalid = [&](gint32 id) {
    g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS,
                                          "No menu item with id %d", id);
  };

  // Handled before the lock that covers the other methods, because these two end in a user handler
  // that must run unlocked.
  if (m == "Event" || m == "EventGroup") {
    // Holds copies of the ids, so a handler that changes the menu does not affect the clicks still
    // waiting.
    std::vector<std::string> clicked;
    GVariantBuilder errors;
    g_variant_builder_init(&errors, G_VARIANT_TYPE("ai"));
    size_t events = 0;
    size_t failed = 0;
    {
      std::lock_guard lock(self->mutex);
      // Handles one event for both methods: an unknown id is noted as an error, and a click on an
      // enabled item is queued for after the answer.
      auto one = [&](gint32 id, const char* event) {
        ++events;
        if (!self->valid_id(id)) {
          ++failed;
          g_variant_builder_add(&errors, "i", id);
          return;
        }
        if (auto item = self->clicked_item(id, event); !item.empty()) clicked.push_back(std::move(item));
      };
      if (m == "Event") {
        gint32 id = 0;
        const gchar* event = nullptr;
        // The null arguments skip the event's data and timestamp, which are not used.
        g_variant_get(params, "(i&svu)", &id, &event, nullptr, nullptr);
        one(id, event);
      } else {
        GVariantIter* iter = nullptr;
        g_variant_get(params, "(a(isvu))", &iter);
        gint32 id = 0;
        const gchar* event = nullptr;
        while (g_variant_iter_next(iter, "(i&svu)", &id, &event, nullptr, nullptr)) one(id, event);
        g_variant_iter_free(iter);
      }
    }
    if (m == "Event") {
      // A single event reports a bad id as an error reply, not as a list, so the builder is
      // dropped unended and has to be cleared to free its memory.
      g_variant_builder_clear(&errors);
      if (failed) {
        gint32 id = 0;
        g_variant_get(params, "(i&svu)", &id, nullptr, nullptr, nullptr);
        invalid(id);
        return;
      }
      g_dbus_method_invocation_return_value(invocation, nullptr);
    } else if (events > 0 && failed == events) {
      // A group fails as a whole only when none of its ids exists. In a menu of three items,
      // clicks on 1 and 99 are answered with the list [99] and the click on 1 still runs, whereas
      // 98 and 99 together give this error. An empty group is answered with an empty list.
      g_variant_builder_clear(&errors);
      g_dbus_method_invocation_return_error_literal(invocation, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS,
                                                    "No menu item with any of the ids");
      return;
    } else {
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(@ai)", g_variant_builder_end(&errors)));
    }
    std::function<void(std::string_view)> handler;
    {
      std::lock_guard lock(self->mutex);
      handler = self->options.on_menu;
    }
    // After the answer, outside the lock: a handler may change the menu or end the program.
    if (handler) {
      for (const auto& id : clicked) handler(id);
    }
    return;
  }

  // Held to the end of the function, so a layout and the revision sent with it describe the same
  // state of the menu. No handler runs below this point.
  std::lock_guard lock(self->mutex);
  if (m == "GetLayout") {
    gint32 parent = 0;
    gint32 depth = 0;
    GVariant* names_v = nullptr;
    g_variant_get(params, "(ii@as)", &parent, &depth, &names_v);
    const auto names = string_list(names_v);
    // "@as" handed out a reference of its own, and string_list() has copied the texts, so the
    // variant can go now.
    g_variant_unref(names_v);
    if (!self->valid_id(parent)) return invalid(parent);
    GVariant* layout = nullptr;
    if (parent == 0) {
      GVariantBuilder children;
      g_variant_builder_init(&children, G_VARIANT_TYPE("av"));
      // Depth 0 asks for the root alone. Any other value, including -1 for no limit, gives the
      // whole menu, as there is only one level below the root.
      if (depth != 0) {
        for (size_t i = 0; i < self->options.menu.size(); ++i) {
          // Each child is boxed in a variant because the layout type nests its children as "av".
          g_variant_builder_add(&children, "v",
                                self->node(static_cast<gint32>(i + 1), self->item_properties(i, names), nullptr));
        }
      }
      layout = self->node(0, self->root_properties(names), &children);
    } else {
      layout = self->node(parent, self->properties_of(parent, names), nullptr);
    }
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(u@(ia{sv}av))", self->revision, layout));
  } else if (m == "GetGroupProperties") {
    GVariant* ids_v = nullptr;
    GVariant* names_v = nullptr;
    g_variant_get(params, "(@ai@as)", &ids_v, &names_v);
    const auto names = string_list(names_v);
    GVariantBuilder out;
    g_variant_builder_init(&out, G_VARIANT_TYPE("a(ia{sv})"));
    GVariantIter iter;
    g_variant_iter_init(&iter, ids_v);
    gint32 id = 0;
    while (g_variant_iter_next(&iter, "i", &id)) {
      // Unknown ids are left out of the answer rather than failing the call, so the host still
      // gets the items that exist.
      if (self->valid_id(id)) g_variant_builder_add(&out, "(i@a{sv})", id, self->properties_of(id, names));
    }
    g_variant_unref(ids_v);
    g_variant_unref(names_v);
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(@a(ia{sv}))", g_variant_builder_end(&out)));
  } else if (m == "GetProperty") {
    gint32 id = 0;
    const gchar* name = nullptr;
    g_variant_get(params, "(i&s)", &id, &name);
    if (!self->valid_id(id)) return invalid(id);
    // Builds the properties with this one name as the filter, then picks the value out. A property
    // the item does not carry, such as the label of a separator, ends in the error below.
    GVariant* props = self->properties_of(id, {name});
    // The dictionary arrives floating, so it is sunk to give this function a real reference to
    // drop. The value found in it has its own reference and outlives it.
    g_variant_ref_sink(props);
    GVariant* value = g_variant_lookup_value(props, name, nullptr);
    g_variant_unref(props);
    if (!value) {
      g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS,
                                            "Menu item %d has no property %s", id, name);
      return;
    }
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(v)", value));
    // The reply took a reference of its own because the value was not floating, so this one still
    // has to be released.
    g_variant_unref(value);
  } else if (m == "AboutToShow") {
    gint32 id = 0;
    g_variant_get(params, "(i)", &id);
    if (!self->valid_id(id)) return invalid(id);
    // Nothing is prepared when a menu opens: set_item_text() signals each change as it happens, so
    // the host has no reason to fetch again.
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(b)", FALSE));
  } else if (m == "AboutToShowGroup") {
    GVariantIter* iter = nullptr;
    g_variant_get(params, "(ai)", &iter);
    GVariantBuilder errors;
    g_variant_builder_init(&errors, G_VARIANT_TYPE("ai"));
    gint32 id = 0;
    while (g_variant_iter_next(iter, "i", &id)) {
      if (!self->valid_id(id)) g_variant_builder_add(&errors, "i", id);
    }
    g_variant_iter_free(iter);
    // The first list, menus needing an update, is always empty for the same reason as in
    // AboutToShow; the second names the unknown ids.
    g_dbus_method_invocation_return_value(
        invocation, g_variant_new("(@ai@ai)", g_variant_new_array(G_VARIANT_TYPE_INT32, nullptr, 0),
                                  g_variant_builder_end(&errors)));
  } else {
    g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD, "No method %s",
                                          method);
  }
}

GVariant* SniTray::Impl::menu_property(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                       const gchar* name, GError** error, gpointer) {
  // These answers are the same for each instance and do not touch the options, so neither the lock
  // nor the user data is needed.
  const std::string_view n = name;
  if (n == "Version") return g_variant_new_uint32(3);
  if (n == "TextDirection") return g_variant_new_string("ltr");
  if (n == "Status") return g_variant_new_string("normal");
  if (n == "IconThemePath") return g_variant_new_strv(nullptr, 0);
  g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "No property %s", name);
  return nullptr;
}

Status SniTray::Impl::register_objects() {
  // The null in third place is the property setter; both interfaces declare their properties
  // read-only.
  static const GDBusInterfaceVTable item_vtable = {item_method, item_property, nullptr, {}};
  static const GDBusInterfaceVTable menu_vtable = {menu_method, menu_property, nullptr, {}};
  GError* error = nullptr;
  item_info = g_dbus_node_info_new_for_xml(kItemXml, &error);
  // The early returns here leave earlier results in their fields, and build() has teardown()
  // release them.
  if (!item_info) return Err{"Bad item interface: " + take_message(error)};
  menu_info = g_dbus_node_info_new_for_xml(kMenuXml, &error);
  if (!menu_info) return Err{"Bad menu interface: " + take_message(error)};
  // GDBus keeps `this` as a raw pointer, so the object must be unregistered before Impl goes away,
  // which teardown() does. Callbacks arrive in the main context that is the thread's default at
  // this call, so its loop has to run for the item to answer. An id of 0 means failure.
  item_registration = g_dbus_connection_register_object(connection, kItemPath, item_info->interfaces[0],
                                                        &item_vtable, this, nullptr, &error);
  if (!item_registration) return Err{"Failed to publish the tray item: " + take_message(error)};
  menu_registration = g_dbus_connection_register_object(connection, kMenuPath, menu_info->interfaces[0],
                                                        &menu_vtable, this, nullptr, &error);
  if (!menu_registration) return Err{"Failed to publish the tray menu: " + take_message(error)};
  return {};
}

SniTray::SniTray(std::string bus_address) : impl_(std::make_unique<Impl>()) {
  impl_->bus_address = std::move(bus_address);
}

// Destroying Impl runs teardown(), which takes the icon off the bus.
SniTray::~SniTray() = default;

Status SniTray::build(TrayOptions options) {
  Impl& d = *impl_;
  {
    // The lock covers only this block and not the blocking bus calls below. The options are stored
    // first because the callbacks can read them once the objects are registered. An instance holds
    // one icon, so a second build is refused whatever its id.
    std::lock_guard lock(d.mutex);
    if (d.built) return Err{"tray icon " + d.options.id + " exists already"};
    d.options = std::move(options);
  }
  // A failed attempt leaves nothing behind, so the next one starts from a clean connection.
  auto attempt = [&]() -> Status {
    // The order matters. The watcher is checked before anything is published, the objects exist
    // before the name is announced so that a host can read them at once, and the subscription
    // precedes the registration so that a watcher restarting in between is still noticed.
    if (auto s = d.connect(); !s) return s;
    if (auto s = d.check_watcher(); !s) return s;
    if (auto s = d.register_objects(); !s) return s;
    if (auto s = d.request_name(); !s) return s;
    d.watcher_subscription = g_dbus_connection_signal_subscribe(
        d.connection, "org.freedesktop.DBus", "org.freedesktop.DBus", "NameOwnerChanged", "/org/freedesktop/DBus",
        kWatcherName, G_DBUS_SIGNAL_FLAGS_NONE, &Impl::on_watcher_owner_changed, &d, nullptr);
    return d.register_with_watcher();
  };
  Status result = attempt();
  if (!result) {
    // Also clears what a partly finished attempt left, such as registered objects or the owned
    // name. The stored options stay until the next build replaces them.
    d.teardown();
    d.bus_name.clear();
    return result;
  }
  std::lock_guard lock(d.mutex);
  // Set only after the watcher has accepted the item; until then exists() answers false,
  // set_item_text() refuses and bus_name() is empty.
  d.built = true;
  return {};
}

bool SniTray::exists(std::string_view id) const {
  std::lock_guard lock(impl_->mutex);
  return impl_->built && impl_->options.id == id;
}

Status SniTray::set_item_text(std::string_view item_id, std::string text) {
  Impl& d = *impl_;
  // 0 can mean "not found" because it is the root's id; items start at 1.
  gint32 bus_id = 0;
  std::string label;
  guint32 revision = 0;
  {
    std::lock_guard lock(d.mutex);
    if (!d.built) return Err{"no tray icon"};
    for (size_t i = 0; i < d.options.menu.size(); ++i) {
      MenuItem& item = d.options.menu[i];
      // The first match wins if two items share an id, and separators are never matched.
      if (item.kind == MenuItem::Kind::Item && item.id == item_id) {
        item.text = std::move(text);
        bus_id = static_cast<gint32>(i + 1);
        label = menu_label(item.text);
        break;
      }
    }
    if (bus_id == 0) return Err{"no menu item " + std::string(item_id)};
    // Raised under the lock together with the text, so a host that fetches the layout after the
    // signal gets at least this revision. The signals below use the copies taken here and are sent
    // with the lock released.
    revision = ++d.revision;
  }
  GVariantBuilder updated;
  g_variant_builder_init(&updated, G_VARIANT_TYPE("a(ia{sv})"));
  GVariantBuilder props;
  g_variant_builder_init(&props, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&props, "{sv}", "label", g_variant_new_string(label.c_str()));
  // Only the changed label is sent, under its bus id: a new text for the second menu entry goes
  // out with id 2.
  g_variant_builder_add(&updated, "(i@a{sv})", bus_id, g_variant_builder_end(&props));
  d.emit(kMenuPath, kMenuInterface, "ItemsPropertiesUpdated",
         g_variant_new("(@a(ia{sv})@a(ias))", g_variant_builder_end(&updated),
                       g_variant_new_array(G_VARIANT_TYPE("(ias)"), nullptr, 0)));
  // Hosts that only follow the layout fetch it again.
  d.emit(kMenuPath, kMenuInterface, "LayoutUpdated", g_variant_new("(ui)", revision, 0));
  return {};
}

std::string SniTray::bus_name() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->built ? impl_->bus_name : std::string();
}

}  // namespace vx::platform::tray
