/*
 * Puts the icon in the notification area on the Ready event and turns its clicks and menu choices
 * into window calls, screenshot runs and events for the page. handle_run_event stores the backend
 * and the logging item in the application's state, then hands over to TrayBuild, which installs
 * the handlers with each attempt. The later entry points, update_tray_logging_status and
 * tray_exists, reach the tray through that state, so they find nothing until Ready has been
 * handled.
 */
#include "tray/tray.hpp"

#include <thread>
#include <utility>

#include "lib/commands.hpp"
#include "screenshot/take_screenshot_flow.hpp"
#include "support/error_reporting.hpp"
#include "support/log.hpp"
#include "tray/product_icon.hpp"

namespace vx::tray {

using platform::tray::ButtonState;
using platform::tray::IconEvent;
using platform::tray::MenuItem;
using platform::tray::MouseButton;
using platform::tray::TrayBackend;

namespace {

// One id ties three places together: the menu entry, the branch that handles its click and the
// handle that changes its text.
constexpr const char* kLoggingItem = "toggle_logging";

void show_and_focus(shell::Window& window) {
  // Each step is worth trying even when the one before failed.
  (void)window.show();
  (void)window.unminimize();
  (void)window.set_focus();
}

// The screenshot items run the flow on the runtime and report its outcome with these texts.
using OneArgText = ::fmt::format_string<const std::string&>;
// The format strings are checked at compile time against a single string argument, so a text with
// a second placeholder does not build.
struct ScreenshotTexts {
  const char* type;
  OneArgText success;
  OneArgText failure_log;
  OneArgText failure_report;
};

// These two sets must keep static lifetime: a spawned screenshot task holds them by reference.
constexpr ScreenshotTexts kAreaTexts{"area", "📸 Tray area screenshot: {}", "❌ Tray area screenshot failed: {}",
                                     "Tray area screenshot failed: {}"};
constexpr ScreenshotTexts kFullTexts{"full", "📸 Tray full screenshot: {}", "❌ Tray full screenshot failed: {}",
                                     "Tray full screenshot failed: {}"};

// Blocks its thread until the flow has answered; start_screenshot is what moves it off the event
// loop.
void tray_screenshot(shell::App& app, const TrayServices& services, const ScreenshotTexts& texts) {
  auto outcome = services.take_screenshot(app, texts.type, "system_tray");
  if (outcome) {
    // as_const gives the argument the exact type the format string was checked for.
    log::info(kLogTarget, texts.success, std::as_const(*outcome));
    return;
  }
  const std::string& why = outcome.error();
  log::error(kLogTarget, texts.failure_log, why);
  // The reporter may be left empty, and then the failure is only logged.
  if (services.report_message) services.report_message(::fmt::format(texts.failure_report, why));
}

void start_screenshot(shell::App& app, const TrayServices& services, const ScreenshotTexts& texts) {
  if (!services.runtime) {
    tray_screenshot(app, services, texts);
    return;
  }
  // The task can outlive the caller's `services`, so it takes a copy. `app` is held by reference
  // and has to outlive the task.
  services.runtime->spawn([&app, services, &texts] { tray_screenshot(app, services, texts); });
}

}  // namespace

TrayServices TrayServices::defaults(std::shared_ptr<TrayBackend> backend, std::vector<std::string> args,
                                    Runtime* runtime) {
  TrayServices s;
  s.backend = std::move(backend);
  s.args = std::move(args);
  s.default_icon = [] { return std::optional<platform::tray::Icon>(product_icon()); };
  s.sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
  // The runtime is kept as a plain pointer, so it must live as long as these services are used.
  s.later = [runtime](shell::App& app, std::chrono::milliseconds delay, std::function<void()> work) {
    if (!runtime) {
      std::this_thread::sleep_for(delay);
      work();
      return;
    }
    // The timer does no tray work itself: when it fires, run_on_main passes the work to the
    // event-loop thread.
    runtime->after(delay, [&app, work = std::move(work)]() mutable { app.run_on_main(std::move(work)); });
  };
  s.take_screenshot = [](shell::App& app, std::string_view type, std::string_view trigger) {
    return screenshot::take_screenshot(app, type, trigger);
  };
  s.report_message = [](const std::string& message) {
    // The client is looked up at each report, so one bound after the tray was set up still gets
    // the message; with none bound the message is dropped.
    if (auto client = reporting::current()) client->capture_message(message, reporting::Level::Error);
  };
  s.runtime = runtime;
  return s;
}

Status MenuItemHandle::set_text(std::string text) const {
  // A handle made without a backend answers with an error instead of dereferencing null.
  if (!backend) return Err{"no tray backend"};
  return backend->set_item_text(id, std::move(text));
}

// handle_tray_menu_event compares these ids as plain text and ignores one it does not know, so an
// id changed here must change there too.
std::vector<MenuItem> tray_menu() {
  return {
      MenuItem::item("show_hide", "Show / Hide Vexamora"),
      MenuItem::separator(),
      MenuItem::item("area_screenshot", "Area Screenshot (Alt+Q)"),
      MenuItem::item("full_screenshot", "Full Screenshot (Alt+A)"),
      MenuItem::separator(),
      MenuItem::item(kLoggingItem, "Start Logging"),
      MenuItem::separator(),
      MenuItem::item("quit", "Quit Vexamora"),
  };
}

namespace {

// The attempts to build the icon, one at a time on the event-loop thread: a failed one schedules
// the next on the main-loop timer instead of sleeping, so nothing waits on the notification area.
struct TrayBuild : std::enable_shared_from_this<TrayBuild> {
  shell::App& app;
  // Held by value because retries run after handle_run_event has returned and its reference may be
  // gone.
  TrayServices services;
  std::vector<MenuItem> menu;
  platform::tray::Icon icon;
  int attempt = 0;

  TrayBuild(shell::App& a, TrayServices s, std::vector<MenuItem> m, platform::tray::Icon i)
      : app(a), services(std::move(s)), menu(std::move(m)), icon(std::move(i)) {}

  void next() {
    ++attempt;
    // The icon owns its handlers: a handler holding the icon would keep both alive for ever.
    TrayServices for_handlers = services;
    for_handlers.backend.reset();
    platform::tray::TrayOptions options;
    options.id = std::string(kTrayId);
    // Icon and menu are copied, not moved, since a failed attempt leaves them needed for the next.
    options.icon = icon;
    options.tooltip = "Vexamora";
    options.menu = menu;
    options.menu_on_left_click = false;
    // The handlers capture the application's address instead of `this`: after a successful build
    // nothing keeps this object alive, while the handlers stay in use.
    shell::App* a = &app;
    options.on_menu = [a, for_handlers](std::string_view id) { handle_tray_menu_event(*a, for_handlers, id); };
    options.on_icon = [a](const IconEvent& e) { handle_tray_icon_event(*a, e); };
    auto built = services.backend->build(std::move(options));
    if (built) {
      log::info(kLogTarget, "✅ System tray icon created");
      // The window is hidden once the icon exists. If all attempts fail it stays visible, so the
      // user is not left with neither window nor icon.
      apply_minimized_flag(app, services.args);
      return;
    }
    if (attempt < kMaxAttempts) {
      // The shared pointer in the timer's work keeps this object alive between attempts. Attempts
      // 1 to 3 come here and the fourth gives up, so the waits add up to 1.5 s.
      services.later(app, kRetryWait, [self = shared_from_this()] { self->next(); });
      return;
    }
    log::error(kLogTarget, "System tray unavailable, continuing without it: {}", built.error());
  }
};

}  // namespace

void handle_run_event(shell::App& app, const TrayServices& services, RunEvent event) {
  if (event != RunEvent::Ready) return;
  if (!services.backend) {
    log::error(kLogTarget, "System tray unavailable, continuing without it: {}", "no tray backend");
    return;
  }
  // The window-close rule finds the tray through the application.
  app.manage<TrayBackend>(services.backend);
  // An icon that is already there is kept, and the start-minimized flag is still honoured.
  if (services.backend->exists(kTrayId)) {
    apply_minimized_flag(app, services.args);
    return;
  }

  std::optional<platform::tray::Icon> icon = services.default_icon ? services.default_icon() : std::nullopt;
  if (!icon) {
    log::error(kLogTarget, "System tray unavailable, continuing without it: {}", "Failed to load default window icon");
    return;
  }
  // The handle names its item by id, so it can be stored before the icon is built.
  app.manage(std::make_shared<TrayLoggingItem>(MenuItemHandle{services.backend, kLoggingItem}));
  // next() calls shared_from_this, which needs a shared_ptr as owner. This temporary one ends with
  // the statement, and a scheduled retry holds its own.
  std::make_shared<TrayBuild>(app, services, tray_menu(), std::move(*icon))->next();
}

void apply_minimized_flag(shell::App& app, const std::vector<std::string>& args) {
  for (const auto& arg : args) {
    // The whole argument must match, so "--minimized=1" does nothing. The first match ends the
    // loop.
    if (arg != "--minimized") continue;
    log::info(kLogTarget, "🔇 Launched with --minimized flag, hiding main window");
    if (auto main = app.get_window("main")) (void)main->hide();
    return;
  }
}

void handle_tray_icon_event(shell::App& app, const IconEvent& event) {
  // Reacting to the left button's release alone brings the window up once for a press and its
  // release.
  if (event.kind != IconEvent::Kind::Click || event.button != MouseButton::Left || event.state != ButtonState::Up)
    return;
  if (auto main = app.get_window("main")) show_and_focus(*main);
}

void handle_tray_menu_event(shell::App& app, const TrayServices& services, std::string_view item_id) {
  if (item_id == "show_hide") {
    auto main = app.get_window("main");
    if (!main) return;
    // A minimized window counts as visible, so it is hidden rather than restored.
    auto visible = main->is_visible();
    // When visibility cannot be read, the window is shown: that is the choice that leaves the user
    // something to see.
    if (visible && *visible) (void)main->hide();
    else show_and_focus(*main);
  } else if (item_id == "area_screenshot") {
    start_screenshot(app, services, kAreaTexts);
  } else if (item_id == "full_screenshot") {
    start_screenshot(app, services, kFullTexts);
  } else if (item_id == kLoggingItem) {
    // The main page owns the logging state and answers with the tracking commands.
    app.emit("tray-toggle-logging", json::Value());
  } else if (item_id == "quit") {
    app.emit("analytics", json::Value::object({{"name", "desktop_app_quit"}, {"props", json::Value::object()}}));
    // Gives the page time to send the event before the process goes.
    services.sleep(kQuitWait);
    app.exit(0);
  }
}

// Runs on the calling thread even when `services` has a runtime, unlike the menu item, which goes
// through start_screenshot.
void tray_area_screenshot(shell::App& app, const TrayServices& services) {
  tray_screenshot(app, services, kAreaTexts);
}

void tray_full_screenshot(shell::App& app, const TrayServices& services) {
  tray_screenshot(app, services, kFullTexts);
}

// A missing item, a failed lock and a failed text change all end in the same null, so the page
// cannot tell them from success. The item is missing before Ready, and also when there was no
// default icon.
json::Value update_tray_logging_status(shell::App& app, bool is_logging) {
  auto item = app.state<TrayLoggingItem>();
  if (!item) return json::Value();
  auto guard = item->item.lock();
  if (!guard) return json::Value();
  (void)(*guard)->set_text(is_logging ? "Stop Logging" : "Start Logging");
  return json::Value();
}

// False until handle_run_event has stored the backend, and false while the attempts are still
// failing.
bool tray_exists(shell::App& app) {
  auto backend = app.state<TrayBackend>();
  return backend && backend->exists(kTrayId);
}

void register_tray_commands(lib::Dispatcher& dispatcher) {
  dispatcher.add<bool>("update_tray_logging_status", lib::Runs::Main, {"isLogging"},
                       [](shell::App& app, bool is_logging) -> lib::CommandResult {
                         return update_tray_logging_status(app, is_logging);
                       });
}

}  // namespace vx::tray
