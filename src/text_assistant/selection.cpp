/*
 * Reads the focus and the PRIMARY selection, and writes a captured selection into the assistant's
 * shared record. The two readers differ in their proof that the text is current: one wants a
 * change of owner since a baseline, the other wants the owner to belong to the active application.
 * Both give nothing for text that looks masked. A capture reads first and stores last, so the
 * record's lock is not held while other applications are asked.
 */
#include "text_assistant/selection.hpp"

namespace vx::text_assistant {

FocusNow query_focus(const TextAssistantServices& services) {
  // A service that is absent leaves its half empty, which callers see as no window or no control.
  FocusNow focus;
  if (services.foreground) focus.window = services.foreground->active_window();
  if (services.accessibility) focus.control = services.accessibility->focused();
  return focus;
}

void store_selection(TextAssistant& ta, std::string text, int32_t anchor_x, int32_t anchor_y, bool select_all,
                     const FocusNow& focus) {
  // Made before the text is moved into the record, and before the lock is taken to keep the locked
  // part to plain assignments.
  std::string markdown = normalize_selected_text(text);
  auto record = ta.selection.lock();
  record->selected_text = std::move(text);
  record->selected_text_markdown = std::move(markdown);
  // Dropped so that HTML from an earlier selection is not paired with the new text.
  record->selected_text_html.reset();
  record->anchor_x = anchor_x;
  record->anchor_y = anchor_y;
  record->target_window = focus.window;
  record->select_all = select_all;
  if (focus.window && focus.control && focus.control->control != 0) {
    const auto& c = *focus.control;
    record->focus_control = c.control;
    record->edit_sel_start = c.sel_start;
    record->edit_sel_end = c.sel_end;
    record->has_edit_selection = c.sel_start != c.sel_end;
    record->is_edit_control = c.is_edit_control;
  } else {
    // Every control field is cleared, since the record is reused and old offsets would otherwise
    // describe the previous selection's control.
    record->focus_control.reset();
    record->edit_sel_start = 0;
    record->edit_sel_end = 0;
    record->has_edit_selection = false;
    record->is_edit_control = false;
  }
}

std::optional<std::string> read_fresh_primary(platform::clipboard::PrimarySelection& primary, uint64_t baseline,
                                              Clock::duration wait) {
  // With a baseline of 7, a count still at 7 after the wait means no new selection, and the old
  // text is not read; 8 or more goes on to the read.
  if (primary.wait_change(baseline, wait) <= baseline) return std::nullopt;
  auto text = primary.read_text();
  if (text && looks_masked(*text)) return std::nullopt;
  return text;
}

std::optional<std::string> read_active_primary(const TextAssistantServices& s) {
  if (!s.primary || !s.foreground) return std::nullopt;
  auto active = s.foreground->active_window();
  auto owner = s.primary->owner();
  if (!active || !owner) return std::nullopt;
  // Processes are compared, not windows, because an application may own the selection through a
  // window other than its active one. An unknown process on either side counts as no match.
  auto active_pid = s.foreground->window_pid(*active);
  auto owner_pid = s.foreground->window_pid(*owner);
  if (!active_pid || !owner_pid || *active_pid != *owner_pid) return std::nullopt;
  auto text = s.primary->read_text();
  if (text && looks_masked(*text)) return std::nullopt;
  return text;
}

}  // namespace vx::text_assistant
