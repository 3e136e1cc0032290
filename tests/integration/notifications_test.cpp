// Notifications on a real message bus: DbusNotifier against a small notification server of the
// test's own, on a dbus-daemon the test starts and stops.
#include <gtest/gtest.h>

#include <thread>

#include "integration/notification_server.hpp"
#include "integration/tray_watcher.hpp"
#include "platform/notifications/dbus_notifier.hpp"

namespace {

using vx::platform::notifications::DbusNotifier;
using vxtest::NotificationServer;

// Gives each test a bus, a loop thread and, once it asks, a server on that thread. The test body
// itself runs on the main thread and talks to the server only through its locked methods or the
// loop.
class NotificationsOverDBus : public testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(bus.address().empty()) << "dbus-daemon did not start"; }
  // The server has to go on its loop's thread while loop and bus still run; left to the member's
  // destructor it would go on the test's thread. Also runs when SetUp failed, where there is no
  // server and the reset does nothing.
  void TearDown() override {
    server_loop.invoke([this] { server.reset(); });
  }

  // Separate from SetUp so that a test can first try a bus without a server.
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
  // The server records a call before it answers, so after a successful show the entry is already
  // there and no waiting is needed.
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

// A server that reads the body as markup would show "a < b" as a broken tag; the texts are plain.
TEST_F(NotificationsOverDBus, BodyIsEscapedOnlyForServersThatReadMarkup) {
  const std::string body = "a < b && c > d <b>not bold</b> &amp;";
  // The second pass offers nothing, so the same body must arrive untouched.
  for (bool markup : {true, false}) {
    SCOPED_TRACE(markup);
    start_server();
    if (markup) server->offer({"actions", "body", "body-markup"});
    DbusNotifier notifier({.bus_address = bus.address()});
    ASSERT_TRUE(notifier.show("<Title & more>", body).ok());
    auto received = server->received();
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].summary, "<Title & more>");
    // The ampersand of an entity already in the text is escaped as well: &amp; becomes &amp;amp;,
    // which a markup reader shows as the &amp; that was given. The summary stays plain in both
    // passes.
    EXPECT_EQ(received[0].body, markup ? "a &lt; b &amp;&amp; c &gt; d &lt;b&gt;not bold&lt;/b&gt; &amp;amp;" : body);
    // Frees the bus name before the next pass: start_server builds the new server before the
    // assignment drops the old one, so the two would otherwise compete for it.
    server_loop.invoke([this] { server.reset(); });
  }
}

TEST_F(NotificationsOverDBus, ServerDefaultTimeoutUnlessOneIsGiven) {
  start_server();
  DbusNotifier notifier({.bus_address = bus.address()});
  ASSERT_TRUE(notifier.show("a", "b").ok());
  ASSERT_EQ(server->received().size(), 1u);
  // On the wire -1 leaves the duration to the server.
  EXPECT_EQ(server->received()[0].expire_timeout, -1);
}

TEST_F(NotificationsOverDBus, ServerRefusalIsAnsweredWithItsOwnText) {
  start_server();
  server->refuse_with("Too many notifications");
  DbusNotifier notifier({.bus_address = bus.address()});
  auto shown = notifier.show("a", "b");
  ASSERT_FALSE(shown.ok());
  // Compared whole: the prefix with the error's name that GLib puts before a remote message must
  // not show.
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
  // One entry, not two: the show that failed earlier was not kept and delivered late.
  EXPECT_EQ(server->received().size(), 1u);
}

TEST_F(NotificationsOverDBus, OneNotifierServesSeveralThreads) {
  start_server();
  DbusNotifier notifier({.bus_address = bus.address()});
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    // The index is copied because the loop changes it; the notifier is shared by reference, so the
    // threads are joined before it goes out of scope.
    threads.emplace_back([&notifier, i] {
      for (int j = 0; j < 5; ++j) EXPECT_TRUE(notifier.show("thread " + std::to_string(i), std::to_string(j)).ok());
    });
  }
  for (auto& t : threads) t.join();
  // 4 threads with 5 calls each; a lost or doubled call would change the 20. The order between
  // threads is left open.
  EXPECT_EQ(server->received().size(), 20u);
}

}  // namespace
