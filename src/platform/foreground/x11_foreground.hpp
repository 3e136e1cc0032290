#pragma once
// The foreground on an X display, over an XCB connection of its own. With an EWMH window manager:
// _NET_ACTIVE_WINDOW, and activation by its client message as a pager would (source 2). Without
// one: the keyboard focus (the top-level under the pointer when the focus follows the pointer),
// and activation by SetInputFocus. Process ids from the X-Resource extension for local clients,
// else from _NET_WM_PID. Safe to call from several threads.
#include <memory>
#include <string>

#include "platform/foreground/foreground.hpp"

namespace vx::platform::foreground {

class X11Foreground final : public Foreground {
 public:
  // `display` empty: $DISPLAY.
  static Result<std::unique_ptr<X11Foreground>> open(const std::string& display = {});
  ~X11Foreground() override;
  X11Foreground(const X11Foreground&) = delete;
  X11Foreground& operator=(const X11Foreground&) = delete;

  std::optional<WindowId> active_window() override;
  std::optional<int32_t> window_pid(WindowId window) override;
  bool exists(WindowId window) override;
  Status activate(WindowId window) override;
  // The hosted-frame case of other systems (one process drawing another program's window) has
  // no counterpart here: the window's own process is the program.
  std::optional<ForegroundWindow> foreground_window() override;

  // Whether an EWMH window manager runs now.
  bool window_manager();

 private:
  struct State;
  explicit X11Foreground(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace vx::platform::foreground
