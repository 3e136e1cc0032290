/*
 * Runs image and text copies off the calling thread and tells the user how an image copy went. For
 * an image, the job owns the pixels and a CopyServices; it writes the clipboard, logs the outcome
 * and then starts a notification. The CopyMember passed along selects the log wording, whether the
 * time is logged, whether a failure is reported and what becomes of a refused notification. A text
 * copy shows no notification: its outcome travels back through the task handle.
 */
#include "screenshot/clipboard_copy.hpp"

#include <chrono>
#include <future>
#include <thread>

#include "screenshot/screenshots.hpp"
#include "support/error_reporting.hpp"
#include "support/log.hpp"
#include "support/text.hpp"

namespace vx::screenshot {

namespace {

using platform::clipboard::Clipboard;

constexpr const char* kNoClipboard = "No clipboard service";

// Characters, not bytes: the record says how much text the user copied.
std::size_t code_points(std::string_view text) {
  // Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx). "é" is C3 A9: C3 & C0 gives
  // C0 and counts, A9 & C0 gives 80 and does not, so the result is 1.
  std::size_t n = 0;
  for (unsigned char c : text) n += (c & 0xC0) != 0x80;
  return n;
}

WhenRefused refusal_for(CopyMember member) {
  return member == CopyMember::PageImage ? WhenRefused::Drop : WhenRefused::Log;
}

// The notification that follows a write, on the road the member takes.
void start_notification(const CopyServices& services, CopyMember member, bool copied) {
  const WhenRefused refused = refusal_for(member);
  if (Runtime* runtime = Runtime::current()) {
    // The task takes its own share of the notifier, because it can outlive the caller's
    // `services`.
    runtime->spawn([notifier = services.notifier, refused, copied] {
      if (copied) {
        notify_screenshot_copied(notifier, refused);
      } else {
        notify_copy_failed(notifier, refused);
      }
    });
    return;
  }
  if (member != CopyMember::FullMonitor) return;
  if (copied) {
    services.notification_thread(services.notifier);
  } else {
    // An exception that left a thread's function would end the process, hence the empty catch
    // inside.
    std::thread([notifier = services.notifier] {
      try {
        notify_copy_failed(notifier, WhenRefused::Log);
      } catch (...) {
      }
    }).detach();
  }
}

}  // namespace

CopyServices CopyServices::of(shell::App& app) {
  CopyServices s;
  // A null clipboard or notifier is let through: run_image_copy turns the first into a failed
  // write, show_desktop_notification the second into an error.
  s.clipboard = app.state<Clipboard>();
  s.notifier = app.state<platform::notifications::Notifier>();
  if (auto shots = screenshots(app)) {
    s.clock = shots->services.clock;
    s.report_error = shots->services.report_error;
  }
  // run_image_copy reads the clock for untimed copies too and does not test it, so it must be set
  // here.
  if (!s.clock) s.clock = shared_system_clock();
  if (!s.report_error) {
    s.report_error = [](const std::string& message) {
      if (auto client = reporting::current()) client->capture_message(message, reporting::Level::Error);
    };
  }
  s.notification_thread = copied_notification_thread;
  return s;
}

void run_image_copy(const CopyServices& services, CopyMember member, const image::Rgba& image) {
  const bool timed = member != CopyMember::PageImage;
  const auto started = services.clock->now();
  Status written = services.clipboard
                       ? services.clipboard->set_image(image.width, image.height, image.pixels)
                       : Status(Err{std::string(kNoClipboard)});
  if (written) {
    if (timed) {
      const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(services.clock->now() - started);
      log::info(kLogTarget, "⏱️ [BG] Copied to clipboard in {}ms", elapsed.count());
    } else {
      log::info(kLogTarget, "📋 Image copied to clipboard");
    }
  } else if (timed) {
    log::error(kLogTarget, "❌ [BG] Failed to set clipboard image: {}", written.error());
  } else {
    log::error(kLogTarget, "❌ Failed to set clipboard image: {}", written.error());
    if (services.report_error) services.report_error(vx::fmt("Failed to set clipboard image: {}", written.error()));
  }
  start_notification(services, member, written.ok());
}

void copy_image_in_background(CopyServices services, CopyMember member, image::Rgba image) {
  // The job owns everything it uses, since this function returns before the write has happened.
  auto job = [services = std::move(services), member, image = std::move(image)]() mutable {
    run_image_copy(services, member, image);
  };
  if (Runtime* runtime = Runtime::current()) {
    runtime->spawn_blocking(std::move(job));
  } else {
    std::thread(std::move(job)).detach();
  }
}

void copy_image_in_background(shell::App& app, CopyMember member, image::Rgba image) {
  copy_image_in_background(CopyServices::of(app), member, std::move(image));
}

Result<std::string> run_text_copy(Clipboard* clipboard, std::string text) {
  // Counted first, because the text is moved away on the next line.
  const std::size_t characters = code_points(text);
  Status written = clipboard ? clipboard->set_text(std::move(text)) : Status(Err{std::string(kNoClipboard)});
  if (!written) return Err{vx::fmt("Failed to set clipboard text: {}", written.error())};
  log::info(kLogTarget, "📋 Copied {} characters to clipboard", characters);
  return std::string(kTextCopied);
}

Task<Result<std::string>> copy_text_in_background(shell::App& app, std::string text) {
  // The captured shared_ptr keeps the clipboard alive while run_text_copy works on the raw
  // pointer.
  auto job = [clipboard = app.state<Clipboard>(), text = std::move(text)]() mutable {
    return run_text_copy(clipboard.get(), std::move(text));
  };
  if (Runtime* runtime = Runtime::current()) return runtime->spawn_blocking_task(std::move(job));
  // launch::async forces a separate thread; a deferred launch would run the write on whichever
  // thread asks for the result.
  return Task<Result<std::string>>(std::async(std::launch::async, std::move(job)));
}

}  // namespace vx::screenshot
