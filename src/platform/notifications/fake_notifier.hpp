#pragma once
// Notifications for unit tests: what was shown is kept in order, and showing can be made to fail.
#include <deque>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/notifications/notifier.hpp"

namespace vx::platform::notifications {

struct Shown {
  std::string title;
  std::string body;
  bool operator==(const Shown&) const = default;
};

class FakeNotifier final : public Notifier {
 public:
  Status show(std::string title, std::string body) override;

  // The next show fails with `message` and records nothing.
  void fail_next(std::string message);
  std::vector<Shown> shown() const;

 private:
  mutable std::mutex mutex_;
  std::deque<std::string> failures_;
  std::vector<Shown> shown_;
};

}  // namespace vx::platform::notifications
