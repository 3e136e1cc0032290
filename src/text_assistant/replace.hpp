#pragma once
// Replace of the selection: puts the assistant's result on the clipboard and gets it into the
// application where the selection was made, by the first way that applies:
//   1. the target window is still active: 60 ms, then Ctrl+V;
//   2. the remembered control takes a direct write through the accessibility layer, but only
//      while the text at the remembered offsets is still the selection;
//   3. the target window still exists: ask for it to become active (at most 15 looks 20 ms
//      apart, then 40 ms), and only once it is, select the text again and press Ctrl+V;
//   4. otherwise (no target, a closed one, one that did not come back, a terminal) no key is
//      pressed and the result stays on the clipboard for the user.
// The result is inserted as the text it is: nothing in it is read as key names.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "platform/accessibility/accessibility.hpp"
#include "platform/foreground/foreground.hpp"
#include "platform/input/input.hpp"
#include "text_assistant/state.hpp"
#include "support/clock.hpp"

namespace vx::text_assistant {

// Where a selection was made, remembered when it is captured.
struct FocusTarget {
  std::optional<platform::foreground::WindowId> target_window;    // the active window then
  std::optional<platform::accessibility::ControlId> focus_control;  // its focused text control
  uint32_t sel_start = 0;  // the control's selection, characters, start <= end
  uint32_t sel_end = 0;
  bool select_all = false;      // the selection was made with Ctrl+A
  bool has_selection = false;   // sel_start != sel_end
  bool is_edit_control = false;  // the control takes text edits
  bool operator==(const FocusTarget&) const = default;
};

// The focus fields from what was read at the capture. A password field is never remembered as a
// control to write into.
FocusTarget focus_target_from(std::optional<platform::foreground::WindowId> active,
                              const std::optional<platform::accessibility::Focused>& focused, bool select_all);

// Reads the active window and the focused control now. It asks other applications and may take
// up to the layers' time limits: call it outside the assistant state's lock.
FocusTarget read_focus_target(platform::foreground::Foreground& foreground,
                              platform::accessibility::Accessibility& accessibility, bool select_all);

// What the engine takes from the assistant state, copied under its lock.
struct ReplaceSnapshot {
  FocusTarget focus;
  std::string selected_text;  // as captured, line breaks as the application gave them
};

ReplaceSnapshot snapshot_of(const Selection& selection);
// The focus fields written into a selection record.
void store_focus(Selection& selection, const FocusTarget& focus);

// ---- The pure choices, fed by readings ----

enum class ReplacePath : uint8_t {
  paste,          // the target is active
  write_control,  // direct write into the remembered control
  refocus,        // bring the target back first
  leave,          // no target: the result stays on the clipboard
};

struct PathReadings {
  std::optional<platform::foreground::WindowId> active;  // the active window now
  bool target_exists = false;                           // the target window is still open
  bool target_is_terminal = false;                      // where Ctrl+V types a control character
  bool write_failed = false;                            // a direct write was tried and failed
};

// The way to try next.
ReplacePath choose_replace_path(const FocusTarget& focus, const PathReadings& readings);

// A direct write: replace the characters [start, end) of the control's text.
struct ControlWrite {
  uint32_t start = 0;
  uint32_t end = 0;
  std::string whole_after;    // the control's whole text once written (for the last-resort write)
  std::string removed_only;   // its text with the range removed and nothing inserted yet
  bool operator==(const ControlWrite&) const = default;
};

// The write for a control whose whole text is now `current`: the remembered range (the whole text
// after Ctrl+A) when the text there still equals `selected_text`; none when it does not, or when
// nothing was selected in an edit control.
std::optional<ControlWrite> plan_control_write(const FocusTarget& focus, const std::string& selected_text,
                                               const std::string& current, const std::string& replacement);

// How the selection is made again once the target is active, before Ctrl+V.
struct Reselect {
  enum class Kind : uint8_t {
    none,        // nothing was selected: paste at the caret
    select_all,  // Ctrl+A
    offsets,     // select [start, end) through the accessibility layer
    shift_left,  // Shift+Left `count` times, one per user-perceived character
  } kind = Kind::none;
  uint32_t start = 0;
  uint32_t end = 0;
  uint32_t count = 0;
  bool operator==(const Reselect&) const = default;
};

// `current`: the control's whole text now, none when it cannot be read (or there is no control).
Reselect plan_reselect(const FocusTarget& focus, const std::string& selected_text,
                       const std::optional<std::string>& current);

// ---- The engine ----

struct ReplaceServices {
  platform::input::Input& input;
  platform::foreground::Foreground& foreground;
  platform::accessibility::Accessibility& accessibility;
  Clock& clock;
  // Writes the result on the clipboard: HTML with the text as its plain alternative when the HTML
  // is not blank, otherwise the text. Blocks for the clipboard work.
  std::function<void(std::string text, std::optional<std::string> html)> put_on_clipboard;
  // Whether a window is a terminal; none: no window is.
  std::function<bool(platform::foreground::WindowId)> is_terminal;
};

// Blocks the calling thread for the whole replace; reports nothing.
void replace_selection_in_target(const ReplaceServices& services, const ReplaceSnapshot& snapshot,
                                 const std::string& text, const std::optional<std::string>& html);

// The command's blocking part, run after both assistant windows were hidden: inside the runtime's
// block_in_place, 50 ms, then the engine. The caller runs one capture, copy or replace at a time.
void replace_in_place(const ReplaceServices& services, const ReplaceSnapshot& snapshot, const std::string& text,
                      const std::optional<std::string>& html);

}  // namespace vx::text_assistant
