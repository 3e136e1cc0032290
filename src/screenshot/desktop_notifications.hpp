#pragma once
// The desktop notifications of the screenshot delivery. Every notification goes through
// show_desktop_notification; the fixed ones below are bodies of tasks nobody waits for.
#include <memory>
#include <string>
#include <string_view>

#include "platform/notifications/notifier.hpp"
#include "shell/app.hpp"
#include "support/result.hpp"

namespace vx::screenshot {

using NotifierPtr = std::shared_ptr<platform::notifications::Notifier>;

inline constexpr std::string_view kCopiedTitle = "Screenshot Copied";
inline constexpr std::string_view kCopiedBody = "The screenshot has been copied to your clipboard";
inline constexpr std::string_view kSavedTitle = "Screenshot Saved";
inline constexpr std::string_view kSavedBody = "Screenshot saved successfully";
inline constexpr std::string_view kCopyFailedTitle = "Copy Failed";
inline constexpr std::string_view kCopyFailedBody = "Failed to copy screenshot to clipboard";

// Whether a fixed notification that could not be shown leaves a record.
enum class WhenRefused { Log, Drop };

// Hands the title and body to the notification service. The service is reached over the bus and
// may take seconds to answer, so on a runtime's thread the call runs on its blocking pool. Fails
// with "Failed to show notification: {}".
Status show_desktop_notification(const NotifierPtr& notifier, std::string title, std::string body);
// The app's notifier.
Status show_desktop_notification(shell::App& app, std::string title, std::string body);

// "Screenshot Copied"; a refusal is logged at Error ("❌ Failed to show notification: {}") or dropped.
void notify_screenshot_copied(const NotifierPtr& notifier, WhenRefused refused);
// "Copy Failed", shown when a background copy could not write the clipboard.
void notify_copy_failed(const NotifierPtr& notifier, WhenRefused refused);
// "Screenshot Saved"; a refusal is dropped.
void notify_screenshot_saved(const NotifierPtr& notifier);

// Starts the logged "Screenshot Copied" on a thread of its own that nobody joins, for a copy that
// runs where no runtime is. Throws std::system_error when the system refuses the thread.
void copied_notification_thread(NotifierPtr notifier);

// Starts notify_screenshot_saved as a task on the calling thread's runtime (a thread of its own
// where there is none) and returns at once.
void start_notify_screenshot_saved(shell::App& app);

}  // namespace vx::screenshot
