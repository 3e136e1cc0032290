#pragma once
// Desktop notifications as the program sees them: a title and a body handed to the desktop's
// notification service. Showing returns once the service has taken the request; it does not wait
// for the notification to be displayed, clicked or dismissed.
#include <string>

#include "support/result.hpp"

namespace vx::platform::notifications {

class Notifier {
 public:
  virtual ~Notifier() = default;
  // Fails with the service's own error text.
  virtual Status show(std::string title, std::string body) = 0;
};

}  // namespace vx::platform::notifications
