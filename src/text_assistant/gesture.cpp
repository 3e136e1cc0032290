/*
 * Turns successive polls into actions by comparing each reading with the state kept from the last
 * one. A press records where it began and the owner count before it; the release decides between
 * opening the menu, hiding the icon and asking for a capture. Ctrl+A is followed separately and
 * asks for its capture once the keys are let go. The caller reads the requested selection and
 * hands it to the tracker, which drops blank or repeated text.
 */
#include "text_assistant/gesture.hpp"

#include <cmath>
#include <cstdlib>

#include "support/unicode.hpp"

namespace vx::text_assistant {

using platform::input::Key;

bool over(const std::optional<WindowRect>& rect, int32_t margin, int32_t x, int32_t y) {
  if (!rect) return false;
  // 64-bit sums: a rectangle near the edge of the coordinate range cannot wrap.
  const int64_t left = int64_t{rect->x} - margin, top = int64_t{rect->y} - margin;
  // The far edges are exclusive: x 100, width 50 and margin 8 cover 92 to 157.
  const int64_t right = int64_t{rect->x} + rect->width + margin, bottom = int64_t{rect->y} + rect->height + margin;
  return left <= x && x < right && top <= y && y < bottom;
}

// Starting one second back puts the first release outside the 399 ms double-click window.
GestureTracker::GestureTracker(Clock::time_point start) : last_release_time_(start - std::chrono::seconds(1)) {}

Actions GestureTracker::step(const Reading& r) {
  // The first reading supplies the starting count; a baseline of 0 would make older selections
  // look fresh.
  if (!seen_first_) {
    previous_changes_ = r.primary_changes;
    seen_first_ = true;
  }
  Actions out;
  const int32_t cx = r.pointer.x, cy = r.pointer.y;
  const bool down = r.pointer.left_down;
  const bool icon_shown = r.icon.has_value();
  const bool menu_shown = r.menu.has_value();
  const bool over_icon = over(r.icon, kIconMargin, cx, cy);
  const bool over_menu = over(r.menu, kMenuMargin, cx, cy);

  if (down && !was_left_down_) {
    press_x_ = cx;
    press_y_ = cy;
    // Whatever this press selects changes the owner after the previous poll's count.
    press_baseline_ = previous_changes_;
    // A press away from both windows dismisses them at once and is not tracked for the icon,
    // though its release may still request a capture.
    if (menu_shown && !over_menu && !over_icon && !r.menu_dragging) {
      out.hide_windows = true;
      press_on_icon_ = false;
    } else {
      press_on_icon_ = over_icon;
      if (icon_shown) {
        press_tracked_ = true;
        if (!over_icon) hide_icon_on_release_ = true;
      }
    }
    if (!menu_shown) keyboard(r, out);
  } else if (!down && was_left_down_) {
    const bool was_dragging = r.menu_dragging;
    const double dx = double(cx) - press_x_, dy = double(cy) - press_y_;
    const double distance = std::sqrt(dx * dx + dy * dy);
    if (press_tracked_) {
      // A drag, or a menu already open, never opens the menu, even if the press began on the icon.
      if (distance >= kDragDistance || menu_shown) {
        if (hide_icon_on_release_ && !over_icon) out.hide_icon = true;
      } else if (press_on_icon_ || over_icon) {
        out.open_menu = true;
      } else if (hide_icon_on_release_) {
        out.hide_icon = true;
      }
      press_on_icon_ = false;
      hide_icon_on_release_ = false;
    }
    // These releases are not remembered, so they cannot serve as the first half of a double click.
    if (was_dragging || menu_shown) {
      press_tracked_ = false;
    } else {
      const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(r.now - last_release_time_);
      const bool double_click = elapsed <= kDoubleClickTime && std::abs(int64_t{cx} - last_release_x_) <= kDoubleClickSlop &&
                                std::abs(int64_t{cy} - last_release_y_) <= kDoubleClickSlop;
      // A press at (100, 100) released at (104, 105) moved about 6.4 pixels and is a drag;
      // released at (104, 104) it moved about 5.7 and is not.
      if (double_click || distance >= kDragDistance) {
        out.capture = CaptureRequest{press_baseline_, cx, cy, false};
        // Runs after the mouse capture is set, so a Ctrl+A ending in the same poll is cleared
        // without replacing it.
        keyboard(r, out);
      }
      last_release_x_ = cx;
      last_release_y_ = cy;
      last_release_time_ = r.now;
      press_tracked_ = false;
    }
  } else if (!menu_shown) {
    keyboard(r, out);
  }
  was_left_down_ = down;
  // Updated last, because the baselines above need the count from the previous poll.
  previous_changes_ = r.primary_changes;
  return out;
}

// Called only while the menu is hidden. The baseline is taken at the first poll that sees the keys
// and kept while they are held.
void GestureTracker::keyboard(const Reading& r, Actions& out) {
  const bool control = r.keys.has(Key::left_control) || r.keys.has(Key::right_control);
  if (control && r.keys.has(Key::a)) {
    if (!ctrl_a_pending_) {
      ctrl_a_pending_ = true;
      ctrl_a_injected_ = false;
      ctrl_a_baseline_ = previous_changes_;
    }
    // The replace engine's own Ctrl+A selects what it is about to overwrite: never offered.
    if (r.injected) ctrl_a_injected_ = true;
    return;
  }
  if (ctrl_a_pending_ && !ctrl_a_injected_ && !r.injected && !out.capture) {
    out.capture = CaptureRequest{ctrl_a_baseline_, r.pointer.x, r.pointer.y, true};
  }
  ctrl_a_pending_ = false;
}

std::optional<ShowIcon> GestureTracker::captured(const CaptureRequest& request, std::optional<std::string> text) {
  if (!text || unicode::is_blank(*text)) return std::nullopt;
  // Ctrl+A may offer the same text again; it also updates the remembered text, so a later mouse
  // capture of it is suppressed.
  if (!request.select_all && *text == last_shown_text_) return std::nullopt;
  last_shown_text_ = *text;
  return ShowIcon{std::move(*text), request.anchor_x, request.anchor_y, request.select_all};
}

}  // namespace vx::text_assistant
