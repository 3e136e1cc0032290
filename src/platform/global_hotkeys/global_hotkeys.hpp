#pragma once
// System-wide hotkeys as the hotkey message loop sees them: a hidden window of its own, hotkeys
// registered under numeric ids with modifier flags and virtual-key codes in the Windows
// vocabulary the hotkey records use, and the presses that come back. One object belongs to one
// thread, the loop's; the X11 backend is the real one, the fake serves the unit tests.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "support/result.hpp"

namespace vx::platform::global_hotkeys {

// Modifier flags of a registration.
inline constexpr uint32_t kModAlt = 0x0001;
inline constexpr uint32_t kModControl = 0x0002;
inline constexpr uint32_t kModShift = 0x0004;
inline constexpr uint32_t kModWin = 0x0008;
// A combination held down reports once.
inline constexpr uint32_t kModNoRepeat = 0x4000;

// The refusal code of a combination that is taken already, by us or by another program.
inline constexpr uint32_t kHotkeyAlreadyRegistered = 1409;
// The refusal code of a key that this keyboard does not have.
inline constexpr uint32_t kInvalidKey = 87;

struct HotkeyPressed {
  int32_t id = 0;
  bool operator==(const HotkeyPressed&) const = default;
};
// The loop is asked to end (tests only), or the display is gone.
struct QuitRequested {
  bool operator==(const QuitRequested&) const = default;
};
using Event = std::variant<HotkeyPressed, QuitRequested>;

class GlobalHotkeys {
 public:
  virtual ~GlobalHotkeys() = default;

  // Makes the hidden window on the calling thread; its id, or the platform's error text.
  virtual Result<uint64_t> create_window() = 0;
  // Takes the combination for `id`; the refusal code when it cannot.
  virtual Result<void, uint32_t> register_hotkey(int32_t id, uint32_t modifiers, uint32_t virtual_key) = 0;
  // Gives the combination of `id` up; false when `id` held none.
  virtual bool unregister_hotkey(int32_t id) = 0;
  // The next event, without waiting.
  virtual std::optional<Event> next_event() = 0;
  // Waits until an event may be there or wake() was called, for `most` at the longest.
  virtual void wait_for_event(std::chrono::milliseconds most) = 0;
  // Ends the current or next wait_for_event early; from any thread.
  virtual void wake() = 0;
};

}  // namespace vx::platform::global_hotkeys
