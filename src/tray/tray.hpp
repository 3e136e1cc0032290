#pragma once
// The tray icon and its menu: built when the event loop is ready (retrying while the desktop's
// notification area is not there yet), the `--minimized` start, the icon's click and the menu's
// items, and the command that keeps the logging item's text in step with the main page.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/dispatcher.hpp"
#include "platform/tray/tray_backend.hpp"
#include "shell/app.hpp"
#include "support/runtime.hpp"
#include "support/sync.hpp"

namespace vx::tray {

inline constexpr std::string_view kTrayId = "vexamora-tray";
inline constexpr std::string_view kLogTarget = "vexamora_lib::tray";
inline constexpr int kMaxAttempts = 4;
inline constexpr std::chrono::milliseconds kRetryWait{500};
inline constexpr std::chrono::milliseconds kQuitWait{400};

// What the event loop reports to the run-event callback; only Ready matters here.
enum class RunEvent { Ready, ExitRequested, Exit, Other };

// Blocks the calling thread (the event loop's, for the wait before quitting).
using Sleeper = std::function<void(std::chrono::milliseconds)>;
// Runs `work` on the event-loop thread once `delay` has passed, leaving the loop free meanwhile.
using MainTimer = std::function<void(shell::App&, std::chrono::milliseconds delay, std::function<void()> work)>;
// The take-screenshot flow: a screenshot type and a trigger source; a message or an error text.
using ScreenshotFlow =
    std::function<Result<std::string>(shell::App&, std::string_view type, std::string_view trigger_source)>;
// Sends a message at error level to the error-reporting service.
using MessageReporter = std::function<void(const std::string& message)>;

// What the tray needs besides the application: start from defaults() and replace what a test
// needs to control.
struct TrayServices {
  std::shared_ptr<platform::tray::TrayBackend> backend;
  // The process's command line, program path first.
  std::vector<std::string> args;
  // The application's default window icon; nullopt when there is none.
  std::function<std::optional<platform::tray::Icon>()> default_icon;
  Sleeper sleep;
  // Spaces the tray's attempts.
  MainTimer later;
  ScreenshotFlow take_screenshot;
  MessageReporter report_message;
  // Where the screenshot tasks run; without one they run on the calling thread.
  Runtime* runtime = nullptr;

  // The defaults: the product mark, real sleeps, timers of `runtime` that hand their work to the
  // event loop (without a runtime the work waits blocking), the screenshot flow as this build has
  // it, and the process's bound reporting client.
  static TrayServices defaults(std::shared_ptr<platform::tray::TrayBackend> backend,
                               std::vector<std::string> args, Runtime* runtime);
};

// A menu item of the tray, reachable after the tray has been built.
struct MenuItemHandle {
  std::shared_ptr<platform::tray::TrayBackend> backend;
  std::string id;
  Status set_text(std::string text) const;
};

// The `toggle_logging` item, as managed state: only update_tray_logging_status locks it.
struct TrayLoggingItem {
  explicit TrayLoggingItem(MenuItemHandle handle) : item(std::move(handle)) {}
  PoisonMutex<MenuItemHandle> item;
};

// The menu in display order, items with their first texts.
std::vector<platform::tray::MenuItem> tray_menu();

// The run-event callback: builds the tray on Ready and ignores every other event. Runs on the
// event-loop thread. The first attempt is made at once; later ones run on `services.later`, so
// the windows paint and load while the desktop's notification area is awaited.
void handle_run_event(shell::App& app, const TrayServices& services, RunEvent event);

// Hides `main` when an argument is exactly "--minimized".
void apply_minimized_flag(shell::App& app, const std::vector<std::string>& args);

void handle_tray_icon_event(shell::App& app, const platform::tray::IconEvent& event);
void handle_tray_menu_event(shell::App& app, const TrayServices& services, std::string_view item_id);

// The screenshot items' tasks: run the flow with the trigger source "system_tray", log the outcome
// and report a failure.
void tray_area_screenshot(shell::App& app, const TrayServices& services);
void tray_full_screenshot(shell::App& app, const TrayServices& services);

// Sets the logging item's text; null, whatever happens.
json::Value update_tray_logging_status(shell::App& app, bool is_logging);

// Whether the tray icon was built (the window-close rule asks).
bool tray_exists(shell::App& app);

// Registers update_tray_logging_status {isLogging} on the event-loop thread.
void register_tray_commands(lib::Dispatcher& dispatcher);

}  // namespace vx::tray
