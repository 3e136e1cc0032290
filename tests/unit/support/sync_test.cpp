/*
 * Checks a write-once cell and a mutex that stays marked after a holder fails. The cell tests race
 * or fail its initialisers and then look at what was stored. The mutex tests share a helper that
 * throws while holding the lock, and then try the lock again from the same or another thread.
 */
#include "support/sync.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <map>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

TEST(OnceCell, RacingInitialisersRunOnceAndAllSeeTheSameValue) {
  constexpr int kThreads = 8;
  vx::OnceCell<std::string> cell;
  EXPECT_EQ(cell.get(), nullptr);

  std::atomic<int> runs{0};
  std::latch start(kThreads);
  std::vector<const std::string*> seen(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i)
    threads.emplace_back([&, i] {
      // The latch releases all threads together so that their calls overlap.
      start.arrive_and_wait();
      // Addresses are kept, not copies, so the test can tell one shared value from equal ones.
      // Each thread writes only its own slot.
      seen[i] = &cell.get_or_init([&] {
        ++runs;
        return "made by " + std::to_string(i);
      });
    });
  for (auto& t : threads) t.join();

  EXPECT_EQ(runs.load(), 1);
  ASSERT_NE(cell.get(), nullptr);
  for (const auto* p : seen) EXPECT_EQ(p, cell.get());
  EXPECT_FALSE(cell.set("late"));
  // Any thread may win, so only the start of the text is fixed.
  EXPECT_EQ(cell.get()->rfind("made by ", 0), 0u);
}

TEST(OnceCell, SetFillsOnlyAnEmptyCellAndAFailedInitLeavesItEmpty) {
  vx::OnceCell<int> cell;
  EXPECT_THROW(cell.get_or_init([]() -> int { throw std::runtime_error("no"); }), std::runtime_error);
  EXPECT_EQ(cell.get(), nullptr);
  EXPECT_TRUE(cell.set(1));
  EXPECT_FALSE(cell.set(2));
  EXPECT_EQ(cell.get_or_init([] { return 3; }), 1);
}

using Table = std::map<std::string, int>;

// The guard lives inside the try block, so the exception unwinds through it while the lock is
// held; that is what poisons the mutex.
void fail_while_holding(vx::PoisonMutex<Table>& m) {
  try {
    auto guard = m.lock();
    ASSERT_TRUE(guard.ok());
    guard->get()["half"] = 1;
    throw std::runtime_error("holder failed");
  } catch (const std::runtime_error&) {
  }
}

TEST(PoisonMutex, GivesAccessToItsDataUntilAHolderFails) {
  vx::PoisonMutex<Table> m;
  {
    auto guard = m.lock();
    ASSERT_TRUE(guard.ok());
    guard->get()["a"] = 1;
  }
  {
    auto guard = m.lock();
    ASSERT_TRUE(guard.ok());
    EXPECT_EQ((**guard).at("a"), 1);
  }
  EXPECT_FALSE(m.is_poisoned());

  fail_while_holding(m);
  EXPECT_TRUE(m.is_poisoned());
  for (int attempt = 0; attempt < 2; ++attempt) {  // the mark is never cleared
    auto guard = m.lock();
    ASSERT_FALSE(guard.ok());
    EXPECT_EQ(guard.error(), "poisoned lock: another task failed inside");
  }
}

TEST(PoisonMutex, PoisonReachesOtherThreadsAndTheLockIsFree) {
  vx::PoisonMutex<Table> m;
  std::thread holder([&] { fail_while_holding(m); });
  holder.join();
  std::thread other([&] { EXPECT_EQ(m.lock().error(), vx::kPoisonedLock); });
  other.join();
}

// Taking and leaving the lock inside a destructor that runs during unwinding is a normal use,
// not a failure inside the lock.
struct LocksOnTheWayOut {
  vx::PoisonMutex<Table>& m;
  ~LocksOnTheWayOut() {
    // One exception is already in flight when the lock is taken and when it is released, so the
    // mere presence of one must not count as a failure of this holder.
    auto guard = m.lock();
    if (guard.ok()) guard->get()["cleanup"] = 1;
  }
};

TEST(PoisonMutex, ALockTakenDuringUnrelatedUnwindingDoesNotPoison) {
  vx::PoisonMutex<Table> m;
  try {
    LocksOnTheWayOut cleanup{m};
    throw std::runtime_error("unrelated");
  } catch (const std::runtime_error&) {
  }
  EXPECT_FALSE(m.is_poisoned());
  auto guard = m.lock();
  ASSERT_TRUE(guard.ok());
  EXPECT_EQ(guard->get().count("cleanup"), 1u);
}

}  // namespace
