/*
 * Drives runtimes, clocks and main-thread queues with small jobs and checks what those jobs leave
 * in channels, tasks and logs. The pool tests cross real threads, so they hand over through
 * channels, latches and futures. Where a pool test advances a ManualClock, it first waits for the
 * expected waiters, because an advance made too early could pass before a sleeper has set its
 * deadline. In the main-thread tests, work sent from another thread waits until the test's own
 * thread pumps it. The manual-runtime tests run their jobs on the test's thread, so order and
 * counts can be compared exactly.
 */
#include "support/runtime.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <functional>
#include <future>
#include <latch>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/channel.hpp"
#include "support/clock.hpp"
#include "support/http.hpp"
#include "support/test_server.hpp"

namespace {

using namespace std::chrono_literals;
using Strings = std::vector<std::string>;

// What a runtime's panic handler heard, in order.
struct PanicLog {
  std::pair<vx::Sender<std::string>, vx::Receiver<std::string>> ch = vx::channel<std::string>();
  // The closure holds its own copy of the sender, so it does not depend on the log's lifetime:
  // some tests declare the log after the runtime and so destroy it first. The text is copied
  // because a string_view does not own it.
  vx::PanicHandler handler() {
    return [tx = ch.first](std::string_view what) { (void)tx.send(std::string(what)); };
  }
  // Blocks until a report arrives, so a test may ask before the worker has failed.
  std::string next() { return ch.second.recv().value_or("<none>"); }
};

// ---- clocks ----

TEST(UnixSeconds, WholeSecondsSince1970AndZeroBefore) {
  using std::chrono::system_clock;
  const auto epoch = system_clock::time_point{};
  struct Case {
    system_clock::time_point wall;
    std::uint64_t expected;
  };
  // Fractions are cut, not rounded: 1999ms gives 1. The result is unsigned, so a wall time before
  // the epoch gives 0 instead of wrapping to a huge number.
  const std::vector<Case> cases = {
      {epoch + 1704067200s, 1704067200},
      {epoch + 1999ms, 1},
      {epoch, 0},
      {epoch - 500ms, 0},
      {epoch - 86400s, 0},
  };
  for (const auto& c : cases) {
    vx::ManualClock clock;
    clock.set_wall(c.wall);
    EXPECT_EQ(vx::unix_seconds(clock), c.expected) << c.wall.time_since_epoch().count();
  }
}

TEST(ManualClock, SleepersWakeWhenAnAdvanceReachesTheirDeadline) {
  vx::ManualClock clock;
  const auto start = clock.now();
  const auto wall_start = clock.wall();
  vx::Clock::time_point woke{};
  std::thread sleeper([&] {
    clock.sleep_for(3s);
    woke = clock.now();
  });
  // Without this wait the advances could run before sleep_for has fixed its deadline, and the
  // sleeper would then wait for time that nobody adds.
  clock.wait_for_waiters(1);
  // Two seconds leave the sleeper one short of its deadline; the next advance lands exactly on it,
  // so waking at 3s shows that reaching the deadline is enough.
  clock.advance(2s);
  clock.advance(1s);
  sleeper.join();
  // The sleeper wrote woke, so it is read only after the join.
  EXPECT_EQ(woke - start, 3s);
  EXPECT_EQ(clock.wall() - wall_start, 3s);
  EXPECT_EQ(clock.waiters(), 0u);
}

// ---- the pool runtime ----

TEST(PoolRuntime, RunsTasksAndDeliversTheirResults) {
  vx::PoolRuntime rt({.workers = 2});
  std::vector<vx::Task<int>> squares;
  for (int i = 0; i < 50; ++i) squares.push_back(rt.spawn_task([i] { return i * i; }));
  int sum = 0;
  for (auto& t : squares) sum += t.get();
  // The squares of 0 to 49 add up to 49 * 50 * 99 / 6 = 40425, so a lost or repeated task would
  // change the sum.
  EXPECT_EQ(sum, 40425);

  // A unique_ptr cannot be copied, so the result has to be moved all the way from the job to the
  // caller.
  auto owned = rt.spawn_blocking_task([] { return std::make_unique<std::string>("from the pool"); });
  EXPECT_EQ(*owned.get(), "from the pool");

  auto [tx, rx] = vx::channel<int>();
  rt.spawn([tx = tx] { (void)tx.send(1); });
  rt.spawn_blocking([tx = tx] { (void)tx.send(2); });
  // The two jobs may run on different threads and finish in either order; the set removes the
  // order from the comparison.
  std::set<int> got{*rx.recv(), *rx.recv()};
  EXPECT_EQ(got, (std::set<int>{1, 2}));
}

TEST(PoolRuntime, WhatABodyThrowsIsReportedAndTheWorkerSurvives) {
  struct Case {
    const char* via;
    std::function<void(vx::Runtime&, vx::Job)> submit;
  };
  // The same checks run for each way of submitting a job that has no waiter to receive its
  // exception.
  const std::vector<Case> cases = {
      {"spawn", [](vx::Runtime& rt, vx::Job j) { rt.spawn(std::move(j)); }},
      {"spawn_blocking", [](vx::Runtime& rt, vx::Job j) { rt.spawn_blocking(std::move(j)); }},
      {"after", [](vx::Runtime& rt, vx::Job j) { rt.after(0s, std::move(j)); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.via);
    // One worker and at most one blocking thread leave no spare thread to hide behind: later work
    // on either side needs the thread side that has just seen a job throw.
    vx::PoolRuntime rt({.workers = 1, .max_blocking = 1});
    PanicLog panics;
    rt.set_panic_handler(panics.handler());
    c.submit(rt, [] { throw std::runtime_error("boom"); });
    // An int has no what(), so the handler gets a fixed text instead of a message.
    c.submit(rt, [] { throw 42; });
    EXPECT_EQ(panics.next(), "boom");
    EXPECT_EQ(panics.next(), "unknown exception");
    EXPECT_EQ(rt.spawn_task([] { return 7; }).get(), 7);
  }
}

TEST(PoolRuntime, AFailedTaskReachesBothTheHandlerAndItsWaiter) {
  vx::PoolRuntime rt({.workers = 1});
  PanicLog panics;
  rt.set_panic_handler(panics.handler());
  auto failing = rt.spawn_task([]() -> int { throw std::invalid_argument("bad input"); });
  // The waiter gets the original exception type, while the handler hears only its text.
  EXPECT_THROW(failing.get(), std::invalid_argument);
  EXPECT_EQ(panics.next(), "bad input");

  // Here the handler itself throws while reporting. With a single worker, the last task below can
  // answer only if that second exception was contained too.
  rt.set_panic_handler([](std::string_view) { throw std::runtime_error("reporter broke"); });
  auto failing_again = rt.spawn_task([] { throw 1; });
  EXPECT_THROW(failing_again.get(), int);
  EXPECT_EQ(rt.spawn_task([] { return 3; }).get(), 3);
}

// Each level blocks on a task that runs the next level and adds one on the way back, so the result
// equals the depth. chain(rt, 6) called inside a task puts seven tasks in play, six of them
// waiting at the deepest point, which is more than the pools used here have workers.
int chain(vx::Runtime& rt, int depth) {
  if (depth == 0) return 0;
  return rt.spawn_task([&rt, depth] { return chain(rt, depth - 1); }).get() + 1;
}

TEST(PoolRuntime, TasksWaitingOnTasksDoNotStarveASmallPool) {
  for (std::size_t workers : {1u, 2u}) {
    SCOPED_TRACE(workers);
    vx::PoolRuntime rt({.workers = workers});
    EXPECT_EQ(rt.spawn_task([&] { return chain(rt, 6); }).get(), 6);

    // Every worker waits at once, each on work queued behind it.
    std::vector<vx::Task<int>> outer;
    // These tasks wait through block_on, where chain waits through get. The inner tasks return 0,
    // 1, 2 and 3, which gives the sum of 6.
    for (int i = 0; i < 4; ++i)
      outer.push_back(rt.spawn_task([&rt, i] { return rt.block_on(rt.spawn_task([i] { return i; })); }));
    int sum = 0;
    for (auto& t : outer) sum += t.get();
    EXPECT_EQ(sum, 6);
  }
}

TEST(PoolRuntime, ASleepingTaskLeavesItsWorkerToOthers) {
  auto clock = std::make_shared<vx::ManualClock>();
  vx::PoolRuntime rt({.workers = 1, .clock = clock});
  auto [tx, rx] = vx::channel<std::string>();
  // The clock stands still until the test moves it, so this job cannot finish early. Receiving
  // "other" first shows that the only worker was given up during the sleep.
  rt.spawn([&rt, tx = tx] {
    rt.sleep(1s);
    (void)tx.send("sleeper");
  });
  rt.spawn([tx = tx] { (void)tx.send("other"); });
  EXPECT_EQ(rx.recv(), "other");
  // The sleeper must be registered on the clock before the advance, or its one second would start
  // counting too late.
  clock->wait_for_waiters(1);
  clock->advance(1s);
  EXPECT_EQ(rx.recv(), "sleeper");
}

TEST(PoolRuntime, TimersFireInDeadlineOrderAsTheClockIsAdvanced) {
  auto clock = std::make_shared<vx::ManualClock>();
  vx::PoolRuntime rt({.workers = 1, .clock = clock});
  auto [tx, rx] = vx::channel<int>();
  // The later deadline is registered first, so firing in order of registration would deliver 10
  // before 5.
  rt.after(10s, [tx = tx] { (void)tx.send(10); });
  rt.after(5s, [tx = tx] { (void)tx.send(5); });
  clock->wait_for_waiters(1);
  clock->advance(5s);
  EXPECT_EQ(rx.recv(), 5);
  // Once something waits on the clock again, the first firing is over, and the empty channel shows
  // that the 10s timer did not go off with the 5s one.
  clock->wait_for_waiters(1);
  EXPECT_EQ(rx.try_recv().error(), vx::RecvError::Empty);
  clock->advance(5s);
  EXPECT_EQ(rx.recv(), 10);
}

TEST(PoolRuntime, BlockingPoolGrowsPastTheWorkerCount) {
  constexpr int kJobs = 6;
  auto clock = std::make_shared<vx::ManualClock>();  // keeps idle threads from expiring
  vx::PoolRuntime rt({.workers = 1, .clock = clock});
  std::latch all_running(kJobs);  // only passes if every job runs at once
  std::vector<vx::Task<void>> jobs;
  for (int i = 0; i < kJobs; ++i) jobs.push_back(rt.spawn_blocking_task([&] { all_running.arrive_and_wait(); }));
  for (auto& j : jobs) j.get();
  // Threads that have finished their job stay in the count while idle, so the total is still one
  // for each job.
  EXPECT_EQ(rt.blocking_threads(), static_cast<std::size_t>(kJobs));
}

TEST(PoolRuntime, BlockingPoolStopsGrowingAtItsCap) {
  auto clock = std::make_shared<vx::ManualClock>();
  vx::PoolRuntime rt({.workers = 1, .max_blocking = 2, .clock = clock});
  std::promise<void> open;
  // A shared_future can be copied into each job, and one set_value then releases all of them.
  std::shared_future<void> gate = open.get_future().share();
  auto [tx, rx] = vx::channel<int>();
  for (int i = 0; i < 3; ++i)
    rt.spawn_blocking([i, gate, tx = tx] {
      (void)tx.send(i);
      // Holding the gate keeps both permitted threads busy, so the third job has to stay queued.
      gate.wait();
    });
  // Only two starts can arrive while the gate is shut; which jobs they are does not matter.
  std::set<int> started{*rx.recv(), *rx.recv()};
  EXPECT_EQ(rt.blocking_threads(), 2u);
  open.set_value();
  // The third job starts once a thread is released, and the count of 2 below shows that it reused
  // one.
  started.insert(*rx.recv());
  EXPECT_EQ(started, (std::set<int>{0, 1, 2}));
  EXPECT_EQ(rt.blocking_threads(), 2u);
}

TEST(PoolRuntime, IdleBlockingThreadsExitAfterTheKeepAlive) {
  auto clock = std::make_shared<vx::ManualClock>();
  vx::PoolRuntime rt({.workers = 1, .keep_alive = 10s, .clock = clock});
  // Neither job can finish before the other has started, which forces two threads; without the
  // latch one thread could run both jobs in turn.
  std::latch both(2);
  auto a = rt.spawn_blocking_task([&] { both.arrive_and_wait(); });
  auto b = rt.spawn_blocking_task([&] { both.arrive_and_wait(); });
  a.get();
  b.get();
  clock->wait_for_waiters(2);  // both threads idle
  // One nanosecond short of the keep-alive both threads must remain, so the limit is tested from
  // both sides.
  clock->advance(10s - 1ns);
  EXPECT_EQ(rt.blocking_threads(), 2u);
  // This completes the 10s. The threads leave on their own time after waking, so the count is
  // polled until it reaches 0; the job after that shows that the pool can grow again from nothing.
  clock->advance(1ns);
  while (rt.blocking_threads() != 0) std::this_thread::yield();
  EXPECT_EQ(rt.spawn_blocking_task([] { return 5; }).get(), 5);
}

TEST(PoolRuntime, ShutdownDropsWorkThatHasNotStarted) {
  auto rt = std::make_unique<vx::PoolRuntime>(vx::PoolOptions{.workers = 1});
  std::promise<void> open;
  std::shared_future<void> gate = open.get_future().share();
  auto [tx, rx] = vx::channel<int>();
  rt->spawn([gate, tx = tx] {
    (void)tx.send(1);
    gate.wait();  // holds the only worker
  });
  // The message proves that the only worker is inside the held job, so the task spawned next
  // cannot start.
  ASSERT_EQ(rx.recv(), 1);
  auto queued = rt->spawn_task([] { return 2; });
  std::promise<int> by_timer;
  vx::Task<int> timed(by_timer.get_future());
  // The promise lives inside the timer's job. Dropping the job destroys the promise unset, and the
  // waiter then gets std::future_error instead of waiting for an hour that never passes.
  rt->after(1h, [p = std::move(by_timer)]() mutable { p.set_value(3); });

  // Shutdown runs on a thread of its own because the gate opens only after the next two checks; if
  // it waited here for the held job, the test would deadlock.
  std::thread closer([&] { rt->shutdown(); });
  // The gate is still shut, so dropped work fails its waiters without waiting for the running job
  // to end.
  EXPECT_THROW(queued.get(), std::future_error);
  EXPECT_THROW(timed.get(), std::future_error);
  open.set_value();
  closer.join();
  // A task given to a stopped runtime fails in the same way as one dropped from its queue.
  EXPECT_THROW(rt->spawn_task([] { return 4; }).get(), std::future_error);
}

// Stopping drops what has not started and ends the waits of what has: a pending timer, a
// sleep and an HTTP request that the server holds. No time passes on the runtime's clock, and
// the server never answers: each ends because of the stop.
TEST(PoolRuntime, StopCancelsTimersSleepsAndRequestsInFlight) {
  // Declared before the runtime so that it is destroyed after it: the jobs send requests to this
  // server.
  vx::testing::TestServer server;
  server.on("GET", "/held", [&](const httplib::Request&, httplib::Response& res) {
    server.wait_for_release();
    res.set_content("late", "text/plain");
  });
  auto clock = std::make_shared<vx::ManualClock>();
  const auto start = clock->now();
  vx::PoolRuntime rt({.workers = 2, .clock = clock});

  std::promise<int> by_timer;
  vx::Task<int> timed(by_timer.get_future());
  rt.after(1h, [p = std::move(by_timer)]() mutable { p.set_value(1); });
  auto sleeper = rt.spawn_task([&rt] {
    rt.sleep(1h);
    return std::string("woke");
  });
  // One request from a task worker, one from the blocking pool: both watch the runtime's stop.
  auto fetch = [url = server.url("/held")] { return vx::http::get(vx::http::Client(), url); };
  auto from_task = rt.spawn_task(fetch);
  auto from_blocking = rt.spawn_blocking_task(fetch);
  // Both requests must have reached the server before the stop; otherwise they could be cancelled
  // before being in flight.
  ASSERT_TRUE(server.wait_for_requests(2));
  clock->wait_for_waiters(2);  // the timer thread and the sleeper

  EXPECT_TRUE(rt.stop(30s));  // a bound on a broken build, never reached
  EXPECT_THROW(timed.get(), std::future_error);
  // A stopped sleep returns normally instead of throwing, so the task goes on and delivers its
  // value although no time has passed.
  EXPECT_EQ(sleeper.get(), "woke");
  for (auto* request : {&from_task, &from_blocking}) {
    // Cancellation comes back as an error inside the outcome, so get itself does not throw.
    const vx::http::Outcome outcome = request->get();
    ASSERT_FALSE(outcome.ok());
    EXPECT_EQ(outcome.error().kind(), vx::http::ErrorKind::Cancelled);
  }
  EXPECT_EQ(clock->now(), start);
  EXPECT_FALSE(vx::current_stop_token().stop_possible());  // not a runtime thread
}

// ---- main thread ----

TEST(MainThread, InvokeFromAWorkerWaitsForThePumpWithoutHoldingTheWorker) {
  vx::ManualMainThread main;
  vx::PoolRuntime rt({.workers = 1});
  // The lambda reports where it ran: true means that it was carried from the worker to the thread
  // that pumps.
  auto on_main = rt.spawn_task([&] { return main.invoke([&] { return main.is_main_thread(); }); });
  auto fails = rt.spawn_task([&] { return main.invoke([]() -> int { throw std::runtime_error("nope"); }); });
  EXPECT_EQ(rt.spawn_task([] { return 1; }).get(), 1);  // the worker is free while both wait

  // Both invokes must be queued before the pump runs, or run_pending could return fewer than 2.
  main.wait_for_work(2);
  EXPECT_EQ(main.run_pending(), 2u);
  EXPECT_TRUE(on_main.get());
  // The exception passes through two waits: from the pumped job to the invoke in the worker's
  // task, then from that task to this get.
  EXPECT_THROW(fails.get(), std::runtime_error);
}

TEST(MainThread, InvokeOnTheMainThreadRunsInline) {
  vx::ManualMainThread manual;
  EXPECT_EQ(manual.invoke([] { return 5; }), 5);
  // An inline call does not pass through the queue, so nothing is left to pump.
  EXPECT_EQ(manual.pending(), 0u);

  vx::LoopMainThread loop;  // not running: inline or it would never answer
  EXPECT_EQ(loop.invoke([] { return 6; }), 6);
}

TEST(MainThread, LoopRunsWorkInOrderUntilQuitThenRefusesMore) {
  PanicLog panics;
  vx::LoopMainThread loop(panics.handler());
  Strings order;
  int answer = 0;
  // run() occupies the test's thread, so the work has to come from another one. The invoke returns
  // before the posts are made, which fixes the order of all four jobs.
  std::thread other([&] {
    answer = loop.invoke([&] {
      order.push_back("invoke");
      return 5;
    });
    // A posted job has no waiter, so its exception goes to the panic handler and the loop carries
    // on with the next job.
    loop.post([] { throw std::runtime_error("bad"); });
    loop.post([&] { order.push_back("after failure"); });
    // Quitting from inside the loop, as the last job, lets everything posted before it run first.
    loop.post([&] { loop.quit(); });
  });
  loop.run();
  other.join();

  EXPECT_EQ(answer, 5);
  EXPECT_EQ(order, (Strings{"invoke", "after failure"}));
  EXPECT_EQ(panics.next(), "bad");
  EXPECT_FALSE(loop.post([] {}));
  // On the main thread an invoke runs inline, so only a call from another thread can show the
  // refusal.
  std::thread late([&] { EXPECT_THROW(loop.invoke([] { return 1; }), std::runtime_error); });
  late.join();
}

// A loop that runs one turn when asked, as the GTK main loop runs idle callbacks.
class TurnLoop {
 public:
  // The returned function keeps a pointer to this loop, so the loop must outlive whatever
  // schedules through it. It may be called from any thread: the queue is changed under the lock.
  std::function<void(vx::Job)> schedule() {
    return [this](vx::Job turn) {
      {
        std::lock_guard lock(mu_);
        turns_.push_back(std::move(turn));
      }
      cv_.notify_all();
    };
  }
  // Returns once at least n turns are queued and takes none of them, so a following run_turns
  // still finds them.
  void wait_for_turns(std::size_t n) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return turns_.size() >= n; });
  }
  std::size_t run_turns() {
    std::deque<vx::Job> turns;
    {
      std::lock_guard lock(mu_);
      // The batch is taken out under the lock and run without it, so a turn may schedule another
      // without deadlocking. Such a turn waits for the next call and is not in the returned count.
      turns.swap(turns_);
    }
    for (auto& turn : turns) turn();
    return turns.size();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<vx::Job> turns_;
};

// Work still queued when the loop ends fails its waiter at once instead of leaving it waiting
// for good, and so does every later invoke; the loop's leftover turns then run nothing.
TEST(MainThread, WorkLeftWhenTheLoopEndsFailsItsWaitersAtOnce) {
  TurnLoop loop;
  PanicLog panics;
  // Held by pointer so that the test can destroy it while one of its turns is still in the loop.
  auto main = std::make_unique<vx::ScheduledMainThread>(loop.schedule(), panics.handler());
  vx::PoolRuntime rt({.workers = 1});
  auto answered = rt.spawn_task([&] { return main->invoke([&] { return main->is_main_thread(); }); });
  // The invoke's turn is queued before the post below, and each of the two pieces of work brings
  // its own turn, hence the 2 that run_turns returns.
  loop.wait_for_turns(1);
  EXPECT_TRUE(main->post([] { throw std::runtime_error("bad"); }));
  EXPECT_EQ(loop.run_turns(), 2u);
  EXPECT_TRUE(answered.get());
  EXPECT_EQ(panics.next(), "bad");

  bool ran = false;
  auto stranded = rt.spawn_task([&] { return main->invoke([&] { return ran = true; }); });
  loop.wait_for_turns(1);
  main->close();  // the loop has ended with the invoke still queued
  // Caught by hand because EXPECT_THROW checks only the type, and the message matters here too.
  try {
    stranded.get();
    ADD_FAILURE() << "a stranded invoke answered";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "the main thread runs no more work");
  }
  EXPECT_FALSE(main->post([&] { ran = true; }));
  // Sent through a worker because an invoke on the main thread would not need the queue.
  EXPECT_THROW(rt.spawn_task([&] { return main->invoke([] { return 1; }); }).get(), std::runtime_error);

  main.reset();
  // Only the stranded invoke left a turn behind; the refused calls after close scheduled none.
  // That turn still gets called after its owner is gone, and must do nothing.
  EXPECT_EQ(loop.run_turns(), 1u);
  EXPECT_FALSE(ran);
}

// ---- the manual runtime ----

class ManualRuntimeTest : public ::testing::Test {
 protected:
  vx::ManualRuntime rt;
  Strings log;
  // The job keeps its own copy of the text and appends it to the fixture's log when it runs.
  std::function<void()> note(std::string s) {
    return [this, s] { log.push_back(s); };
  }
};

TEST_F(ManualRuntimeTest, RunsNothingUntilAskedThenAllInQueueOrder) {
  rt.spawn([this] {
    log.push_back("a");
    // Queued while "a" is running, so it goes behind "b", yet the same run_until_idle still
    // reaches it and counts it: 3 jobs from 2 pending.
    rt.spawn(note("c"));
  });
  rt.spawn_blocking(note("b"));
  EXPECT_TRUE(log.empty());
  EXPECT_EQ(rt.pending(), 2u);
  EXPECT_EQ(rt.run_until_idle(), 3u);
  EXPECT_EQ(log, (Strings{"a", "b", "c"}));
  EXPECT_EQ(rt.run_until_idle(), 0u);
}

TEST_F(ManualRuntimeTest, TimersFireExactlyWhenTheClockReachesThem) {
  rt.after(10s, note("t10"));
  rt.after(5s, note("t5 first"));
  rt.after(5s, note("t5 second"));
  rt.after(0s, note("t0"));
  struct Step {
    vx::Clock::duration advance;
    Strings fired;
  };
  // The log is not cleared between steps, so each row lists all that has fired so far. The steps
  // land at 0s, 5s - 1ns, 5s, 10s - 1ns and 10s, and equal deadlines fire in the order they were
  // registered.
  const std::vector<Step> steps = {
      {0s, {"t0"}},
      {5s - 1ns, {"t0"}},
      {1ns, {"t0", "t5 first", "t5 second"}},
      {5s - 1ns, {"t0", "t5 first", "t5 second"}},
      {1ns, {"t0", "t5 first", "t5 second", "t10"}},
  };
  for (const auto& s : steps) {
    rt.manual_clock().advance(s.advance);
    rt.run_until_idle();
    EXPECT_EQ(log, s.fired) << "at " << rt.clock().now().time_since_epoch().count();
  }
}

TEST_F(ManualRuntimeTest, WaitingInsideATaskRunsTheQueueInline) {
  rt.spawn([this] {
    auto inner = rt.spawn_task([this] {
      log.push_back("inner");
      return 2;
    });
    log.push_back("waiting");
    // No other thread can run the inner task, so get works through the queue itself. "queued
    // earlier" was added before the outer task began and therefore runs ahead of "inner".
    log.push_back("got " + std::to_string(inner.get()));
  });
  rt.spawn(note("queued earlier"));
  rt.run_until_idle();
  EXPECT_EQ(log, (Strings{"waiting", "queued earlier", "inner", "got 2"}));

  EXPECT_EQ(rt.block_on(rt.spawn_task([] { return 7; })), 7);
}

TEST_F(ManualRuntimeTest, WaitingOnlyOnATimerMovesTheClockToIt) {
  std::promise<int> by_timer;
  vx::Task<int> timed(by_timer.get_future());
  rt.after(30s, [p = std::move(by_timer)]() mutable { p.set_value(1); });
  const auto start = rt.clock().now();
  // With no job ready, block_on jumps the clock to the next deadline instead of hanging, so
  // exactly 30s pass.
  EXPECT_EQ(rt.block_on(std::move(timed)), 1);
  EXPECT_EQ(rt.clock().now() - start, 30s);
}

TEST_F(ManualRuntimeTest, SleepMovesTheClockAndDueTimersRunAfterTheSleeper) {
  rt.after(1s, note("timer"));
  rt.spawn([this] {
    log.push_back("before");
    // The sleep moves the clock 2s, past the timer's 1s, but does not run the timer in the middle
    // of this task; it fires only after "after" is logged.
    rt.sleep(2s);
    log.push_back("after");
  });
  const auto start = rt.clock().now();
  rt.run_until_idle();
  EXPECT_EQ(log, (Strings{"before", "after", "timer"}));
  EXPECT_EQ(rt.clock().now() - start, 2s);
}

TEST_F(ManualRuntimeTest, FailuresAreContainedEvenWhenTheReporterFails) {
  PanicLog panics;
  rt.set_panic_handler(panics.handler());
  rt.spawn([] { throw std::runtime_error("first"); });
  rt.spawn(note("still runs"));
  rt.run_until_idle();
  EXPECT_EQ(panics.next(), "first");

  rt.set_panic_handler([](std::string_view) { throw std::logic_error("reporter broke"); });
  rt.spawn([] { throw std::runtime_error("second"); });
  rt.spawn(note("runs too"));
  // The count includes the job that threw, and the one behind it still runs although the handler
  // failed.
  EXPECT_EQ(rt.run_until_idle(), 2u);
  EXPECT_EQ(log, (Strings{"still runs", "runs too"}));
}

TEST(ManualRuntime, DroppingItFailsTheWaitersOfUnrunTasks) {
  vx::Task<int> orphan;
  {
    vx::ManualRuntime rt;
    // The task is declared outside the block so that it outlives the runtime; destroying the unrun
    // job then breaks its promise.
    orphan = rt.spawn_task([] { return 1; });
  }
  EXPECT_THROW(orphan.get(), std::future_error);
}

// Code started from a task can ask which runtime it runs in, and learns that it runs in none
// anywhere else (the test's own thread, a thread of its own, the main loop).
TEST(CurrentRuntime, KnownOnTheRuntimesThreadsOnly) {
  EXPECT_EQ(vx::Runtime::current(), nullptr);
  vx::PoolRuntime pool(vx::PoolOptions{.workers = 1});
  EXPECT_EQ(pool.spawn_task([] { return vx::Runtime::current(); }).get(), &pool);
  EXPECT_EQ(pool.spawn_blocking_task([] { return vx::Runtime::current(); }).get(), &pool);
  // A thread started from a task belongs to no runtime.
  auto from_thread = pool.spawn_task([] {
    // Starts out as the pool's address, so a null result can only come from the new thread's own
    // answer.
    vx::Runtime* seen = vx::Runtime::current();
    std::thread([&seen] { seen = vx::Runtime::current(); }).join();
    return seen;
  });
  EXPECT_EQ(from_thread.get(), nullptr);

  vx::ManualRuntime manual;
  vx::Runtime* in_manual = nullptr;
  manual.spawn_blocking([&] { in_manual = vx::Runtime::current(); });
  manual.run_until_idle();
  EXPECT_EQ(in_manual, &manual);
  // Waiting on a manual task from outside runs it as the runtime's own.
  EXPECT_EQ(manual.block_on(manual.spawn_task([] { return vx::Runtime::current(); })), &manual);
  // The manual runtime ran its jobs on this very thread, so it has to put the previous value back
  // afterwards.
  EXPECT_EQ(vx::Runtime::current(), nullptr);
}

}  // namespace
