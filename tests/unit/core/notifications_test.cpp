// The notification layer seen by the features: the fake they are tested with, and the real
// notifier's answer when there is no bus to reach.
#include <gtest/gtest.h>

#include <thread>

#include "platform/notifications/dbus_notifier.hpp"
#include "platform/notifications/fake_notifier.hpp"

namespace {

using vx::platform::notifications::DbusNotifier;
using vx::platform::notifications::FakeNotifier;
using vx::platform::notifications::Shown;

// fail_next applies to a single call: the second show() fails and is not recorded, and the third
// works again. The final list therefore holds two entries, without the "lost" one.
TEST(FakeNotifier, KeepsWhatWasShownInOrderAndFailsOnlyWhenTold) {
  FakeNotifier notifier;
  ASSERT_TRUE(notifier.show("Screenshot Copied", "The screenshot has been copied to your clipboard").ok());
  notifier.fail_next("Server is busy");
  auto failed = notifier.show("Screenshot Saved", "lost");
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), "Server is busy");
  ASSERT_TRUE(notifier.show("Screenshot Saved", "Screenshot saved successfully").ok());
  EXPECT_EQ(notifier.shown(), (std::vector<Shown>{
                                  {"Screenshot Copied", "The screenshot has been copied to your clipboard"},
                                  {"Screenshot Saved", "Screenshot saved successfully"},
                              }));
}

TEST(FakeNotifier, TakesNotificationsFromSeveralThreads) {
  FakeNotifier notifier;
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    // The index is captured by value because the loop goes on changing it. The notifier is shared
    // by reference and outlives the threads, which are joined below.
    threads.emplace_back([&notifier, i] {
      for (int j = 0; j < 25; ++j) EXPECT_TRUE(notifier.show("t" + std::to_string(i), std::to_string(j)).ok());
    });
  }
  // Joining first makes the count final: 4 threads with 25 calls each give 100, and a lost entry
  // would show as less.
  for (auto& t : threads) t.join();
  EXPECT_EQ(notifier.shown().size(), 100u);
}

TEST(DbusNotifier, AnswersAnErrorWhenTheBusCannotBeReached) {
  DbusNotifier notifier({.bus_address = "unix:path=/nonexistent/vexamora-test-bus"});
  // The second attempt must fail in the same way, by trying to connect again.
  for (int attempt = 0; attempt < 2; ++attempt) {  // the failed connection is not kept
    auto shown = notifier.show("title", "body");
    ASSERT_FALSE(shown.ok());
    // Only the start is compared, since the rest describes the underlying failure.
    EXPECT_TRUE(shown.error().starts_with("Failed to connect to the session bus: ")) << shown.error();
  }
}

}  // namespace
