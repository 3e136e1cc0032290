#pragma once
// The real program on a session bus of the test's own, with or without a desktop's notification
// area on it.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "integration/desktop.hpp"
#include "integration/shell_test_support.hpp"
#include "integration/tray_watcher.hpp"

namespace vxtest {

struct ProgramOnBus {
  PrivateBus bus;
  LoopThread watcher_loop;
  std::unique_ptr<StatusNotifierWatcher> watcher;
  std::filesystem::path home = fresh_dir("vx-program");
  std::filesystem::path log = home / "stderr.txt";
  std::unique_ptr<Process> app;

  // No watcher: no notification area. A watcher without a host: one that is not shown. `env`
  // holds extra settings for the program ("NAME=value").
  ProgramOnBus(std::optional<bool> host, const std::string& args, std::vector<std::string> env = {}) {
    if (host) {
      watcher_loop.invoke([&] { watcher = std::make_unique<StatusNotifierWatcher>(bus.address(), *host); });
    }
    env.insert(env.begin(), "DBUS_SESSION_BUS_ADDRESS=" + bus.address());
    app = std::make_unique<Process>(with_env(std::move(env), program_in(home, log, args)));
  }
  ~ProgramOnBus() {
    app.reset();
    if (watcher) watcher_loop.invoke([&] { watcher.reset(); });
    std::error_code ec;
    std::filesystem::remove_all(home, ec);
  }
  ProgramOnBus(const ProgramOnBus&) = delete;
  ProgramOnBus& operator=(const ProgramOnBus&) = delete;

  std::string output() const { return read_file(log); }
  bool logged(const std::string& text) const { return output().find(text) != std::string::npos; }
  // How many times `text` is in the log.
  size_t times_logged(const std::string& text) const {
    const std::string all = output();
    size_t n = 0;
    for (size_t at = all.find(text); at != std::string::npos; at = all.find(text, at + text.size())) ++n;
    return n;
  }
  // The tray's item once it has registered with the watcher; "" until then.
  std::string tray_item() const {
    if (!watcher) return "";
    const auto items = watcher->items();
    return items.empty() ? "" : items.front();
  }
  // A click on the tray menu's item `label`, as a panel sends it.
  void click_tray(const std::string& label) { click_tray_menu(bus.address(), tray_item(), label); }
};

}  // namespace vxtest
