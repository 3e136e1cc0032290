#pragma once
// Taking a selection into the assistant's record: where it was made (the active window and its
// focused text control), and the text itself from the PRIMARY selection while it is fresh.
#include <cstdint>
#include <optional>
#include <string>

#include "text_assistant/state.hpp"

namespace vx::text_assistant {

// Where the user works now, asked of the desktop without any lock held: an application that does
// not answer cannot hold the assistant's state.
struct FocusNow {
  std::optional<platform::foreground::WindowId> window;
  std::optional<platform::accessibility::Focused> control;
  bool is_password() const { return control && control->is_password; }
};

FocusNow query_focus(const TextAssistantServices& services);

// Replaces the whole record under its lock: the text, its normalised form, no HTML, the anchor and
// the focus fields.
void store_selection(TextAssistant& ta, std::string text, int32_t anchor_x, int32_t anchor_y, bool select_all,
                     const FocusNow& focus);

// The PRIMARY text when its owner changed after `baseline` (waiting up to `wait` for a change
// that has not arrived yet); none when it did not change, cannot be read, or looks like a
// password field's marks.
std::optional<std::string> read_fresh_primary(platform::clipboard::PrimarySelection& primary, uint64_t baseline,
                                              Clock::duration wait);

// The PRIMARY text when the active window's process owns it; none otherwise, as above.
std::optional<std::string> read_active_primary(const TextAssistantServices& services);

}  // namespace vx::text_assistant
