#pragma once
// The accessibility tree of other applications: the focused text control, its selection, and
// writes into its text. Offsets count characters (code points), as the toolkits report them.
// Every call answers within a short time limit; an application that does not answer counts as
// one without the interface asked for. Safe to call from several threads.
#include <cstdint>
#include <optional>
#include <string>

#include "support/result.hpp"

namespace vx::platform::accessibility {

// A control this layer has handed out, valid until the layer forgets it (it keeps the most recent
// ones); a forgotten or closed control fails every call. 0 is never a control.
using ControlId = uint64_t;

// The focused control as read now.
struct Focused {
  ControlId control = 0;
  // A password field: nothing of it is read (the selection fields stay empty), and callers must not
  // capture its selection any other way either.
  bool is_password = false;
  // It offers text editing (insert, delete, set contents).
  bool is_edit_control = false;
  // Its first selection in characters, start <= end; equal when nothing is selected.
  uint32_t sel_start = 0;
  uint32_t sel_end = 0;
  // The text between them (UTF-8); empty when nothing is selected.
  std::string selected_text;
  bool has_selection() const { return sel_start != sel_end; }
};

class Accessibility {
 public:
  virtual ~Accessibility() = default;
  // The control that has the keyboard focus on the desktop, none when there is none, it offers
  // no text, or the accessibility bus cannot be asked.
  virtual std::optional<Focused> focused() = 0;
  // Whether `control` still exists in its application.
  virtual bool exists(ControlId control) = 0;
  // Its whole text.
  virtual Result<std::string> text(ControlId control) = 0;
  // The characters [start, end).
  virtual Result<std::string> text_range(ControlId control, uint32_t start, uint32_t end) = 0;
  // Removes [start, end) and inserts `text` at start; the application's own undo keeps it.
  // On failure the text may be left without the removed part: callers that read the whole text
  // before can put it right with set_text_contents.
  virtual Status replace_range(ControlId control, uint32_t start, uint32_t end, const std::string& text) = 0;
  // Replaces the whole text; loses the application's undo history, so callers use it last.
  virtual Status set_text_contents(ControlId control, const std::string& text) = 0;
  // Selects [start, end) as the control's only selection.
  virtual Status select_range(ControlId control, uint32_t start, uint32_t end) = 0;
  // Gives `control` the keyboard focus inside its window.
  virtual Status grab_focus(ControlId control) = 0;
};

// The characters [start, end) of a UTF-8 text, counted in code points as the offsets are; none
// when the range is reversed or passes the end.
std::optional<std::string> slice_chars(const std::string& text, uint32_t start, uint32_t end);
// The number of code points.
uint32_t char_count(const std::string& text);

}  // namespace vx::platform::accessibility
