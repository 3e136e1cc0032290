#pragma once
// Unbounded first-in-first-out channel with any number of senders and one receiver.
// A send never blocks and fails only once the receiver is gone; a receive blocks until a
// message arrives or every sender is gone (disconnection). Messages already queued when the
// last sender goes are still delivered.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "support/clock.hpp"
#include "support/result.hpp"

namespace vx {

inline constexpr std::string_view kClosedChannel = "sending on a closed channel";

enum class RecvError {
  Empty,         // nothing queued, senders still there
  Timeout,       // nothing arrived before the deadline, senders still there
  Disconnected,  // nothing queued and every sender is gone
};

namespace detail {
template <class T>
struct ChannelState {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<T> queue;
  std::size_t senders = 1;
  bool receiver_alive = true;
  std::function<void()> on_send;
};
}  // namespace detail

template <class T>
class Sender;
template <class T>
class Receiver;
template <class T>
std::pair<Sender<T>, Receiver<T>> channel();

template <class T>
class Sender {
 public:
  // Connected to nothing: every send fails.
  Sender() = default;
  Sender(const Sender& other) : st_(other.st_) {
    if (st_) {
      std::lock_guard lock(st_->mu);
      ++st_->senders;
    }
  }
  Sender(Sender&& other) noexcept = default;
  Sender& operator=(Sender other) noexcept {
    std::swap(st_, other.st_);
    return *this;
  }
  ~Sender() { release(); }

  Status send(T value) const {
    if (!st_) return Err{std::string(kClosedChannel)};
    std::function<void()> wake;
    {
      std::lock_guard lock(st_->mu);
      if (!st_->receiver_alive) return Err{std::string(kClosedChannel)};
      st_->queue.push_back(std::move(value));
      wake = st_->on_send;
    }
    st_->cv.notify_one();
    if (wake) wake();
    return {};
  }

 private:
  friend std::pair<Sender<T>, Receiver<T>> channel<T>();
  explicit Sender(std::shared_ptr<detail::ChannelState<T>> st) : st_(std::move(st)) {}

  void release() {
    if (!st_) return;
    bool last;
    {
      std::lock_guard lock(st_->mu);
      last = --st_->senders == 0;
    }
    if (last) st_->cv.notify_all();
    st_.reset();
  }

  std::shared_ptr<detail::ChannelState<T>> st_;
};

template <class T>
class Receiver {
 public:
  // Connected to nothing: reports disconnection at once.
  Receiver() = default;
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  Receiver(Receiver&& other) noexcept = default;
  Receiver& operator=(Receiver&& other) noexcept {
    if (this != &other) {
      close();
      st_ = std::move(other.st_);
    }
    return *this;
  }
  ~Receiver() { close(); }

  // Blocks until a message arrives; nullopt once every sender is gone and nothing is queued.
  std::optional<T> recv() {
    if (!st_) return std::nullopt;
    std::unique_lock lock(st_->mu);
    st_->cv.wait(lock, [&] { return !st_->queue.empty() || st_->senders == 0; });
    if (st_->queue.empty()) return std::nullopt;
    return pop(lock);
  }

  // Runs `wake` after every later send, on the sender's thread: for a receiver that waits on
  // something other than this channel (a file descriptor) and polls it with try_recv.
  void on_send(std::function<void()> wake) {
    if (!st_) return;
    std::lock_guard lock(st_->mu);
    st_->on_send = std::move(wake);
  }

  // Never blocks: Empty or Disconnected when there is nothing to take.
  Result<T, RecvError> try_recv() {
    if (!st_) return Err{RecvError::Disconnected};
    std::unique_lock lock(st_->mu);
    if (!st_->queue.empty()) return pop(lock);
    return Err{st_->senders == 0 ? RecvError::Disconnected : RecvError::Empty};
  }

  // Like recv, but gives up with Timeout once `clock` has moved `timeout` past the call.
  Result<T, RecvError> recv_timeout(Clock::duration timeout, Clock& clock = system_clock()) {
    if (!st_) return Err{RecvError::Disconnected};
    const auto deadline = deadline_after(clock.now(), timeout);
    std::unique_lock lock(st_->mu);
    while (st_->queue.empty() && st_->senders > 0) {
      if (clock.now() >= deadline) return Err{RecvError::Timeout};
      clock.wait_until(lock, st_->cv, deadline);
    }
    if (st_->queue.empty()) return Err{RecvError::Disconnected};
    return pop(lock);
  }

 private:
  friend std::pair<Sender<T>, Receiver<T>> channel<T>();
  explicit Receiver(std::shared_ptr<detail::ChannelState<T>> st) : st_(std::move(st)) {}

  T pop(std::unique_lock<std::mutex>&) {
    T value = std::move(st_->queue.front());
    st_->queue.pop_front();
    return value;
  }

  void close() {
    if (!st_) return;
    std::deque<T> dropped;
    {
      std::lock_guard lock(st_->mu);
      st_->receiver_alive = false;
      dropped.swap(st_->queue);
    }
    // `dropped` dies here, outside the lock: a message may hold a sender of this very channel.
    st_.reset();
  }

  std::shared_ptr<detail::ChannelState<T>> st_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> channel() {
  auto st = std::make_shared<detail::ChannelState<T>>();
  return {Sender<T>(st), Receiver<T>(st)};
}

}  // namespace vx
