#pragma once
// Accessibility for unit tests: controls with a text and a selection that the test sets up, the
// focused one answered by focused(), and every write recorded as well as applied.
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/accessibility/accessibility.hpp"

namespace vx::platform::accessibility {

class FakeAccessibility final : public Accessibility {
 public:
  struct Control {
    std::string text;
    uint32_t sel_start = 0;  // characters
    uint32_t sel_end = 0;
    bool is_password = false;
    bool is_edit_control = true;
    bool exists = true;
    // Operations that fail: "replace", "insert" (after the removal), "set", "select", "focus", "read".
    std::vector<std::string> refuse;
  };

  std::optional<Focused> focused() override;
  bool exists(ControlId control) override;
  Result<std::string> text(ControlId control) override;
  Result<std::string> text_range(ControlId control, uint32_t start, uint32_t end) override;
  Status replace_range(ControlId control, uint32_t start, uint32_t end, const std::string& text) override;
  Status set_text_contents(ControlId control, const std::string& text) override;
  Status select_range(ControlId control, uint32_t start, uint32_t end) override;
  Status grab_focus(ControlId control) override;

  ControlId add(Control control);
  void set_focused(std::optional<ControlId> control);
  Control control(ControlId id) const;
  void update(ControlId id, Control control);
  // "replace 4..9 'text'", "set 'text'", "select 4..9", "focus", in the order asked.
  std::vector<std::string> calls() const;

 private:
  bool refused(const Control& c, const char* op) const;

  mutable std::mutex mu_;
  std::map<ControlId, Control> controls_;
  std::optional<ControlId> focused_;
  ControlId next_ = 1;
  std::vector<std::string> calls_;
};

}  // namespace vx::platform::accessibility
