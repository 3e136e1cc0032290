#pragma once
// The program's one async runtime: a fixed pool of task workers, a growable pool for work that
// blocks, timers on an injectable clock, and waitable task handles. Also the main-thread
// executor seam that the GTK shell fills.
//
// Waiting inside a task: a worker that is about to block (Task::get, block_on, sleep,
// MainThread::invoke, block_in_place) gives up its worker slot for the length of the wait, so
// a fresh worker thread can run the queue meanwhile, and takes a slot back afterwards; the
// surplus thread retires when its task is done. So a task waiting on another task never
// starves the pool, however small.
//
// Every task body runs guarded: what it throws is reported through the panic handler and never
// ends the process; a task with a result also hands the exception to whoever waits on it.
//
// Stopping: a runtime's stop token is signalled when it stops. Blocking calls made inside its
// tasks watch it through current_stop_token() (the HTTP client aborts, sleeps end), so a stop
// never waits on the network.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <future>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "support/clock.hpp"

namespace vx {

// Called with the text of an exception that escaped a task (its what(), or "unknown exception").
// May be called from several threads at once.
using PanicHandler = std::function<void(std::string_view what)>;

// A move-only unit of work (lambdas owning promises, unique_ptrs, ...).
class Job {
 public:
  Job() = default;
  template <class F>
    requires(!std::is_same_v<std::decay_t<F>, Job> && std::is_invocable_v<std::decay_t<F>&>)
  Job(F&& f) : impl_(std::make_unique<Impl<std::decay_t<F>>>(std::forward<F>(f))) {}  // NOLINT

  void operator()() {
    if (!impl_) throw std::bad_function_call();
    impl_->run();
  }
  explicit operator bool() const { return impl_ != nullptr; }

 private:
  struct Base {
    virtual ~Base() = default;
    virtual void run() = 0;
  };
  template <class F>
  struct Impl final : Base {
    explicit Impl(F&& f) : f(std::move(f)) {}
    explicit Impl(const F& f) : f(f) {}
    void run() override { f(); }
    F f;
  };
  std::unique_ptr<Base> impl_;
};

namespace detail {

// What a runtime does when one of its threads is about to block.
class Blocker {
 public:
  virtual void block_in_place(const std::function<void()>& fn) = 0;
  virtual void wait_ready(const std::function<bool()>& ready, const std::function<void()>& wait) = 0;

 protected:
  ~Blocker() = default;
};

// Waits for `ready` the way the current thread's runtime wants (plain `wait` elsewhere).
void wait_ready(const std::function<bool()>& ready, const std::function<void()>& wait);

std::string describe(const std::exception_ptr& e);
// Calls `handler` (stderr when empty); whatever it throws is swallowed.
void report_panic(const PanicHandler& handler, std::string_view what) noexcept;
void run_guarded(Job& job, const PanicHandler& handler) noexcept;

}  // namespace detail

// Runs `fn` on this thread; if the thread is a pool worker, another worker stands in meanwhile.
// For waits inside a task that the runtime cannot see (a channel receive, a blocking call).
void block_in_place(const std::function<void()>& fn);

// The stop token of the runtime that owns the calling thread (a task worker or a blocking
// thread); elsewhere a token that never stops.
std::stop_token current_stop_token();

// Handle on a task's result. get() waits (see the note at the top) and rethrows what the task
// threw; a task dropped unrun (runtime shut down) throws std::future_error.
template <class T>
class Task {
 public:
  Task() = default;
  explicit Task(std::future<T> f) : f_(std::move(f)) {}

  bool valid() const { return f_.valid(); }
  bool ready() const { return f_.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }
  void wait() {
    if (!ready()) detail::wait_ready([this] { return ready(); }, [this] { f_.wait(); });
  }
  T get() {
    wait();
    return f_.get();
  }

 private:
  std::future<T> f_;
};

class Runtime {
 public:
  virtual ~Runtime() = default;

  // Fire and forget on the task pool.
  virtual void spawn(Job job) = 0;
  // Fire and forget on the blocking pool (HTTP, clipboard, files).
  virtual void spawn_blocking(Job job) = 0;
  // Runs `job` on the task pool once the runtime's clock has passed now + delay.
  virtual void after(Clock::duration delay, Job job) = 0;
  // Blocks the calling thread for `d` of the runtime's clock.
  virtual void sleep(Clock::duration d) = 0;
  virtual Clock& clock() = 0;

  void set_panic_handler(PanicHandler handler);

  // The runtime whose thread this is (a task worker or a blocking thread, or the caller of a
  // manual runtime's run); null on any other thread.
  static Runtime* current();

  // Signalled once the runtime stops.
  std::stop_token stop_token() const { return stop_.get_token(); }

  template <class F>
  auto spawn_task(F&& f) -> Task<std::invoke_result_t<std::decay_t<F>&>> {
    return make_task(std::forward<F>(f), [this](Job j) { spawn(std::move(j)); });
  }
  template <class F>
  auto spawn_blocking_task(F&& f) -> Task<std::invoke_result_t<std::decay_t<F>&>> {
    return make_task(std::forward<F>(f), [this](Job j) { spawn_blocking(std::move(j)); });
  }

  // Waits for `task` from anywhere, a task body included, and answers its result.
  template <class T>
  T block_on(Task<T> task) {
    drive_until([&] { return task.ready(); }, [&] { task.wait(); });
    return task.get();
  }

 protected:
  void report_panic(std::string_view what) const;
  void run_guarded(Job& job) const;
  // Signals stop_token(); stop callbacks (HTTP requests in flight) run on the calling thread.
  void signal_stop() { stop_.request_stop(); }
  // How block_on waits; the manual runtime runs its queue instead.
  virtual void drive_until(const std::function<bool()>& ready, const std::function<void()>& wait);

 private:
  template <class F, class Submit>
  auto make_task(F&& f, Submit submit) -> Task<std::invoke_result_t<std::decay_t<F>&>> {
    using R = std::invoke_result_t<std::decay_t<F>&>;
    std::promise<R> promise;
    Task<R> task(promise.get_future());
    submit(Job([this, p = std::move(promise), fn = std::forward<F>(f)]() mutable {
      try {
        if constexpr (std::is_void_v<R>) {
          fn();
          p.set_value();
        } else {
          p.set_value(fn());
        }
      } catch (...) {
        report_panic(detail::describe(std::current_exception()));
        p.set_exception(std::current_exception());
      }
    }));
    return task;
  }

  mutable std::mutex panic_mu_;
  PanicHandler panic_handler_;
  std::stop_source stop_;
};

struct PoolOptions {
  std::size_t workers = 0;  // 0: max(4, hardware threads)
  std::size_t max_blocking = 512;
  Clock::duration keep_alive = std::chrono::seconds(10);  // idle blocking threads exit after it
  std::shared_ptr<Clock> clock;                           // null: the system clock
};

// The real runtime. Threads start on demand. Neither stop() nor shutdown() may be called from one
// of the runtime's own threads.
class PoolRuntime final : public Runtime, private detail::Blocker {
 public:
  explicit PoolRuntime(PoolOptions options = {});
  ~PoolRuntime() override;
  PoolRuntime(const PoolRuntime&) = delete;
  PoolRuntime& operator=(const PoolRuntime&) = delete;

  void spawn(Job job) override;
  void spawn_blocking(Job job) override;
  void after(Clock::duration delay, Job job) override;
  void sleep(Clock::duration d) override;
  Clock& clock() override { return *clock_; }

  // Stops for good: queued work and pending timers are dropped unrun (their waiters get
  // std::future_error), later submissions are dropped too, sleeps end at once and the stop token
  // aborts HTTP requests in flight. Then waits up to `grace` (real time) for the bodies still
  // running and joins their threads. False when one was still running at the deadline: its
  // thread is left to finish (the destructor joins it), and a caller that must end now ends the
  // process instead.
  bool stop(std::chrono::milliseconds grace);
  // stop() waiting as long as the running bodies take; also run by the destructor.
  void shutdown();

  std::size_t worker_count() const { return target_workers_; }
  std::size_t blocking_threads() const;

 private:
  void block_in_place(const std::function<void()>& fn) override;
  void wait_ready(const std::function<bool()>& ready, const std::function<void()>& wait) override;

  void worker_main();
  void blocking_main();
  void timer_main();
  void push_task_locked(Job job);
  void start_worker_locked();
  void start_thread_locked(void (PoolRuntime::*body)());
  void reap_locked();

  const std::size_t target_workers_;
  const std::size_t max_blocking_;
  const Clock::duration keep_alive_;
  const std::shared_ptr<Clock> clock_;

  mutable std::mutex mu_;
  std::condition_variable work_cv_, blocking_cv_, timer_cv_;
  std::condition_variable stop_cv_;    // sleepers wait for the stop
  std::condition_variable exited_cv_;  // stop() waits for threads to leave their loops
  bool stopping_ = false;
  std::deque<Job> tasks_;
  std::size_t active_workers_ = 0;  // threads holding a worker slot
  std::size_t idle_workers_ = 0;
  std::deque<Job> blocking_;
  std::size_t blocking_threads_ = 0;
  std::size_t idle_blocking_ = 0;
  std::map<std::pair<Clock::time_point, std::uint64_t>, Job> timers_;
  std::uint64_t timer_seq_ = 0;
  bool timer_thread_started_ = false;
  std::list<std::thread> threads_;
  std::vector<std::thread::id> exited_;
};

// Deterministic runtime for tests: nothing runs until the test calls run_until_idle(), which
// runs queued tasks, blocking work and due timers one at a time on the calling thread, in the
// order they were queued (timers in deadline order). Time is a ManualClock that only the test
// moves, except that sleep() moves it forward itself: nothing else could run meanwhile. A task
// that waits on another task runs the queue inline until the result is there, moving the
// clock to the next timer when nothing else is left. spawn may be called from any thread.
class ManualRuntime final : public Runtime, private detail::Blocker {
 public:
  explicit ManualRuntime(std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>());
  ~ManualRuntime() override;
  ManualRuntime(const ManualRuntime&) = delete;
  ManualRuntime& operator=(const ManualRuntime&) = delete;

  void spawn(Job job) override;
  void spawn_blocking(Job job) override;
  void after(Clock::duration delay, Job job) override;
  void sleep(Clock::duration d) override;
  Clock& clock() override { return *clock_; }
  ManualClock& manual_clock() { return *clock_; }

  // Answers how many jobs ran.
  std::size_t run_until_idle();
  // Jobs queued to run now (timers not yet due are not counted).
  std::size_t pending() const;

 private:
  void block_in_place(const std::function<void()>& fn) override;
  void wait_ready(const std::function<bool()>& ready, const std::function<void()>& wait) override;
  void drive_until(const std::function<bool()>& ready, const std::function<void()>& wait) override;
  bool run_one();
  bool advance_to_next_timer();

  const std::shared_ptr<ManualClock> clock_;
  mutable std::mutex mu_;
  std::deque<Job> queue_;
  std::map<std::pair<Clock::time_point, std::uint64_t>, Job> timers_;
  std::uint64_t timer_seq_ = 0;
};

// Runs work on the thread that owns the windows. The GTK shell implements it over its main
// loop; the two below are for the generic loop and for tests.
class MainThread {
 public:
  virtual ~MainThread() = default;

  // Queues `fn` for the main thread; false (and `fn` dropped) once it runs no more work.
  virtual bool post(Job fn) = 0;
  virtual bool is_main_thread() const = 0;

  // Runs `f` on the main thread and answers its result (or rethrows what it threw). On the
  // main thread itself it runs inline. Throws std::runtime_error once the main thread runs no
  // more work, also when the work was dropped unrun because its loop ended meanwhile.
  template <class F>
  auto invoke(F&& f) -> std::invoke_result_t<F&> {
    using R = std::invoke_result_t<F&>;
    if (is_main_thread()) return f();
    std::promise<R> promise;
    auto result = promise.get_future();
    const bool queued = post([&f, p = std::move(promise)]() mutable {
      try {
        if constexpr (std::is_void_v<R>) {
          f();
          p.set_value();
        } else {
          p.set_value(f());
        }
      } catch (...) {
        p.set_exception(std::current_exception());
      }
    });
    if (!queued) throw std::runtime_error(kNoMoreWork);
    block_in_place([&] { result.wait(); });
    try {
      return result.get();
    } catch (const std::future_error& e) {
      if (e.code() != std::future_errc::broken_promise) throw;
      throw std::runtime_error(kNoMoreWork);  // dropped unrun: the loop has ended
    }
  }

  static constexpr const char* kNoMoreWork = "the main thread runs no more work";
};

// The main thread of a loop that runs work when told to: post() keeps the job here and asks the
// loop, through `schedule`, for one turn that runs the oldest job. close(), called
// once the loop has ended, refuses later posts and drops what never ran, so that whoever waits on
// it (invoke) gets an error at once instead of waiting for good. Its main thread is the thread
// that constructed it.
class ScheduledMainThread final : public MainThread {
 public:
  // `schedule` hands the loop a callable to run once on its thread; `on_panic` hears what a job
  // throws.
  ScheduledMainThread(std::function<void(Job)> schedule, PanicHandler on_panic = {});
  bool post(Job fn) override;
  bool is_main_thread() const override;
  // From any thread; safe to call more than once.
  void close();

 private:
  struct State {
    std::mutex mu;
    std::deque<Job> jobs;
    bool closed = false;
  };
  const std::thread::id owner_;
  const std::function<void(Job)> schedule_;
  const PanicHandler on_panic_;
  const std::shared_ptr<State> state_ = std::make_shared<State>();
};

// A plain loop: construct it on the thread that will call run().
class LoopMainThread final : public MainThread {
 public:
  explicit LoopMainThread(PanicHandler on_panic = {});
  bool post(Job fn) override;
  bool is_main_thread() const override;

  // Runs posted work until quit(); then drops whatever is still queued.
  void run();
  // From any thread; the work running now finishes first. Later posts are refused.
  void quit();

 private:
  const std::thread::id owner_;
  const PanicHandler on_panic_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Job> queue_;
  bool quit_ = false;
};

// For tests: posted work waits until the test pumps it. Its main thread is the thread that
// constructed it.
class ManualMainThread final : public MainThread {
 public:
  explicit ManualMainThread(PanicHandler on_panic = {});
  bool post(Job fn) override;
  bool is_main_thread() const override;

  // Runs queued work, including work queued meanwhile, on the calling thread; answers how many.
  std::size_t run_pending();
  // Blocks until at least `count` jobs are queued.
  void wait_for_work(std::size_t count = 1);
  std::size_t pending() const;

 private:
  const std::thread::id owner_;
  const PanicHandler on_panic_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Job> queue_;
};

}  // namespace vx
