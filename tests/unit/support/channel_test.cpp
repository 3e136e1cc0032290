#include "support/channel.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/clock.hpp"

namespace {

using namespace std::chrono_literals;
using vx::RecvError;

TEST(Channel, DeliversInOrderAndDrainsBeforeReportingDisconnection) {
  auto [tx, rx] = vx::channel<std::string>();
  for (const char* s : {"a", "b", "c"}) ASSERT_TRUE(tx.send(s).ok());
  { auto gone = std::move(tx); }  // the last sender leaves with three messages queued

  std::vector<std::string> got;
  while (auto m = rx.recv()) got.push_back(*m);
  EXPECT_EQ(got, (std::vector<std::string>{"a", "b", "c"}));
  auto again = rx.try_recv();
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error(), RecvError::Disconnected);
}

TEST(Channel, ManySendersOnThreadsKeepEachSendersOrder) {
  constexpr int kThreads = 4, kEach = 500;
  auto [tx, rx] = vx::channel<std::pair<int, int>>();
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([t, tx = tx] {
      for (int i = 0; i < kEach; ++i) ASSERT_TRUE(tx.send({t, i}).ok());
    });
  tx = vx::Sender<std::pair<int, int>>();  // only the threads' copies remain

  std::vector<int> next(kThreads, 0);
  int total = 0;
  while (auto m = rx.recv()) {
    EXPECT_EQ(m->second, next[m->first]++) << "sender " << m->first;
    ++total;
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(total, kThreads * kEach);
}

// A receiver that sleeps on something else is woken by each send, and finds the message there.
TEST(Channel, TheSendHookRunsAfterTheMessageIsQueued) {
  auto [tx, rx] = vx::channel<int>();
  ASSERT_TRUE(tx.send(1).ok());  // before a hook: nothing to run
  std::vector<int> seen_by_hook;
  rx.on_send([&, &rx = rx] {
    auto m = rx.try_recv();
    seen_by_hook.push_back(m.ok() ? *m : -1);
  });
  ASSERT_TRUE(tx.send(2).ok());
  ASSERT_TRUE(tx.send(3).ok());
  EXPECT_EQ(seen_by_hook, (std::vector<int>{1, 2}));
  EXPECT_EQ(*rx.try_recv(), 3);
}

TEST(Channel, SendFailsOnceTheReceiverIsGone) {
  auto [tx, rx] = vx::channel<int>();
  auto copy = tx;
  { auto gone = std::move(rx); }
  for (const auto* sender : {&tx, &copy}) {
    auto r = sender->send(1);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "sending on a closed channel");
  }
  EXPECT_EQ(vx::Sender<int>().send(1).error(), "sending on a closed channel");
}

TEST(Channel, OnlyTheLastLiveSenderDisconnects) {
  auto [tx, rx] = vx::channel<int>();
  auto copy = tx;
  auto moved = std::move(tx);
  { auto drop = std::move(tx); }  // a moved-from sender counts for nothing
  { auto drop = std::move(copy); }
  EXPECT_EQ(rx.try_recv().error(), RecvError::Empty);

  std::thread blocked([&rx = rx] { EXPECT_EQ(rx.recv(), std::nullopt); });
  { auto drop = std::move(moved); }  // wakes the blocked receive
  blocked.join();
  EXPECT_EQ(vx::Receiver<int>().recv(), std::nullopt);
}

// A queued message that holds a sender of its own channel must not keep the channel (or
// itself) alive, nor deadlock, once the receiver goes.
struct Loop {
  vx::Sender<Loop> back;
  std::shared_ptr<int> token;
};

TEST(Channel, DroppingTheReceiverReleasesQueuedMessages) {
  auto token = std::make_shared<int>(0);
  {
    auto [tx, rx] = vx::channel<Loop>();
    ASSERT_TRUE(tx.send(Loop{tx, token}).ok());
    EXPECT_EQ(token.use_count(), 2);
    { auto gone = std::move(rx); }
    EXPECT_EQ(token.use_count(), 1);
    EXPECT_FALSE(tx.send(Loop{tx, token}).ok());
  }
  EXPECT_EQ(token.use_count(), 1);
}

class RecvTimeout : public ::testing::Test {
 protected:
  vx::ManualClock clock;
  std::pair<vx::Sender<int>, vx::Receiver<int>> ch = vx::channel<int>();
  vx::Sender<int>& tx = ch.first;
  vx::Receiver<int>& rx = ch.second;
};

TEST_F(RecvTimeout, AnswersAQueuedMessageOrTimesOutAtOnceWithNoTimeLeft) {
  ASSERT_TRUE(tx.send(4).ok());
  EXPECT_EQ(*rx.recv_timeout(0s, clock), 4);
  EXPECT_EQ(rx.recv_timeout(0s, clock).error(), RecvError::Timeout);
  EXPECT_EQ(clock.waiters(), 0u);
}

TEST_F(RecvTimeout, TimesOutWhenTheClockReachesTheDeadline) {
  vx::Result<int, RecvError> got = vx::Err{RecvError::Empty};
  std::thread waiting([&] { got = rx.recv_timeout(5s, clock); });
  clock.wait_for_waiters(1);
  clock.advance(5s);
  waiting.join();
  EXPECT_EQ(got.error(), RecvError::Timeout);
}

TEST_F(RecvTimeout, StillWaitsJustBeforeTheDeadline) {
  vx::Result<int, RecvError> got = vx::Err{RecvError::Empty};
  std::thread waiting([&] { got = rx.recv_timeout(5s, clock); });
  clock.wait_for_waiters(1);
  clock.advance(5s - 1ns);
  ASSERT_TRUE(tx.send(9).ok());
  waiting.join();
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, 9);
}

TEST_F(RecvTimeout, ReportsDisconnectionNotTimeout) {
  vx::Result<int, RecvError> got = vx::Err{RecvError::Empty};
  std::thread waiting([&] { got = rx.recv_timeout(5s, clock); });
  clock.wait_for_waiters(1);
  { auto drop = std::move(tx); }
  waiting.join();
  EXPECT_EQ(got.error(), RecvError::Disconnected);
}

}  // namespace
