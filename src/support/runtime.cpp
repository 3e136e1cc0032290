#include "support/runtime.hpp"

#include <algorithm>
#include <cstdio>
#include <system_error>

namespace vx {

namespace {

// The runtime that owns the current thread, if any, and whether this thread (a pool worker)
// counts as one of the pool's workers right now.
thread_local detail::Blocker* tls_blocker = nullptr;
thread_local bool tls_holds_slot = false;
// Set by pool workers and blocking threads from their runtime. Elsewhere it stays
// default-constructed, with no stop state behind it, so it never reports a stop.
thread_local std::stop_token tls_stop;
thread_local Runtime* tls_runtime = nullptr;

// Saves the previous value rather than resetting to null, so a manual run nested inside another
// runtime's job hands the thread back to the outer runtime on return, also when unwinding.
class CurrentScope {
 public:
  explicit CurrentScope(Runtime* r) : saved_(tls_runtime) { tls_runtime = r; }
  ~CurrentScope() { tls_runtime = saved_; }
  CurrentScope(const CurrentScope&) = delete;
  CurrentScope& operator=(const CurrentScope&) = delete;

 private:
  Runtime* saved_;
};

class BlockerScope {
 public:
  explicit BlockerScope(detail::Blocker* b) : saved_(tls_blocker) { tls_blocker = b; }
  ~BlockerScope() { tls_blocker = saved_; }
  BlockerScope(const BlockerScope&) = delete;
  BlockerScope& operator=(const BlockerScope&) = delete;

 private:
  detail::Blocker* saved_;
};

// Empties both containers by swapping them into locals that are destroyed at the end of each pass,
// after the lock is gone. If destroying job A queues job B, the first pass destroys A, the second
// finds B, and the third finds nothing and returns.
template <class Map>
void drop_all(std::deque<Job>& queue, Map& timers, std::mutex& mu) {
  // Dropped outside the lock and until nothing is left: a dropped job may queue another.
  for (;;) {
    std::deque<Job> q;
    Map t;
    {
      std::lock_guard lock(mu);
      q.swap(queue);
      t.swap(timers);
    }
    if (q.empty() && t.empty()) return;
  }
}

}  // namespace

namespace detail {

void wait_ready(const std::function<bool()>& ready, const std::function<void()>& wait) {
  if (tls_blocker)
    tls_blocker->wait_ready(ready, wait);
  else
    wait();
}

// `e` must not be null: rethrowing is how the text is reached, and rethrowing a null pointer is
// undefined.
std::string describe(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    return x.what();
  } catch (...) {
    return "unknown exception";
  }
}

void report_panic(const PanicHandler& handler, std::string_view what) noexcept {
  try {
    if (handler) {
      handler(what);
    } else {
      // The line is built whole and written in one call, so reports from several threads do not
      // mix within a line.
      std::string line = "task failed: ";
      line.append(what);
      line.push_back('\n');
      std::fputs(line.c_str(), stderr);
    }
  } catch (...) {
    // A failing reporter must not take the thread down with it.
  }
}

void run_guarded(Job& job, const PanicHandler& handler) noexcept {
  try {
    job();
  } catch (...) {
    // Building the text can itself throw, for instance when memory runs out. Letting that leave a
    // noexcept function would end the process, so the report is given up instead.
    try {
      report_panic(handler, describe(std::current_exception()));
    } catch (...) {
    }
  }
}

}  // namespace detail

void block_in_place(const std::function<void()>& fn) {
  if (tls_blocker)
    tls_blocker->block_in_place(fn);
  else
    fn();
}

std::stop_token current_stop_token() { return tls_stop; }

// ---- Runtime ----

Runtime* Runtime::current() { return tls_runtime; }

void Runtime::set_panic_handler(PanicHandler handler) {
  std::lock_guard lock(panic_mu_);
  panic_handler_ = std::move(handler);
}

// Works on a copy of the handler, so the lock is not held while it runs: a slow handler does not
// hold up other threads, and one that calls set_panic_handler does not deadlock.
void Runtime::report_panic(std::string_view what) const {
  PanicHandler handler;
  {
    std::lock_guard lock(panic_mu_);
    handler = panic_handler_;
  }
  detail::report_panic(handler, what);
}

void Runtime::run_guarded(Job& job) const {
  try {
    job();
  } catch (...) {
    report_panic(detail::describe(std::current_exception()));
  }
}

// Goes by the calling thread, not by this object: a worker of one pool that waits for another
// runtime's task gives up its slot in its own pool.
void Runtime::drive_until(const std::function<bool()>& ready, const std::function<void()>& wait) {
  detail::wait_ready(ready, wait);
}

// ---- PoolRuntime ----

PoolRuntime::PoolRuntime(PoolOptions options)
    : target_workers_(options.workers ? options.workers
                                      : std::max<std::size_t>(4, std::thread::hardware_concurrency())),
      max_blocking_(std::max<std::size_t>(1, options.max_blocking)),
      keep_alive_(options.keep_alive),
      clock_(options.clock ? std::move(options.clock) : shared_system_clock()) {}

PoolRuntime::~PoolRuntime() { shutdown(); }

// After a stop the mutex is released before the job is dropped, since its destructor may submit
// again and mu_ is not recursive.
void PoolRuntime::spawn(Job job) {
  std::unique_lock lock(mu_);
  if (stopping_) {
    lock.unlock();
    return;  // `job` is dropped unrun
  }
  push_task_locked(std::move(job));
}

void PoolRuntime::spawn_blocking(Job job) {
  std::unique_lock lock(mu_);
  if (stopping_) {
    lock.unlock();
    return;
  }
  blocking_.push_back(std::move(job));
  // Compares with the queue length, not with zero, because a notified thread still counts as idle
  // until it has the lock again. With one idle thread, a first job gives 1 > 1 and starts nothing;
  // a second job right behind it gives 2 > 1 and starts a thread.
  if (blocking_.size() > idle_blocking_ && blocking_threads_ < max_blocking_) {
    ++blocking_threads_;
    try {
      start_thread_locked(&PoolRuntime::blocking_main);
    } catch (...) {
      --blocking_threads_;  // the job stays queued for a thread that frees up
      throw;
    }
  }
  blocking_cv_.notify_one();
}

void PoolRuntime::after(Clock::duration delay, Job job) {
  // Read before taking the lock, so time spent waiting for the mutex does not lengthen the delay.
  const auto deadline = deadline_after(clock_->now(), delay);
  std::unique_lock lock(mu_);
  if (stopping_) {
    lock.unlock();
    return;
  }
  // The sequence number keeps timers with equal deadlines apart in the map and in the order they
  // were submitted.
  timers_.emplace(std::pair{deadline, timer_seq_++}, std::move(job));
  if (!timer_thread_started_) {
    start_thread_locked(&PoolRuntime::timer_main);
    timer_thread_started_ = true;
  }
  // The new timer may be due before the one the timer thread is sleeping towards, so it is woken
  // to look at the front of the map again.
  timer_cv_.notify_one();
}

void PoolRuntime::sleep(Clock::duration d) {
  const auto deadline = deadline_after(clock_->now(), d);
  // The free function is meant here, not the member: it finds the pool that owns the calling
  // thread. The member would change this pool's worker count even when the caller is a worker of
  // another pool.
  vx::block_in_place([&] {
    std::unique_lock lock(mu_);
    while (!stopping_ && clock_->now() < deadline) clock_->wait_until(lock, stop_cv_, deadline);
  });
}

std::size_t PoolRuntime::blocking_threads() const {
  std::lock_guard lock(mu_);
  return blocking_threads_;
}

bool PoolRuntime::stop(std::chrono::milliseconds grace) {
  const auto deadline = std::chrono::steady_clock::now() + grace;
  {
    std::lock_guard lock(mu_);
    // Set under the lock so that a thread which has just seen it false is already waiting when the
    // notifications below go out, and cannot miss them.
    stopping_ = true;
  }
  // Called without the lock because stop callbacks run right here and may call into the runtime.
  // What they submit is refused, as stopping_ is already set.
  signal_stop();
  work_cv_.notify_all();
  blocking_cv_.notify_all();
  timer_cv_.notify_all();
  stop_cv_.notify_all();
  drop_all(tasks_, timers_, mu_);
  drop_all(blocking_, timers_, mu_);
  std::unique_lock lock(mu_);
  // Every thread lists itself in exited_ as the last thing it does under the lock.
  exited_cv_.wait_until(lock, deadline, [this] { return exited_.size() >= threads_.size(); });
  reap_locked();
  return threads_.empty();
}

// A zero grace makes stop() check once and move on; the joins here do the waiting. The handles are
// taken out first because a finishing thread needs mu_ to list itself, so joining under the lock
// would deadlock. The next pass finds the list empty and ends the loop.
void PoolRuntime::shutdown() {
  stop(std::chrono::milliseconds(0));
  for (;;) {
    std::list<std::thread> threads;
    {
      std::lock_guard lock(mu_);
      threads.swap(threads_);
      exited_.clear();
    }
    if (threads.empty()) break;
    for (auto& t : threads) t.join();
  }
}

void PoolRuntime::push_task_locked(Job job) {
  tasks_.push_back(std::move(job));
  // The same comparison as for blocking threads: idle workers that were notified but have not
  // woken yet are already spoken for by earlier tasks.
  if (tasks_.size() > idle_workers_) start_worker_locked();
  work_cv_.notify_one();
}

void PoolRuntime::start_worker_locked() {
  if (stopping_ || active_workers_ >= target_workers_) return;
  ++active_workers_;
  try {
    start_thread_locked(&PoolRuntime::worker_main);
  } catch (...) {
    --active_workers_;
    throw;
  }
}

// Needs mu_ held. Each body starts by locking mu_, so the new thread cannot list itself as exited
// before its handle is in threads_. Reaping first keeps finished threads from piling up in a
// long-running pool.
void PoolRuntime::start_thread_locked(void (PoolRuntime::*body)()) {
  reap_locked();
  threads_.emplace_back([this, body] { (this->*body)(); });
}

void PoolRuntime::reap_locked() {
  // Threads listed here have left their loop and hold no lock: joining is short.
  for (auto id : exited_) {
    auto it = std::find_if(threads_.begin(), threads_.end(),
                           [&](const std::thread& t) { return t.get_id() == id; });
    if (it != threads_.end()) {
      it->join();
      threads_.erase(it);
    }
  }
  exited_.clear();
}

void PoolRuntime::worker_main() {
  tls_runtime = this;
  tls_blocker = this;
  tls_holds_slot = true;
  tls_stop = stop_token();
  std::unique_lock lock(mu_);
  // A thread back from a blocking wait makes one worker too many; the first to get here retires.
  while (!stopping_ && active_workers_ <= target_workers_) {
    if (tasks_.empty()) {
      ++idle_workers_;
      work_cv_.wait(lock);
      --idle_workers_;
      continue;
    }
    Job job = std::move(tasks_.front());
    tasks_.pop_front();
    lock.unlock();
    run_guarded(job);
    // Destroys the job's captures while the lock is free. Left to the end of the iteration, that
    // would happen after lock.lock(), and a destructor that spawns would deadlock on mu_.
    job = Job();
    lock.lock();
  }
  --active_workers_;
  exited_.push_back(std::this_thread::get_id());
  exited_cv_.notify_all();
}

// Leaves tls_blocker unset: these threads hold no worker slot, so a wait inside a blocking job
// simply blocks.
void PoolRuntime::blocking_main() {
  tls_runtime = this;
  tls_stop = stop_token();
  std::unique_lock lock(mu_);
  for (;;) {
    if (!blocking_.empty()) {
      Job job = std::move(blocking_.front());
      blocking_.pop_front();
      lock.unlock();
      run_guarded(job);
      job = Job();
      lock.lock();
      continue;
    }
    if (stopping_) break;
    ++idle_blocking_;
    // Worked out anew for each idle spell, so keep_alive_ counts from the last job and not from
    // the thread's start.
    const auto deadline = deadline_after(clock_->now(), keep_alive_);
    bool expired = false;
    // A timeout counts only if the queue is still empty: a job that arrives just as the time runs
    // out is taken, not left behind by a retiring thread.
    while (blocking_.empty() && !stopping_ && !expired)
      expired = clock_->wait_until(lock, blocking_cv_, deadline) == std::cv_status::timeout &&
                blocking_.empty();
    --idle_blocking_;
    if (expired) break;
  }
  // Lowered under the same lock hold as the decision to leave, so spawn_blocking does not count on
  // a thread that is already going.
  --blocking_threads_;
  exited_.push_back(std::this_thread::get_id());
  exited_cv_.notify_all();
}

// Runs no job itself: a due job goes to the task queue, so a slow one cannot delay later timers.
// After each wait the loop starts over from the front of the map, which covers early wakes, new
// earlier timers and a stop.
void PoolRuntime::timer_main() {
  std::unique_lock lock(mu_);
  while (!stopping_) {
    if (timers_.empty()) {
      timer_cv_.wait(lock);
      continue;
    }
    auto first = timers_.begin();
    const auto deadline = first->first.first;
    if (clock_->now() < deadline) {
      clock_->wait_until(lock, timer_cv_, deadline);
      continue;
    }
    Job job = std::move(first->second);
    timers_.erase(first);
    push_task_locked(std::move(job));
  }
  exited_.push_back(std::this_thread::get_id());
  exited_cv_.notify_all();
}

void PoolRuntime::block_in_place(const std::function<void()>& fn) {
  // True for threads that are not workers and for a wait nested inside another. The slot is
  // already given up then, and giving it up twice would let the pool grow beyond its target.
  if (!tls_holds_slot) {
    fn();
    return;
  }
  {
    std::lock_guard lock(mu_);
    --active_workers_;
    try {
      if (tasks_.size() > idle_workers_) start_worker_locked();
    } catch (const std::system_error&) {
      // No thread to stand in: the queue waits for the next free slot, as it would anyway.
    }
  }
  tls_holds_slot = false;
  struct Rejoin {
    PoolRuntime* rt;
    ~Rejoin() {
      std::lock_guard lock(rt->mu_);
      ++rt->active_workers_;
      tls_holds_slot = true;
    }
  } rejoin{this};
  fn();
}

void PoolRuntime::wait_ready(const std::function<bool()>& ready, const std::function<void()>& wait) {
  if (!ready()) block_in_place(wait);
}

// ---- ManualRuntime ----

ManualRuntime::ManualRuntime(std::shared_ptr<ManualClock> clock) : clock_(std::move(clock)) {}

ManualRuntime::~ManualRuntime() { drop_all(queue_, timers_, mu_); }

void ManualRuntime::spawn(Job job) {
  std::lock_guard lock(mu_);
  queue_.push_back(std::move(job));
}

void ManualRuntime::spawn_blocking(Job job) { spawn(std::move(job)); }

void ManualRuntime::after(Clock::duration delay, Job job) {
  const auto deadline = deadline_after(clock_->now(), delay);
  std::lock_guard lock(mu_);
  timers_.emplace(std::pair{deadline, timer_seq_++}, std::move(job));
}

void ManualRuntime::sleep(Clock::duration d) {
  if (d > Clock::duration::zero()) clock_->advance(d);
}

// Stops at the current time: timers still in the future stay pending, unless a job's own wait or
// sleep moves the clock to them.
std::size_t ManualRuntime::run_until_idle() {
  BlockerScope scope(this);
  CurrentScope current(this);
  std::size_t ran = 0;
  while (run_one()) ++ran;
  return ran;
}

std::size_t ManualRuntime::pending() const {
  const auto now = clock_->now();
  std::lock_guard lock(mu_);
  const auto due = std::count_if(timers_.begin(), timers_.end(),
                                 [&](const auto& t) { return t.first.first <= now; });
  return queue_.size() + static_cast<std::size_t>(due);
}

bool ManualRuntime::run_one() {
  Job job;
  {
    const auto now = clock_->now();
    std::lock_guard lock(mu_);
    // Due timers join behind what is already queued. With the clock at 10, job A queued and timers
    // at 5 and 8, the order is A, then 5, then 8.
    while (!timers_.empty() && timers_.begin()->first.first <= now) {
      queue_.push_back(std::move(timers_.begin()->second));
      timers_.erase(timers_.begin());
    }
    if (queue_.empty()) return false;
    job = std::move(queue_.front());
    queue_.pop_front();
  }
  run_guarded(job);
  return true;
}

bool ManualRuntime::advance_to_next_timer() {
  Clock::time_point next;
  {
    std::lock_guard lock(mu_);
    if (timers_.empty()) return false;
    next = timers_.begin()->first.first;
  }
  const auto now = clock_->now();
  // The clock may have reached the deadline already; then nothing is advanced, and the next
  // run_one picks the timer up.
  if (next > now) clock_->advance(next - now);
  return true;
}

void ManualRuntime::block_in_place(const std::function<void()>& fn) { fn(); }

// Tries queued jobs first, then a jump to the next timer, and blocks for real last. Waiting on a
// task that a timer starts in 5 s moves the clock 5 s, runs the job and finds the result ready.
// Jobs run here nest on the waiting job's stack.
void ManualRuntime::wait_ready(const std::function<bool()>& ready, const std::function<void()>& wait) {
  while (!ready()) {
    if (run_one() || advance_to_next_timer()) continue;
    wait();  // nothing here can finish it: the result must come from another thread
    return;
  }
}

void ManualRuntime::drive_until(const std::function<bool()>& ready,
                                const std::function<void()>& wait) {
  BlockerScope scope(this);
  CurrentScope current(this);
  wait_ready(ready, wait);
}

// ---- Main thread ----

LoopMainThread::LoopMainThread(PanicHandler on_panic)
    : owner_(std::this_thread::get_id()), on_panic_(std::move(on_panic)) {}

// quit_ is checked and the job added under one lock, so nothing can enter the queue after run()
// has emptied it for the last time.
bool LoopMainThread::post(Job fn) {
  {
    std::lock_guard lock(mu_);
    if (quit_) return false;
    queue_.push_back(std::move(fn));
  }
  cv_.notify_one();
  return true;
}

bool LoopMainThread::is_main_thread() const { return std::this_thread::get_id() == owner_; }

void LoopMainThread::run() {
  std::unique_lock lock(mu_);
  while (!quit_) {
    if (queue_.empty()) {
      cv_.wait(lock);
      continue;
    }
    Job job = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    detail::run_guarded(job, on_panic_);
    job = Job();
    lock.lock();
  }
  std::deque<Job> dropped;
  dropped.swap(queue_);
  // `dropped` is destroyed before `lock`, being declared after it, so the mutex must be released
  // by hand: a dropped job's destructor may call post(), which then answers false instead of
  // deadlocking.
  lock.unlock();
}

void LoopMainThread::quit() {
  {
    std::lock_guard lock(mu_);
    quit_ = true;
  }
  cv_.notify_all();
}

ScheduledMainThread::ScheduledMainThread(std::function<void(Job)> schedule, PanicHandler on_panic)
    : owner_(std::this_thread::get_id()),
      schedule_(std::move(schedule)),
      on_panic_(std::move(on_panic)) {}

// `schedule_` is called after the lock is released, so a loop that runs the turn at once does not
// deadlock. If close() comes in between, the answer is still true, but the job is dropped and its
// turn finds nothing to do.
bool ScheduledMainThread::post(Job fn) {
  {
    std::lock_guard lock(state_->mu);
    if (state_->closed) return false;
    state_->jobs.push_back(std::move(fn));
  }
  // One turn per job, so work keeps its place among whatever else the loop runs. The turn holds
  // the state, not this object: a turn may come after the object is gone.
  schedule_([state = state_, on_panic = on_panic_] {
    Job job;
    {
      std::lock_guard lock(state->mu);
      if (state->closed || state->jobs.empty()) return;
      // Takes the oldest job, not necessarily the one whose post asked for this turn, so jobs keep
      // their queue order even if two threads' turns are scheduled the other way round.
      job = std::move(state->jobs.front());
      state->jobs.pop_front();
    }
    detail::run_guarded(job, on_panic);
  });
  return true;
}

bool ScheduledMainThread::is_main_thread() const { return std::this_thread::get_id() == owner_; }

void ScheduledMainThread::close() {
  std::deque<Job> dropped;
  {
    std::lock_guard lock(state_->mu);
    state_->closed = true;
    dropped.swap(state_->jobs);
  }
  // Destroyed here, outside the lock: a dropped invoke's waiter wakes with its error now.
}

ManualMainThread::ManualMainThread(PanicHandler on_panic)
    : owner_(std::this_thread::get_id()), on_panic_(std::move(on_panic)) {}

bool ManualMainThread::post(Job fn) {
  {
    std::lock_guard lock(mu_);
    queue_.push_back(std::move(fn));
  }
  cv_.notify_all();
  return true;
}

bool ManualMainThread::is_main_thread() const { return std::this_thread::get_id() == owner_; }

std::size_t ManualMainThread::run_pending() {
  std::size_t ran = 0;
  for (;;) {
    Job job;
    {
      std::lock_guard lock(mu_);
      if (queue_.empty()) return ran;
      job = std::move(queue_.front());
      queue_.pop_front();
    }
    detail::run_guarded(job, on_panic_);
    ++ran;
  }
}

// Counts jobs waiting now, not jobs ever posted: those already taken by run_pending() no longer
// count. A count of 0 returns at once.
void ManualMainThread::wait_for_work(std::size_t count) {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return queue_.size() >= count; });
}

std::size_t ManualMainThread::pending() const {
  std::lock_guard lock(mu_);
  return queue_.size();
}

}  // namespace vx
