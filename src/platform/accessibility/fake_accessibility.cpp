/*
 * Answers the accessibility interface from a map of controls in memory, so callers can run without
 * a desktop or a bus. The methods hold one mutex for their whole run, except refused(), which
 * relies on its caller's lock. The four changing calls are logged before any check, so refused
 * attempts show up in the log too, while reads leave no trace. A control's `refuse` list names the
 * operations that have to fail.
 */
#include "platform/accessibility/fake_accessibility.hpp"

#include <algorithm>

#include "support/text.hpp"

namespace vx::platform::accessibility {

ControlId FakeAccessibility::add(Control control) {
  std::lock_guard lock(mu_);
  const ControlId id = next_++;
  controls_.emplace(id, std::move(control));
  return id;
}

void FakeAccessibility::set_focused(std::optional<ControlId> control) {
  std::lock_guard lock(mu_);
  focused_ = control;
}

FakeAccessibility::Control FakeAccessibility::control(ControlId id) const {
  std::lock_guard lock(mu_);
  auto it = controls_.find(id);
  // An unknown id gives a default control instead of an error. The result is a copy, so changes to
  // it take effect only through update().
  return it == controls_.end() ? Control{} : it->second;
}

void FakeAccessibility::update(ControlId id, Control control) {
  std::lock_guard lock(mu_);
  // An unknown id is added as a new entry.
  controls_[id] = std::move(control);
}

std::vector<std::string> FakeAccessibility::calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

// The caller must hold mu_. Names match exactly, and "read" covers both text() and text_range().
bool FakeAccessibility::refused(const Control& c, const char* op) const {
  return std::find(c.refuse.begin(), c.refuse.end(), op) != c.refuse.end();
}

std::optional<Focused> FakeAccessibility::focused() {
  std::lock_guard lock(mu_);
  if (!focused_) return std::nullopt;
  auto it = controls_.find(*focused_);
  // A focused control that is marked as no longer existing counts as no focus at all.
  if (it == controls_.end() || !it->second.exists) return std::nullopt;
  const Control& c = it->second;
  Focused f;
  f.control = *focused_;
  // Returns before the selection is looked at, as the contract for password fields demands.
  if (c.is_password) {
    f.is_password = true;
    return f;
  }
  f.is_edit_control = c.is_edit_control;
  // The stored ends may be in either order, and slice_chars rejects a reversed range, so they are
  // sorted first.
  f.sel_start = std::min(c.sel_start, c.sel_end);
  f.sel_end = std::max(c.sel_start, c.sel_end);
  // A selection past the end, such as 2..9 in "abc", keeps its offsets but has empty text.
  f.selected_text = slice_chars(c.text, f.sel_start, f.sel_end).value_or("");
  return f;
}

bool FakeAccessibility::exists(ControlId control) {
  std::lock_guard lock(mu_);
  auto it = controls_.find(control);
  return it != controls_.end() && it->second.exists;
}

Result<std::string> FakeAccessibility::text(ControlId control) {
  std::lock_guard lock(mu_);
  auto it = controls_.find(control);
  if (it == controls_.end() || !it->second.exists || refused(it->second, "read")) return Err{std::string("gone")};
  return it->second.text;
}

Result<std::string> FakeAccessibility::text_range(ControlId control, uint32_t start, uint32_t end) {
  std::lock_guard lock(mu_);
  auto it = controls_.find(control);
  if (it == controls_.end() || !it->second.exists || refused(it->second, "read")) return Err{std::string("gone")};
  auto part = slice_chars(it->second.text, start, end);
  if (!part) return Err{std::string("out of range")};
  return *part;
}

Status FakeAccessibility::replace_range(ControlId control, uint32_t start, uint32_t end, const std::string& text) {
  std::lock_guard lock(mu_);
  calls_.push_back(vx::fmt("replace {}..{} '{}'", start, end, text));
  auto it = controls_.find(control);
  if (it == controls_.end() || !it->second.exists || !it->second.is_edit_control || refused(it->second, "replace"))
    return Err{std::string("refused")};
  Control& c = it->second;
  auto head = slice_chars(c.text, 0, start);
  auto removed = slice_chars(c.text, start, end);
  if (!head || !removed) return Err{std::string("out of range")};
  // The tail is cut by bytes. Replacing 1..3 of "héllo" with "a" takes a head of 1 byte and a
  // removed part of 3, so the tail starts at byte 4: the result is "halo" with the caret at 2.
  const std::string tail = c.text.substr(head->size() + removed->size());
  // Plays an application that deletes but then fails to insert: the removed part stays lost, so
  // callers can exercise their recovery.
  if (refused(c, "insert")) {
    c.text = *head + tail;
    return Err{std::string("insert refused")};
  }
  c.text = *head + text + tail;
  c.sel_start = c.sel_end = start + char_count(text);
  return {};
}

Status FakeAccessibility::set_text_contents(ControlId control, const std::string& text) {
  std::lock_guard lock(mu_);
  calls_.push_back(vx::fmt("set '{}'", text));
  auto it = controls_.find(control);
  if (it == controls_.end() || !it->second.exists || !it->second.is_edit_control || refused(it->second, "set"))
    return Err{std::string("refused")};
  it->second.text = text;
  // The caret goes to the end, counted in characters rather than bytes.
  it->second.sel_start = it->second.sel_end = char_count(text);
  return {};
}

Status FakeAccessibility::select_range(ControlId control, uint32_t start, uint32_t end) {
  std::lock_guard lock(mu_);
  calls_.push_back(vx::fmt("select {}..{}", start, end));
  auto it = controls_.find(control);
  if (it == controls_.end() || !it->second.exists || refused(it->second, "select")) return Err{std::string("refused")};
  // Stored as given, without a check against the text's length.
  it->second.sel_start = start;
  it->second.sel_end = end;
  return {};
}

Status FakeAccessibility::grab_focus(ControlId control) {
  std::lock_guard lock(mu_);
  calls_.push_back("focus");
  auto it = controls_.find(control);
  if (it == controls_.end() || !it->second.exists || refused(it->second, "focus")) return Err{std::string("refused")};
  // Success moves the fake's own focus, so the next focused() reports this control.
  focused_ = control;
  return {};
}

}  // namespace vx::platform::accessibility
