#include "app/run.hpp"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <pthread.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "lib/commands.hpp"
#include "lib/dispatcher.hpp"
#include "lib/hotkey_setup.hpp"
#include "lib/shell_commands.hpp"
#include "lib/single_instance.hpp"
#include "lib/window_events.hpp"
#include "platform/autostart/autostart.hpp"
#include "platform/notifications/dbus_notifier.hpp"
#include "platform/save_dialog/save_dialog.hpp"
#include "platform/screen/x11_screen.hpp"
#include "platform/tray/sni_tray.hpp"
#include "screenshot/editor_window.hpp"
#include "screenshot/precreate.hpp"
#include "screenshot/screenshots.hpp"
#include "shell/app_config.hpp"
#include "shell/gtk/gtk_app.hpp"
#include "shell/gtk/gtk_clipboard.hpp"
#include "shell/gtk/gtk_save_dialog.hpp"
#include "support/error_reporting.hpp"
#include "support/files.hpp"
#include "support/log.hpp"
#include "support/runtime.hpp"
#include "text_assistant/state.hpp"
#include "tokens/context.hpp"
#include "tokens/session.hpp"
#include "tracker/service/tracking.hpp"
#include "tray/product_icon.hpp"
#include "tray/tray.hpp"
#include "updater/relaunch.hpp"
#include "updater/updater.hpp"
#include "vexamora_assets/pages.hpp"

namespace vx::app {

namespace {

constexpr std::string_view kTarget = "vexamora_lib";

[[noreturn]] void panic(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  if (auto client = reporting::current()) {
    client->capture_message(message, reporting::Level::Fatal);
    client->flush(std::chrono::seconds(2));
  }
  std::abort();
}

// A developer aid: the log records also go to standard error, which the program otherwise has no
// use for.
class StderrEcho final : public log::Sink {
 public:
  explicit StderrEcho(std::shared_ptr<log::Sink> next) : next_(std::move(next)) {}
  void write(const log::Record& record) override {
    std::fprintf(stderr, "[%s %s] %s\n", std::string(log::level_name(record.level)).c_str(),
                 record.target.c_str(), record.message.c_str());
    next_->write(record);
  }

 private:
  std::shared_ptr<log::Sink> next_;
};

// Error reporting first, so that everything after it is reported; then the logger in front of it
// and the crash hook behind it.
void start_error_reporting() {
  auto dsn = reporting::Dsn::parse(VEXAMORA_REPORTING_DSN);
  if (!dsn) panic(dsn.error());
  auto client = reporting::Client::start(reporting::default_options(*dsn));
  reporting::bind(client);
  std::shared_ptr<log::Sink> sink = client;
  if (const char* echo = std::getenv("VEXAMORA_LOG_TO_STDERR"); echo && *echo == '1') {
    sink = std::make_shared<StderrEcho>(client);
  }
  log::install_logger(sink, log::log_record_filter);
  reporting::install_panic_hook();
}

// The generated context is built on a thread of its own with an 8 MiB stack.
struct Context {
  const shell::AppConfig* config = nullptr;
  shell::AssetTable assets;
};

void* build_context(void* out) {
  pthread_setname_np(pthread_self(), "context");
  auto* context = static_cast<std::optional<Context>*>(out);
  try {
    *context = Context{&shell::app_config(), shell::embedded::pages()};
  } catch (...) {
    context->reset();
  }
  return nullptr;
}

Context generated_context() {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 8 * 1024 * 1024);
  std::optional<Context> context;
  pthread_t thread;
  if (pthread_create(&thread, &attr, build_context, &context) != 0) {
    panic("unable to create thread with 8MiB stack");
  }
  pthread_attr_destroy(&attr);
  pthread_join(thread, nullptr);
  if (!context) {
    std::fprintf(stderr, "the generated context panicked during creation\n");
    std::exit(101);
  }
  return *context;
}

// Runs once the event loop is ready; nothing here can make start-up fail. Each step reads
// files the user can change, so whatever one throws is reported and the next still runs.
// The hotkey block pauses for 700 ms and more: it and the steps after it run in their order on a
// thread of their own, so the main page loads meanwhile. The caller joins it before the
// application goes.
std::thread setup(shell::App& app, Runtime& runtime) {
  try {
    if (auto autostart = platform::autostart::XdgAutostart::for_this_program()) {
      platform::autostart::ensure_enabled_at_start(*autostart);
    } else {
      log::error(kTarget, "Failed to check autostart status: {}", autostart.error());
    }
  } catch (...) {
    reporting::report_exception(std::current_exception(), "setup");
  }
  return std::thread([&app, &runtime] {
    pthread_setname_np(pthread_self(), "setup");
    try {
      lib::start_hotkeys(app, lib::HotkeySetupServices::defaults(runtime));
    } catch (...) {
      reporting::report_exception(std::current_exception(), "setup");
    }
    try {
      if (auto s = screenshot::screenshots(app)) {
        screenshot::start_overlay_precreation(app, s);
        screenshot::start_building_editor_ahead(app, s);
      }
    } catch (...) {
      reporting::report_exception(std::current_exception(), "setup");
    }
    try {
      if (auto ta = text_assistant::text_assistant(app)) text_assistant::start_text_assistant(app, ta);
    } catch (...) {
      reporting::report_exception(std::current_exception(), "setup");
    }
    try {
      // The reporting user is the one stored at start; signing in or out later does not change it.
      if (auto user_id = tokens::read_stored_user_id(app)) {
        if (auto client = reporting::current()) client->set_user(*user_id);
      }
    } catch (...) {
      reporting::report_exception(std::current_exception(), "setup");
    }
  });
}

// Without a display connection of its own the screen answers every request with why.
class UnavailableScreen final : public platform::screen::Screen {
 public:
  explicit UnavailableScreen(std::string why) : why_(std::move(why)) {}
  Result<std::vector<platform::screen::Monitor>> monitors() override { return Err{why_}; }
  Result<platform::screen::Image> capture(const platform::screen::Rect&) override { return Err{why_}; }

 private:
  std::string why_;
};

std::shared_ptr<platform::screen::Screen> open_screen() {
  auto screen = platform::screen::X11Screen::open();
  if (screen) return std::shared_ptr<platform::screen::Screen>(std::move(*screen));
  log::error(kTarget, "❌ Screen capture unavailable: {}", screen.error());
  return std::make_shared<UnavailableScreen>(screen.error());
}

// The process ends within a second of its event loop: background work gets this long to return
// once it has been cancelled, and queued reports this long to leave.
constexpr std::chrono::milliseconds kStopGrace{500};
constexpr std::chrono::milliseconds kExitFlush{300};

gboolean on_terminate(gpointer app) {
  static_cast<shell::GtkApp*>(app)->exit(0);
  return G_SOURCE_REMOVE;
}

}  // namespace

int run(int argc, char** argv) {
  // The main thread keeps the program's name: it is the process's name in ps, top and pgrep.
  start_error_reporting();

  const Context context = generated_context();

  // A second start hands its arguments to the running instance and ends here, before anything
  // needs a display. Starts that arrive while this one is starting wait for the application.
  const lib::SecondStart self = lib::this_start(argc, argv);
  auto instance_options = lib::default_single_instance_options();
  if (!instance_options) panic(instance_options.error());
  lib::SecondStartRelay second_starts;
  auto role = lib::acquire_single_instance(*instance_options, self, second_starts.handler());
  if (!role) {
    std::fprintf(stderr, "%s\n", role.error().c_str());
    return 1;
  }
  if (std::holds_alternative<lib::HandedOver>(*role)) return 0;

  // WM_CLASS is the identifier, which the installed launcher names as its StartupWMClass.
  g_set_prgname(context.config->identifier.c_str());
  gtk_init(&argc, &argv);
  gdk_set_program_class(context.config->identifier.c_str());

  auto data_dir = files::app_data_dir();
  if (!data_dir) panic("Failed to get app data dir");
  shell::GtkAppOptions options;
  options.data_dir = *data_dir;
  options.assets = context.assets;
  // The product mark, also in larger renders for task switchers.
  for (uint32_t size : {32u, 64u, 128u}) {
    auto icon = size == 32 ? tray::product_icon() : tray::product_icon_at(size);
    options.window_icons.push_back({icon.width, icon.height, std::move(icon.rgba)});
  }
  shell::GtkApp app(std::move(options));

  // The desktop services the features reach through managed state.
  app.manage<platform::save_dialog::SaveDialog>(std::make_shared<shell::gtk::GtkSaveDialog>());
  app.manage<platform::notifications::Notifier>(std::make_shared<platform::notifications::DbusNotifier>());
  auto clipboard = std::make_shared<shell::gtk::GtkSystemClipboard>(app.main_thread());
  clipboard->warm_up();  // the first copy after start is as fast as the later ones
  app.manage<platform::clipboard::Clipboard>(clipboard);

  PoolRuntime runtime;
  runtime.set_panic_handler([](std::string_view what) {
    reporting::report_exception(std::make_exception_ptr(std::runtime_error(std::string(what))), "task");
  });
  tokens::use_runtime(app, runtime);
  // One screen connection for the life of the program: its first capture is the slow one.
  auto screen = open_screen();
  app.manage(std::make_shared<screenshot::Screenshots>(screenshot::ScreenshotServices::defaults(runtime, screen)));
  // Tracking starts only when the main page asks; the tracker shares the screen connection.
  app.manage(std::make_shared<tracker::Tracker>(tracker::TrackerServices::defaults(runtime, screen)));
  app.manage(std::make_shared<text_assistant::TextAssistant>(
      text_assistant::TextAssistantServices::defaults(runtime, screen, app.state<platform::clipboard::Clipboard>())));

  // A body that does not match the command table is a build fault: stop before any page calls.
  std::optional<lib::Dispatcher> dispatcher;
  try {
    dispatcher.emplace(app, runtime);
    lib::register_commands(*dispatcher);
  } catch (const lib::TableError& e) {
    panic(e.what());
  }
  app.set_command_handler(&*dispatcher);
  app.set_window_event_hook(lib::window_event_hook(app));
  updater::register_updater(app, runtime);

  // Ctrl+C and SIGTERM end the program the same way its own Quit does, also while it starts.
  g_unix_signal_add(SIGTERM, on_terminate, &app);
  g_unix_signal_add(SIGINT, on_terminate, &app);

  for (const auto& window : context.config->windows) {
    if (!window.create) continue;
    if (auto created = app.create_window(shell::window_options(window)); !created) {
      panic("Failed to setup app: " + created.error());
    }
  }
  std::thread setup_thread = setup(app, runtime);
  auto tray = std::make_shared<platform::tray::SniTray>();
  tray::handle_run_event(app, tray::TrayServices::defaults(tray, self.args, &runtime), tray::RunEvent::Ready);
  second_starts.attach(app);

  int code = app.run();
  // Windows closed from here on are the program's own teardown: nothing reacts to them (the
  // runtime the reactions would use goes first).
  app.set_window_event_hook(nullptr);
  second_starts.detach();
  setup_thread.join();
  // A copy the user made should outlive the program where a clipboard manager can keep it.
  shell::gtk::GtkSystemClipboard::hand_over_at_quit();
  log::info(kTarget, "🛑 Event loop ended, stopping background work");
  app.set_command_handler(nullptr);
  // Nothing waits on the network or on the loop that just ended: unstarted work and timers are
  // dropped, requests in flight are aborted, and the shell already fails main-thread work.
  const bool stopped = runtime.stop(kStopGrace);
  if (!stopped) log::warn(kTarget, "⚠️ Background work still running at exit; it is abandoned");
  if (auto client = reporting::current()) client->flush(kExitFlush);
  // An installed update asked for a fresh start: the same program with the same arguments.
  if (Status relaunched = updater::relaunch_if_requested(); !relaunched) {
    std::fprintf(stderr, "%s\n", relaunched.error().c_str());
    code = 1;
  }
  if (!stopped) {
    // Its threads still use the runtime, which must not be destroyed under them.
    std::fflush(nullptr);
    std::_Exit(code);
  }
  return code;
}

}  // namespace vx::app
