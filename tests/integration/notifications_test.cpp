// Notifications on a real message bus: DbusNotifier against a small notification server of the
// test's own, on a dbus-daemon the test starts and stops.
#include <gtest/gtest.h>

#include <thread>

#include "integration/tray_watcher.hpp"
#include "platform/notifications/dbus_notifier.hpp"

namespace {

using vx::platform::notifications::DbusNotifier;

struct Received {
  std::string app_name;
  guint32 replaces_id = 0;
  std::string icon;
  std::string summary;
  std::string body;
  size_t actions = 0;
  size_t hints = 0;
  gint32 expire_timeout = 0;
};

// org.freedesktop.Notifications as a desktop provides it: records every Notify call and answers
// with an id, or with an error when told to. Construct and destroy it on its loop's thread.
class NotificationServer {
 public:
  explicit NotificationServer(const std::string& bus_address) {
    connection_ = vxtest::connect_to(bus_address);
    if (!connection_) return;
    info_ = g_dbus_node_info_new_for_xml(kXml, nullptr);
    static const GDBusInterfaceVTable vtable = {on_method, nullptr, nullptr, {}};
    registration_ = g_dbus_connection_register_object(connection_, "/org/freedesktop/Notifications",
                                                      info_->interfaces[0], &vtable, this, nullptr, nullptr);
    GVariant* reply = g_dbus_connection_call_sync(
        connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
        g_variant_new("(su)", "org.freedesktop.Notifications", 4u), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE,
        -1, nullptr, nullptr);
    if (reply) {
      guint32 answer = 0;
      g_variant_get(reply, "(u)", &answer);
      owned_ = answer == 1;
      g_variant_unref(reply);
    }
  }
  ~NotificationServer() {
    if (connection_) {
      if (registration_) g_dbus_connection_unregister_object(connection_, registration_);
      g_dbus_connection_close_sync(connection_, nullptr, nullptr);
      g_object_unref(connection_);
    }
    if (info_) g_dbus_node_info_unref(info_);
  }
  NotificationServer(const NotificationServer&) = delete;
  NotificationServer& operator=(const NotificationServer&) = delete;

  bool ready() const { return owned_ && registration_ != 0; }
  void refuse_with(std::string message) {
    std::lock_guard lock(mutex_);
    refusal_ = std::move(message);
  }
  std::vector<Received> received() const {
    std::lock_guard lock(mutex_);
    return received_;
  }

 private:
  static constexpr const char* kXml = R"xml(<node>
 <interface name="org.freedesktop.Notifications">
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

  static void on_method(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* params,
                        GDBusMethodInvocation* invocation, gpointer data) {
    auto* self = static_cast<NotificationServer*>(data);
    std::lock_guard lock(self->mutex_);
    if (!self->refusal_.empty()) {
      g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.Notifications.Error.Refused",
                                                 self->refusal_.c_str());
      return;
    }
    const gchar *app = nullptr, *icon = nullptr, *summary = nullptr, *body = nullptr;
    GVariant *actions = nullptr, *hints = nullptr;
    Received got;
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
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", guint32(self->received_.size())));
  }

  GDBusConnection* connection_ = nullptr;
  GDBusNodeInfo* info_ = nullptr;
  guint registration_ = 0;
  bool owned_ = false;
  mutable std::mutex mutex_;
  std::string refusal_;
  std::vector<Received> received_;
};

class NotificationsOverDBus : public testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(bus.address().empty()) << "dbus-daemon did not start"; }
  void TearDown() override {
    server_loop.invoke([this] { server.reset(); });
  }

  void start_server() {
    server_loop.invoke([this] { server = std::make_unique<NotificationServer>(bus.address()); });
    ASSERT_TRUE(server->ready());
  }

  vxtest::PrivateBus bus;
  vxtest::LoopThread server_loop;
  std::unique_ptr<NotificationServer> server;
};

TEST_F(NotificationsOverDBus, TitleBodyAndIdentityArriveAtTheServer) {
  start_server();
  DbusNotifier notifier({.bus_address = bus.address(), .expire_timeout_ms = 7000});
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Screenshot Saved", "Screenshot saved successfully"},
      {"⚠ Ünïcode “quotes”", "line one\nline two & <b>markup-like</b> text"},
      {"", ""},
  };
  for (const auto& [title, body] : cases) ASSERT_TRUE(notifier.show(title, body).ok()) << title;

  auto received = server->received();
  ASSERT_EQ(received.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(received[i].app_name, "Vexamora");
    EXPECT_EQ(received[i].icon, "com.vexamora.app");
    EXPECT_EQ(received[i].summary, cases[i].first);
    EXPECT_EQ(received[i].body, cases[i].second);
    EXPECT_EQ(received[i].replaces_id, 0u);  // every notification is a new one
    EXPECT_EQ(received[i].actions, 0u);
    EXPECT_EQ(received[i].hints, 0u);
    EXPECT_EQ(received[i].expire_timeout, 7000);
  }
}

TEST_F(NotificationsOverDBus, ServerDefaultTimeoutUnlessOneIsGiven) {
  start_server();
  DbusNotifier notifier({.bus_address = bus.address()});
  ASSERT_TRUE(notifier.show("a", "b").ok());
  ASSERT_EQ(server->received().size(), 1u);
  EXPECT_EQ(server->received()[0].expire_timeout, -1);
}

TEST_F(NotificationsOverDBus, ServerRefusalIsAnsweredWithItsOwnText) {
  start_server();
  server->refuse_with("Too many notifications");
  DbusNotifier notifier({.bus_address = bus.address()});
  auto shown = notifier.show("a", "b");
  ASSERT_FALSE(shown.ok());
  EXPECT_EQ(shown.error(), "Too many notifications");
}

TEST_F(NotificationsOverDBus, NoServerOnTheBusIsAnError) {
  DbusNotifier notifier({.bus_address = bus.address()});
  auto shown = notifier.show("a", "b");
  ASSERT_FALSE(shown.ok());
  EXPECT_NE(shown.error().find("org.freedesktop.Notifications"), std::string::npos) << shown.error();
  // A server that turns up later is reached through the same notifier.
  start_server();
  EXPECT_TRUE(notifier.show("a", "b").ok());
  EXPECT_EQ(server->received().size(), 1u);
}

TEST_F(NotificationsOverDBus, OneNotifierServesSeveralThreads) {
  start_server();
  DbusNotifier notifier({.bus_address = bus.address()});
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&notifier, i] {
      for (int j = 0; j < 5; ++j) EXPECT_TRUE(notifier.show("thread " + std::to_string(i), std::to_string(j)).ok());
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(server->received().size(), 20u);
}

}  // namespace
