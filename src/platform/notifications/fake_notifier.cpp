/*
 * Keeps notifications in memory instead of sending them. One mutex guards the shown list and the
 * failure queue; each show first uses up the oldest queued failure, if there is one, and records
 * only when there is none.
 */
#include "platform/notifications/fake_notifier.hpp"

namespace vx::platform::notifications {

Status FakeNotifier::show(std::string title, std::string body) {
  std::lock_guard lock(mutex_);
  if (!failures_.empty()) {
    std::string message = std::move(failures_.front());
    failures_.pop_front();
    return Err{std::move(message)};
  }
  shown_.push_back(Shown{std::move(title), std::move(body)});
  return {};
}

void FakeNotifier::fail_next(std::string message) {
  std::lock_guard lock(mutex_);
  failures_.push_back(std::move(message));
}

std::vector<Shown> FakeNotifier::shown() const {
  std::lock_guard lock(mutex_);
  return shown_;
}

}  // namespace vx::platform::notifications
