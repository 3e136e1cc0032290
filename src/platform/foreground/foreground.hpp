#pragma once
// The window the user works in: which top-level window is active, which process owns a window,
// and bringing a window back to the front. Window ids are the display's own; 0 is never a window.
#include <cstdint>
#include <optional>

#include "support/result.hpp"

namespace vx::platform::foreground {

using WindowId = uint32_t;

class Foreground {
 public:
  virtual ~Foreground() = default;
  // The active top-level window: the window manager's choice where one runs, else the window that
  // holds the keyboard focus (the one under the pointer when the focus follows it). None when no
  // window is active or the display cannot be asked.
  virtual std::optional<WindowId> active_window() = 0;
  // The process that owns `window`, none when the display does not know it.
  virtual std::optional<int32_t> window_pid(WindowId window) = 0;
  // Whether `window` still exists.
  virtual bool exists(WindowId window) = 0;
  // Asks for `window` to become active. Success means the request went out, not that it was
  // granted: callers check active_window() afterwards.
  virtual Status activate(WindowId window) = 0;
};

}  // namespace vx::platform::foreground
