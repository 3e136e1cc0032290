/*
 * Puts a result on the clipboard and then tries to get it over the old selection. The choices are
 * pure functions over readings (choose_replace_path, plan_control_write, plan_reselect), while the
 * helpers that press keys, sleep or write carry them out. A FocusTarget recorded at capture
 * travels through the Selection record into a ReplaceSnapshot, and the engine compares it with
 * what is on screen now. A direct write that fails leads to a second choice of path with the same
 * readings.
 */
#include "text_assistant/replace.hpp"

#include <chrono>

#include "support/runtime.hpp"
#include "support/unicode.hpp"

namespace vx::text_assistant {

using namespace std::chrono_literals;
using platform::accessibility::char_count;
using platform::accessibility::slice_chars;

namespace {

constexpr auto kBeforeEngine = 50ms;
constexpr auto kBeforePaste = 60ms;
constexpr int kActivationLooks = 15;
constexpr auto kActivationStep = 20ms;
constexpr auto kAfterActivation = 40ms;
constexpr auto kAroundReselect = 30ms;
// A modifier the user still holds would turn Ctrl+V into another chord (Ctrl+Alt+V, ...).
constexpr auto kModifierStep = 15ms;
constexpr auto kModifierLimit = 700ms;

void paste(const ReplaceServices& s) {
  platform::input::wait_keys_released(s.input, platform::input::kHeldModifiers, s.clock, kModifierStep,
                                      kModifierLimit);
  (void)s.input.send_ctrl_chord('v');
}

// The direct write; false when it does not apply or failed with the control's text as it was.
bool write_control(const ReplaceServices& s, const ReplaceSnapshot& snap, const std::string& text) {
  // Set whenever this runs, since choose_replace_path picks write_control only for a target with a
  // focus control.
  const auto control = *snap.focus.focus_control;
  auto current = s.accessibility.text(control);
  if (!current) return false;
  auto plan = plan_control_write(snap.focus, snap.selected_text, *current, text);
  if (!plan) return false;
  if (s.accessibility.replace_range(control, plan->start, plan->end, text)) return true;
  // Last resort, since it loses the application's undo: only over a text that is still what it
  // was, or that lost just the range on the way.
  auto now = s.accessibility.text(control);
  // With "one two" and "two" selected, the text must now read "one two" or "one "; otherwise
  // someone else changed it and a whole write would wipe that out.
  if (!now || (*now != *current && *now != plan->removed_only)) return false;
  return s.accessibility.set_text_contents(control, plan->whole_after).ok();
}

// Brings the target window back, selects the old text again and pastes over it. Gives up without
// pressing a key when the target is not active after the waits.
void refocus_target_and_paste(const ReplaceServices& s, const ReplaceSnapshot& snap) {
  const FocusTarget& f = snap.focus;
  const auto target = *f.target_window;
  (void)s.foreground.activate(target);
  // Stops looking as soon as the target is active, so the full 300 ms passes only when it does not
  // come back.
  for (int look = 0; look < kActivationLooks; ++look) {
    if (s.foreground.active_window() == target) break;
    s.clock.sleep_for(kActivationStep);
  }
  // The active window is read again after this pause, so a focus that moved away in the meantime
  // is still noticed.
  s.clock.sleep_for(kAfterActivation);
  // Keys go only to the target: whatever else has the focus now never gets them.
  if (s.foreground.active_window() != target) return;

  // Stays empty without a control or when its text cannot be read; plan_reselect then cannot trust
  // the offsets and counts key presses instead.
  std::optional<std::string> current;
  if (f.focus_control) {
    if (auto t = s.accessibility.text(*f.focus_control)) current = std::move(*t);
  }
  const Reselect how = plan_reselect(f, snap.selected_text, current);
  switch (how.kind) {
    case Reselect::Kind::none:
      paste(s);
      return;
    case Reselect::Kind::select_all:
      s.clock.sleep_for(kAroundReselect);
      (void)s.input.send_ctrl_chord('a');
      break;
    case Reselect::Kind::offsets: {
      s.clock.sleep_for(kAroundReselect);
      (void)s.accessibility.grab_focus(*f.focus_control);
      // The offsets plan carries a count of 0, so the number of presses for this fallback is
      // worked out here, in the same unit as the shift_left plan.
      if (!s.accessibility.select_range(*f.focus_control, how.start, how.end)) {
        (void)s.input.send_shift_left(static_cast<uint32_t>(unicode::grapheme_count(snap.selected_text)));
      }
      break;
    }
    case Reselect::Kind::shift_left:
      s.clock.sleep_for(kAroundReselect);
      (void)s.input.send_shift_left(how.count);
      break;
  }
  // Gives the application time to take in the new selection before the paste replaces it.
  s.clock.sleep_for(kAroundReselect);
  paste(s);
}

}  // namespace

FocusTarget focus_target_from(std::optional<platform::foreground::WindowId> active,
                              const std::optional<platform::accessibility::Focused>& focused, bool select_all) {
  FocusTarget t;
  t.target_window = active;
  t.select_all = select_all;
  // A control id of 0 counts as no control. In that case, and for a password field, the control
  // fields keep their empty defaults while the window is still remembered.
  if (focused && !focused->is_password && focused->control != 0) {
    t.focus_control = focused->control;
    t.sel_start = focused->sel_start;
    t.sel_end = focused->sel_end;
    t.has_selection = focused->has_selection();
    t.is_edit_control = focused->is_edit_control;
  }
  return t;
}

FocusTarget read_focus_target(platform::foreground::Foreground& foreground,
                              platform::accessibility::Accessibility& accessibility, bool select_all) {
  const auto active = foreground.active_window();
  return focus_target_from(active, accessibility.focused(), select_all);
}

// Reverses store_focus: both copy the same seven focus fields, so a field added to FocusTarget has
// to go into both or it is lost between capture and replace.
ReplaceSnapshot snapshot_of(const Selection& selection) {
  ReplaceSnapshot snap;
  snap.focus.target_window = selection.target_window;
  snap.focus.focus_control = selection.focus_control;
  snap.focus.sel_start = selection.edit_sel_start;
  snap.focus.sel_end = selection.edit_sel_end;
  snap.focus.select_all = selection.select_all;
  snap.focus.has_selection = selection.has_edit_selection;
  snap.focus.is_edit_control = selection.is_edit_control;
  snap.selected_text = selection.selected_text;
  return snap;
}

void store_focus(Selection& selection, const FocusTarget& focus) {
  selection.target_window = focus.target_window;
  selection.focus_control = focus.focus_control;
  selection.edit_sel_start = focus.sel_start;
  selection.edit_sel_end = focus.sel_end;
  selection.select_all = focus.select_all;
  selection.has_edit_selection = focus.has_selection;
  selection.is_edit_control = focus.is_edit_control;
}

ReplacePath choose_replace_path(const FocusTarget& focus, const PathReadings& r) {
  // Being open implies a target was recorded, so the comparison with the active window below
  // cannot match two empty values.
  const bool target_open = focus.target_window && r.target_exists;
  // Comes first so that a terminal gets no Ctrl+V even while it is the active window.
  if (target_open && r.target_is_terminal) return ReplacePath::leave;
  if (target_open && r.active == focus.target_window) return ReplacePath::paste;
  // Does not ask for an open target window: a remembered edit control is tried on its own. Once
  // write_failed is set this is skipped, which leaves refocus for an open target and leave
  // otherwise.
  if (!r.write_failed && focus.focus_control && focus.is_edit_control) return ReplacePath::write_control;
  if (target_open) return ReplacePath::refocus;
  return ReplacePath::leave;
}

// Replacing "two" at [4, 7) in "one two three" with "2" gives "one 2 three" as the whole text and
// "one  three", with both spaces, as the removed-only text.
std::optional<ControlWrite> plan_control_write(const FocusTarget& focus, const std::string& selected_text,
                                               const std::string& current, const std::string& replacement) {
  if (!focus.focus_control || !focus.is_edit_control || selected_text.empty()) return std::nullopt;
  uint32_t start = 0;
  uint32_t end = 0;
  if (focus.select_all) {
    // After Ctrl+A the range is the whole current text, so the check below passes only if the
    // control holds exactly what was captured.
    end = char_count(current);
  } else if (focus.has_selection && focus.sel_start < focus.sel_end) {
    start = focus.sel_start;
    end = focus.sel_end;
  } else {
    return std::nullopt;
  }
  // The control changed since the capture: writing there would overwrite something else.
  auto there = slice_chars(current, start, end);
  if (!there || *there != selected_text) return std::nullopt;
  const std::string head = *slice_chars(current, 0, start);
  // Offsets count characters but substr counts bytes, so the cut is taken from the byte sizes of
  // the two slices; using end here would split text with multi-byte characters.
  const std::string tail = current.substr(head.size() + there->size());
  return ControlWrite{start, end, head + replacement + tail, head + tail};
}

Reselect plan_reselect(const FocusTarget& focus, const std::string& selected_text,
                       const std::optional<std::string>& current) {
  // Decided before the empty-text check, so a Ctrl+A selection is made again with Ctrl+A whatever
  // text was captured.
  if (focus.select_all) return {Reselect::Kind::select_all};
  if (selected_text.empty()) return {Reselect::Kind::none};
  // Offsets are used only while the same text still stands there; an edit since the capture falls
  // through to Shift+Left, which counts back from the caret.
  if (focus.focus_control && focus.has_selection && current && focus.sel_start < focus.sel_end) {
    auto there = slice_chars(*current, focus.sel_start, focus.sel_end);
    if (there && *there == selected_text) return {Reselect::Kind::offsets, focus.sel_start, focus.sel_end, 0};
  }
  // One press per user-perceived character: a letter with its accents or an emoji sequence is
  // one step of the caret.
  return {Reselect::Kind::shift_left, 0, 0, static_cast<uint32_t>(unicode::grapheme_count(selected_text))};
}

void replace_selection_in_target(const ReplaceServices& s, const ReplaceSnapshot& snap, const std::string& text,
                                 const std::optional<std::string>& html) {
  // Done before any path is chosen: the pastes depend on it, and when no path works the user still
  // has the result to paste by hand.
  s.put_on_clipboard(text, html);
  const FocusTarget& f = snap.focus;
  PathReadings r;
  r.active = s.foreground.active_window();
  r.target_exists = f.target_window && s.foreground.exists(*f.target_window);
  // The window is asked about only if it still exists, and an unset is_terminal counts as not a
  // terminal.
  r.target_is_terminal = r.target_exists && s.is_terminal && s.is_terminal(*f.target_window);
  ReplacePath path = choose_replace_path(f, r);
  if (path == ReplacePath::write_control) {
    if (write_control(s, snap, text)) return;
    // The readings are kept and only this flag changes, so the second choice can be refocus or
    // leave but not write_control again.
    r.write_failed = true;
    path = choose_replace_path(f, r);
  }
  switch (path) {
    case ReplacePath::paste:
      s.clock.sleep_for(kBeforePaste);
      paste(s);
      return;
    case ReplacePath::refocus:
      refocus_target_and_paste(s, snap);
      return;
    // A write_control path has already been handled above; in practice only leave arrives here.
    case ReplacePath::write_control:
    case ReplacePath::leave:
      return;
  }
}

void replace_in_place(const ReplaceServices& services, const ReplaceSnapshot& snapshot, const std::string& text,
                      const std::optional<std::string>& html) {
  block_in_place([&] {
    services.clock.sleep_for(kBeforeEngine);
    replace_selection_in_target(services, snapshot, text, html);
  });
}

}  // namespace vx::text_assistant
