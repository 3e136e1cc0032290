#pragma once
// Shared state behind locks: a cell filled once, and a mutex that owns its data and turns
// unusable (poisoned) for good once a holder is left by an exception, since the data may then
// be half-changed.
#include <atomic>
#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "support/result.hpp"

namespace vx {

inline constexpr std::string_view kPoisonedLock = "poisoned lock: another task failed inside";

template <class T>
class OnceCell {
 public:
  OnceCell() = default;
  OnceCell(const OnceCell&) = delete;
  OnceCell& operator=(const OnceCell&) = delete;

  T* get() noexcept { return ready_.load(std::memory_order_acquire) ? &*value_ : nullptr; }
  const T* get() const noexcept {
    return ready_.load(std::memory_order_acquire) ? &*value_ : nullptr;
  }

  // Stores `value` if the cell is empty; false (and `value` dropped) if it was already set.
  bool set(T value) {
    std::lock_guard lock(mu_);
    if (ready_.load(std::memory_order_relaxed)) return false;
    value_.emplace(std::move(value));
    ready_.store(true, std::memory_order_release);
    return true;
  }

  // The value, made by `init` on first use. Racing callers wait for the one that runs `init`;
  // if it throws, the cell stays empty and the next caller tries again. `init` must not use
  // this cell.
  template <class F>
  T& get_or_init(F&& init) {
    if (T* v = get()) return *v;
    std::lock_guard lock(mu_);
    if (!ready_.load(std::memory_order_relaxed)) {
      value_.emplace(std::forward<F>(init)());
      ready_.store(true, std::memory_order_release);
    }
    return *value_;
  }

 private:
  std::atomic<bool> ready_{false};
  std::mutex mu_;
  std::optional<T> value_;
};

// A value and the plain mutex that guards it, held only while it is read or written.
template <class T>
class Locked {
 public:
  class Guard {
   public:
    T& operator*() { return *value_; }
    T* operator->() { return value_; }

   private:
    friend class Locked;
    Guard(std::mutex& mu, T& value) : lock_(mu), value_(&value) {}
    std::unique_lock<std::mutex> lock_;
    T* value_;
  };

  Guard lock() { return Guard(mu_, value_); }
  T get() {
    std::lock_guard l(mu_);
    return value_;
  }
  void set(T value) {
    std::lock_guard l(mu_);
    value_ = std::move(value);
  }

 private:
  std::mutex mu_;
  T value_{};
};

template <class T>
class PoisonMutex {
 public:
  class Guard {
   public:
    Guard(Guard&&) noexcept = default;
    Guard& operator=(Guard&&) = delete;
    ~Guard() {
      // Leaving the scope by an exception that started while we held the lock.
      if (lock_.owns_lock() && std::uncaught_exceptions() > exceptions_at_lock_)
        owner_->poisoned_.store(true, std::memory_order_release);
    }

    T& get() noexcept { return owner_->value_; }
    T& operator*() noexcept { return owner_->value_; }
    T* operator->() noexcept { return &owner_->value_; }

   private:
    friend class PoisonMutex;
    Guard(PoisonMutex& owner, std::unique_lock<std::mutex> lock)
        : owner_(&owner), lock_(std::move(lock)), exceptions_at_lock_(std::uncaught_exceptions()) {}

    PoisonMutex* owner_;
    std::unique_lock<std::mutex> lock_;
    int exceptions_at_lock_;
  };

  template <class... Args>
  explicit PoisonMutex(Args&&... args) : value_(std::forward<Args>(args)...) {}
  PoisonMutex(const PoisonMutex&) = delete;
  PoisonMutex& operator=(const PoisonMutex&) = delete;

  // Waits for the lock; the error kPoisonedLock once a holder has failed inside, for ever.
  Result<Guard> lock() {
    std::unique_lock lock(mu_);
    if (poisoned_.load(std::memory_order_acquire)) return Err{std::string(kPoisonedLock)};
    return Guard(*this, std::move(lock));
  }

  bool is_poisoned() const noexcept { return poisoned_.load(std::memory_order_acquire); }

 private:
  std::mutex mu_;
  std::atomic<bool> poisoned_{false};
  T value_;
};

}  // namespace vx
