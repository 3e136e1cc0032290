#include <algorithm>
#include <array>
#include <fstream>

#include "platform/accessibility/atspi_accessibility.hpp"
#include "platform/clipboard/x11_selection.hpp"
#include "platform/foreground/x11_foreground.hpp"
#include "platform/input/x11_activity.hpp"
#include "platform/input/x11_input.hpp"
#include "shell/app_config.hpp"
#include "support/log.hpp"
#include "text_assistant/state.hpp"
#include "tokens/requests.hpp"

namespace vx::text_assistant {

namespace {

// Programs whose windows are terminals, by process name: Ctrl+C there interrupts.
constexpr std::array<std::string_view, 24> kTerminals = {
    "xterm",          "uxterm",       "gnome-terminal-", "gnome-terminal", "konsole",      "xfce4-terminal",
    "mate-terminal",  "lxterminal",   "qterminal",       "terminator",     "tilix",        "alacritty",
    "kitty",          "urxvt",        "rxvt",            "st",             "foot",         "wezterm-gui",
    "terminology",    "sakura",       "guake",           "yakuake",        "kgx",          "ptyxis"};

bool is_terminal_process(int32_t pid) {
  std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
  std::string name;
  if (!std::getline(comm, name)) return false;
  return std::any_of(kTerminals.begin(), kTerminals.end(), [&](std::string_view t) {
    // The kernel cuts names at 15 characters ("gnome-terminal-server").
    return name == t || (t.back() == '-' && name.rfind(t, 0) == 0);
  });
}

template <class T, class Opened>
std::shared_ptr<T> layer(Opened opened, std::string_view what) {
  if (opened) return std::shared_ptr<T>(std::move(*opened));
  log::warn(kLogTarget, "⚠️ Text assistant without {}: {}", what, opened.error());
  return nullptr;
}

}  // namespace

TextAssistantServices TextAssistantServices::defaults(Runtime& runtime,
                                                      std::shared_ptr<platform::screen::Screen> screen,
                                                      std::shared_ptr<platform::clipboard::Clipboard> clipboard) {
  TextAssistantServices s;
  s.runtime = &runtime;
  s.clock = std::shared_ptr<Clock>(&runtime.clock(), [](Clock*) {});
  s.input = layer<platform::input::Input>(platform::input::X11Input::open(), "key input");
  s.activity = layer<platform::input::ActivityWatch>(platform::input::X11ActivityWatch::open(), "activity wake-ups");
  auto foreground = layer<platform::foreground::Foreground>(platform::foreground::X11Foreground::open(), "foreground");
  s.foreground = foreground;
  s.accessibility = platform::accessibility::AtspiAccessibility::open();
  s.clipboard = std::move(clipboard);
  s.clipboard_reader =
      layer<platform::clipboard::ClipboardReader>(platform::clipboard::X11ClipboardReader::open(), "clipboard reader");
  s.primary =
      layer<platform::clipboard::PrimarySelection>(platform::clipboard::X11PrimarySelection::open(), "selection reader");
  s.screen = std::move(screen);
  s.access_token = [](shell::App& app) { return tokens::load_valid_access_token(app); };
  s.api_base = shell::api_base();
  // On the runtime's blocking pool, so its stop waits for the monitor to end (which it does at the
  // next poll) before the program takes its windows down.
  s.start_thread = [&runtime](std::function<void()> body) {
    runtime.spawn_blocking(std::move(body));
    return true;
  };
  // Ends at once when the runtime stops.
  s.monitor_sleep = [&runtime](Clock::duration d) { runtime.sleep(d); };
  s.is_terminal = [foreground](platform::foreground::WindowId window) {
    if (!foreground) return true;
    auto pid = foreground->window_pid(window);
    // A window whose process is unknown is treated as a terminal: no Ctrl+C goes to it.
    return !pid || is_terminal_process(*pid);
  };
  return s;
}

}  // namespace vx::text_assistant
