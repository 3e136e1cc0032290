#pragma once
// Notifications through org.freedesktop.Notifications on the session bus. Nothing but the title
// and the body is set: no actions, hints or replacement id, so the server's defaults apply.
#include <memory>
#include <string>
#include <string_view>

#include "platform/notifications/notifier.hpp"

namespace vx::platform::notifications {

inline constexpr std::string_view kAppName = "Vexamora";
inline constexpr std::string_view kAppIcon = "com.vexamora.app";
// -1 lets the server choose how long the notification stays.
inline constexpr int kDefaultExpireMs = -1;

struct DbusNotifierOptions {
  std::string bus_address;  // empty: the session bus of the environment
  int expire_timeout_ms = kDefaultExpireMs;
  int call_timeout_ms = 5000;  // how long to wait for the server to take the request
};

// The body with "&", "<" and ">" written as entities, for servers that read it as markup.
std::string escape_body_markup(std::string_view body);

// Safe to call from any thread: the connection is made on first use and shared.
class DbusNotifier final : public Notifier {
 public:
  explicit DbusNotifier(DbusNotifierOptions options = {});
  ~DbusNotifier() override;
  DbusNotifier(const DbusNotifier&) = delete;
  DbusNotifier& operator=(const DbusNotifier&) = delete;

  Status show(std::string title, std::string body) override;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vx::platform::notifications
