#pragma once
// The window the user works in: which top-level window is active, which process owns a window,
// and bringing a window back to the front. Window ids are the display's own; 0 is never a window.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "support/result.hpp"

namespace vx::platform::foreground {

using WindowId = uint32_t;

// A window's frame in screen pixels, relative to the primary monitor's top-left corner.
struct WindowRect {
  int32_t x = 0;
  int32_t y = 0;
  int32_t w = 0;
  int32_t h = 0;
  bool operator==(const WindowRect&) const = default;
};

// What the activity tracker records of the foreground window.
struct ForegroundWindow {
  std::string app;    // the program's name (its desktop entry's Name=, else the executable's file name)
  std::string title;  // may be empty
  WindowRect bounds;  // the frame the window manager draws, without client-side shadows
  bool operator==(const ForegroundWindow&) const = default;
};

// At most 254 UTF-16 units of `raw`, each ill-formed UTF-8 sequence replaced by U+FFFD; a
// character whose second unit would not fit becomes U+FFFD.
std::string window_title_text(std::string_view raw);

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
  // The foreground window's program, title and frame; none when the window, its bounds, its
  // process or the process's executable cannot be read.
  virtual std::optional<ForegroundWindow> foreground_window() = 0;
};

}  // namespace vx::platform::foreground
