#pragma once
// Clipboard writes in the background: an image copy is a job on the blocking pool that nobody
// waits for, followed by the "Screenshot Copied" notification (or "Copy Failed"); a text copy is
// a job whose caller waits for its answer.
#include <functional>
#include <memory>
#include <string>

#include "platform/clipboard/clipboard.hpp"
#include "screenshot/desktop_notifications.hpp"
#include "shell/app.hpp"
#include "support/clock.hpp"
#include "support/image.hpp"
#include "support/result.hpp"
#include "support/runtime.hpp"

namespace vx::screenshot {

// Who started an image copy; they differ in what they time, log, report and notify.
enum class CopyMember { FullMonitor, Area, PageImage };

inline constexpr std::string_view kTextCopied = "Text copied to clipboard.";

struct CopyServices {
  std::shared_ptr<platform::clipboard::Clipboard> clipboard;
  NotifierPtr notifier;
  // Times the write.
  std::shared_ptr<Clock> clock;
  // A message to the error-reporting service at error level.
  std::function<void(const std::string&)> report_error;
  // Starts the copied notification's own thread where no runtime is (copied_notification_thread).
  std::function<void(NotifierPtr)> notification_thread;

  // The app's clipboard and notifier, with the screenshot services' clock and reporting (the
  // system's where the app has none).
  static CopyServices of(shell::App& app);
};

// The job itself, on the thread that calls it: write, record, then the notification as a task on
// this thread's runtime (without one, only the full-monitor member notifies, on a thread).
void run_image_copy(const CopyServices& services, CopyMember member, const image::Rgba& image);

// Moves the image into a job on the calling thread's blocking pool (a thread of its own where no
// runtime is) and returns without waiting for the write.
void copy_image_in_background(CopyServices services, CopyMember member, image::Rgba image);
void copy_image_in_background(shell::App& app, CopyMember member, image::Rgba image);

// "Text copied to clipboard." or "Failed to set clipboard text: {}".
Result<std::string> run_text_copy(platform::clipboard::Clipboard* clipboard, std::string text);
// The text job on the blocking pool; its handle answers the job's result, or throws when the job
// ended without one.
Task<Result<std::string>> copy_text_in_background(shell::App& app, std::string text);

}  // namespace vx::screenshot
