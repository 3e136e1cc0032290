/*
 * Links a message loop thread, a management thread and an action thread to one manager through
 * channels and shared tables. Registrations leave the manager on the command channel for the
 * management thread, which holds the sending end of the loop's requests; action names come back on
 * a channel that the action thread empties. Each stage needs the one before it, so start_hotkeys
 * starts the loop, waits for its ready message, starts management, registers the defaults, and
 * only then starts the action thread and the key listener.
 */
#include "lib/hotkey_setup.hpp"

#include <chrono>
#include <thread>

#include "hotkey/management.hpp"
#include "hotkey/message_loop.hpp"
#include "platform/global_hotkeys/x11_global_hotkeys.hpp"
#include "support/error_reporting.hpp"
#include "support/log.hpp"

namespace vx::lib {

namespace {

constexpr std::string_view kTarget = "vexamora_lib";
constexpr std::chrono::milliseconds kAfterReady{100};
constexpr std::chrono::milliseconds kAfterManagement{200};

}  // namespace

hotkey::HotkeyConfig default_config(const DefaultHotkey& row) {
  hotkey::HotkeyConfig c{std::string(row.id), std::string(row.name), std::string(row.key), {}, std::string(row.action),
                         true};
  // The table's array has a fixed size of two, so a single modifier is padded: {"Alt", ""} gives
  // one entry, {"Ctrl", "Shift"} gives two.
  for (std::string_view m : row.modifiers) {
    if (!m.empty()) c.modifiers.emplace_back(m);
  }
  return c;
}

HotkeySetupServices HotkeySetupServices::defaults(Runtime& runtime) {
  HotkeySetupServices s;
  s.backend = std::make_shared<platform::global_hotkeys::X11GlobalHotkeys>();
  s.clock = shared_system_clock();
  s.sleep = [](Clock::duration d) { std::this_thread::sleep_for(d); };
  s.start_thread = [](std::function<void()> body) {
    std::thread([body = std::move(body)] {
      // A thread body reports what it throws instead of ending the process.
      try {
        body();
      } catch (...) {
        reporting::report_exception(std::current_exception(), "hotkey thread");
      }
    }).detach();
  };
  s.actions = HotkeyActionServices::defaults(runtime);
  return s;
}

std::shared_ptr<hotkey::HotkeyManager> start_hotkeys(shell::App& app, HotkeySetupServices s) {
  using namespace hotkey;
  auto [command_tx, command_rx] = channel<HotkeyCommand>();
  auto [request_tx, request_rx] = channel<LoopRequest>();
  auto [action_tx, action_rx] = channel<std::string>();
  auto [ready_tx, ready_rx] = channel<Ready>();
  auto ids = std::make_shared<IdTable>();
  auto configs = std::make_shared<ConfigTable>();
  auto last_trigger = std::make_shared<LastTrigger>(s.clock->now());

  // std::function needs a copyable callable, so the arguments with their moved-in receiver sit
  // behind a shared_ptr. The body moves them out, so it can run only once.
  s.start_thread([backend = s.backend, clock = s.clock,
                  args = std::make_shared<MessageLoopArgs>(MessageLoopArgs{std::move(ready_tx), action_tx,
                                                                           std::move(request_rx), ids, last_trigger,
                                                                           configs})]() mutable {
    run_hotkey_message_loop(std::move(backend), *clock, std::move(*args));
  });
  log::info(kLogTarget, "⏳ Waiting for Windows message window to be created...");
  // The ready message, or the end of a loop that could not make its window.
  (void)ready_rx.recv();
  log::info(kLogTarget, "✅ Windows message window is ready!");
  s.sleep(kAfterReady);
  s.start_thread([args = std::make_shared<ManagementArgs>(
                      ManagementArgs{std::move(command_rx), std::move(request_tx), ids, configs})]() mutable {
    run_hotkey_manager_thread(std::move(*args));
  });
  // The two pauses here make 300 ms; the manager's own pause after each registration below comes
  // on top.
  s.sleep(kAfterManagement);

  auto manager = std::make_shared<HotkeyManager>();
  manager->action_sender = action_tx;
  manager->command_sender = std::move(command_tx);
  manager->last_trigger = last_trigger;
  manager->id_map = ids;
  // The manager pauses through the same function, so replacing `sleep` in the services shortens
  // its waits too.
  manager->pause = s.sleep;
  {
    // Setup keeps no end of the request and ready channels.
    auto dropped = std::move(ready_rx);
  }

  // A hotkey that cannot be registered is only logged, and the remaining rows are still tried.
  for (const DefaultHotkey& row : kDefaultHotkeys) {
    if (auto registered = manager->register_hotkey(default_config(row))) {
      log::info(kTarget, "{}", row.registered);
    } else {
      log::info(kTarget, "{}{}", row.failed, registered.error());
    }
  }

  // `app` is captured by reference in a thread that nobody joins, so it must outlive that thread.
  s.start_thread([&app, actions = s.actions, rx = std::make_shared<Receiver<std::string>>(std::move(action_rx))] {
    run_action_dispatcher(std::move(*rx), app, actions);
  });
  // The dispatcher ends when the last sender is gone, so setup gives up its own; the loop and the
  // manager keep theirs.
  action_tx = Sender<std::string>();
  // The listener holds a copy of the manager, action sender included, so it too keeps the action
  // channel open for as long as it is registered.
  app.listen("keydown", [copy = *manager, &app, actions = s.actions](const json::Value& payload) {
    handle_window_keydown(payload, copy, app, actions);
  });
  app.manage(manager);
  return manager;
}

}  // namespace vx::lib
