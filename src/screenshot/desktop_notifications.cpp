/*
 * Shows desktop notifications and turns a failure into a Status or a log line. The fixed messages
 * pass through notify, which calls show_desktop_notification and then logs or drops a refusal. The
 * start functions put that work on a runtime task or a detached thread, so their callers do not
 * wait.
 */
#include "screenshot/desktop_notifications.hpp"

#include <exception>
#include <thread>

#include "screenshot/screenshots.hpp"
#include "support/log.hpp"
#include "support/runtime.hpp"
#include "support/text.hpp"

namespace vx::screenshot {

namespace {

using platform::notifications::Notifier;

void notify(const NotifierPtr& notifier, std::string_view title, std::string_view body, WhenRefused refused) {
  Status shown = show_desktop_notification(notifier, std::string(title), std::string(body));
  if (!shown && refused == WhenRefused::Log) log::error(kLogTarget, "❌ Failed to show notification: {}", shown.error());
}

}  // namespace

Status show_desktop_notification(const NotifierPtr& notifier, std::string title, std::string body) {
  if (!notifier) return Err{vx::fmt("Failed to show notification: {}", "no notification service")};
  Status shown;
  if (Runtime* runtime = Runtime::current()) {
    try {
      // get() holds this thread until the pool job has answered. The job carries its own share of
      // the notifier and owns both strings.
      shown = runtime
                  ->spawn_blocking_task([notifier, title = std::move(title), body = std::move(body)]() mutable {
                    return notifier->show(std::move(title), std::move(body));
                  })
                  .get();
    } catch (const std::exception& e) {
      shown = Err{std::string(e.what())};  // dropped unrun: the runtime is stopping
    }
  } else {
    // No exception is caught on this path, which is why the detached threads below have a catch of
    // their own.
    shown = notifier->show(std::move(title), std::move(body));
  }
  // A refusal and a caught exception get the same prefix here: "timeout" becomes "Failed to show
  // notification: timeout".
  if (!shown) return Err{vx::fmt("Failed to show notification: {}", shown.error())};
  return {};
}

Status show_desktop_notification(shell::App& app, std::string title, std::string body) {
  return show_desktop_notification(app.state<Notifier>(), std::move(title), std::move(body));
}

void notify_screenshot_copied(const NotifierPtr& notifier, WhenRefused refused) {
  notify(notifier, kCopiedTitle, kCopiedBody, refused);
}

void notify_copy_failed(const NotifierPtr& notifier, WhenRefused refused) {
  notify(notifier, kCopyFailedTitle, kCopyFailedBody, refused);
}

void notify_screenshot_saved(const NotifierPtr& notifier) {
  notify(notifier, kSavedTitle, kSavedBody, WhenRefused::Drop);
}

void copied_notification_thread(NotifierPtr notifier) {
  std::thread([notifier = std::move(notifier)] {
    try {
      notify_screenshot_copied(notifier, WhenRefused::Log);
    } catch (...) {
      // A thread of its own has nobody to hand this to; the copy is done either way.
    }
  }).detach();
}

void start_notify_screenshot_saved(shell::App& app) {
  // Fetched on the calling thread, so the background work needs only the notifier and not `app`.
  NotifierPtr notifier = app.state<Notifier>();
  if (Runtime* runtime = Runtime::current()) {
    runtime->spawn([notifier] { notify_screenshot_saved(notifier); });
    return;
  }
  std::thread([notifier] {
    try {
      notify_screenshot_saved(notifier);
    } catch (...) {
    }
  }).detach();
}

}  // namespace vx::screenshot
