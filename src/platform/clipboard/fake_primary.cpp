/*
 * Simulates a PRIMARY selection whose owner, text and change count are set by the test and guarded
 * by one mutex. select() and a collapse by click raise the count and wake wait_change(), which
 * sleeps on the injected clock.
 */
#include "platform/clipboard/fake_primary.hpp"

namespace vx::platform::clipboard {

FakePrimarySelection::FakePrimarySelection(std::shared_ptr<Clock> clock) : clock_(std::move(clock)) {}

uint64_t FakePrimarySelection::changes() {
  std::lock_guard lock(mu_);
  return changes_;
}

uint64_t FakePrimarySelection::wait_change(uint64_t seen, Clock::duration timeout) {
  std::unique_lock lock(mu_);
  // Fixed once, so wakeups that bring no new change do not extend the wait.
  const auto deadline = deadline_after(clock_->now(), timeout);
  while (changes_ <= seen) {
    // The count is checked again on timeout, so a change landing right at the deadline is still
    // answered.
    if (clock_->wait_until(lock, changed_, deadline) == std::cv_status::timeout && changes_ <= seen) break;
  }
  return changes_;
}

std::optional<uint32_t> FakePrimarySelection::owner() {
  std::lock_guard lock(mu_);
  return owner_;
}

std::optional<std::string> FakePrimarySelection::read_text() {
  std::lock_guard lock(mu_);
  ++reads_;
  return text_;
}

void FakePrimarySelection::select(uint32_t owner, std::string text) {
  {
    std::lock_guard lock(mu_);
    owner_ = owner;
    text_ = std::move(text);
    ++changes_;
  }
  changed_.notify_all();
}

void FakePrimarySelection::collapse(bool by_keyboard) {
  {
    std::lock_guard lock(mu_);
    text_.reset();
    // The owner and the count stay as they were, so waiters are not woken; only a read shows that
    // the text is gone.
    if (by_keyboard) return;
    owner_.reset();
    ++changes_;
  }
  changed_.notify_all();
}

int FakePrimarySelection::reads() const {
  std::lock_guard lock(mu_);
  return reads_;
}

}  // namespace vx::platform::clipboard
