#pragma once
// The selection monitor's decisions as a pure state machine: fed one reading of the pointer, the
// keys, the assistant's windows and the PRIMARY owner count per poll, it answers what to do (hide,
// open the menu, read a fresh selection). The thread that polls and acts is a thin loop around it.
#include <cstdint>
#include <optional>
#include <string>

#include "platform/input/input.hpp"
#include "support/clock.hpp"
#include "text_assistant/state.hpp"

namespace vx::text_assistant {

// Movement from press to release that counts as a drag, in physical pixels.
inline constexpr double kDragDistance = 6.0;
// A second release this soon and this near the previous one is a double click.
inline constexpr Clock::duration kDoubleClickTime = std::chrono::milliseconds(399);
inline constexpr int32_t kDoubleClickSlop = 5;
// How far around the windows a press still counts as on them.
inline constexpr int32_t kIconMargin = 8;
inline constexpr int32_t kMenuMargin = 4;

struct Reading {
  Clock::time_point now;
  // Where the pointer is; (0, 0) with the button up when it cannot be read.
  platform::input::Pointer pointer;
  platform::input::KeySet keys;
  std::optional<WindowRect> icon;
  std::optional<WindowRect> menu;
  // The menu-drag flag: at a release, its value as the loop took it back to false.
  bool menu_dragging = false;
  // The PRIMARY owner changes counted so far, read before the pointer and the keys.
  uint64_t primary_changes = 0;
  // The program sent keys of its own since the previous reading.
  bool injected = false;
};

// Read the selection, if it changed owner after `baseline`, and offer it at the anchor.
struct CaptureRequest {
  uint64_t baseline = 0;
  int32_t anchor_x = 0;
  int32_t anchor_y = 0;
  bool select_all = false;
  bool operator==(const CaptureRequest&) const = default;
};

struct Actions {
  bool hide_windows = false;
  bool hide_icon = false;
  bool open_menu = false;
  std::optional<CaptureRequest> capture;
  bool operator==(const Actions&) const = default;
};

// What to show after a capture.
struct ShowIcon {
  std::string text;
  int32_t anchor_x = 0;
  int32_t anchor_y = 0;
  bool select_all = false;
  bool operator==(const ShowIcon&) const = default;
};

bool over(const std::optional<WindowRect>& rect, int32_t margin, int32_t x, int32_t y);

class GestureTracker {
 public:
  // `start`: when the loop starts; the first click is never the second of a double click.
  explicit GestureTracker(Clock::time_point start);

  // One poll. Whether the button went up here is `left_down()` before and `pointer.left_down`.
  Actions step(const Reading& r);
  // The text a capture read (none when it was not fresh or could not be read): what to show, if
  // anything. A mouse capture shows no text the icon was last shown for.
  std::optional<ShowIcon> captured(const CaptureRequest& request, std::optional<std::string> text);

  bool left_down() const { return was_left_down_; }
  // No press and no Ctrl+A under way: a reading that does not change decides nothing.
  bool settled() const { return !was_left_down_ && !ctrl_a_pending_; }
  const std::string& last_shown_text() const { return last_shown_text_; }

 private:
  void keyboard(const Reading& r, Actions& out);

  bool was_left_down_ = false;
  bool seen_first_ = false;
  int32_t press_x_ = 0, press_y_ = 0;
  bool press_tracked_ = false;
  bool press_on_icon_ = false;
  bool hide_icon_on_release_ = false;
  uint64_t press_baseline_ = 0;
  int32_t last_release_x_ = 0, last_release_y_ = 0;
  Clock::time_point last_release_time_;
  std::string last_shown_text_;
  bool ctrl_a_pending_ = false;
  bool ctrl_a_injected_ = false;
  uint64_t ctrl_a_baseline_ = 0;
  uint64_t previous_changes_ = 0;
};

}  // namespace vx::text_assistant
