#pragma once
// The accessibility layer over AT-SPI, spoken over D-Bus on a connection of its own to the
// accessibility bus. Not through libatspi: its client state is process-wide and unguarded, and in
// this program GTK's own accessibility bridge shares it from the main loop, so calls from other
// threads would race with it. Calls block the calling thread (never the main loop) for one answer
// at most `call_time`; the bus is looked up on the first call, so opening never waits. The
// focused control is found by a walk from the active application windows down through the
// showing objects.
#include <chrono>
#include <memory>

#include "platform/accessibility/accessibility.hpp"

namespace vx::platform::accessibility {

struct AtspiOptions {
  std::chrono::milliseconds call_time{250};
  // The first contact starts the accessibility bus when it does not run yet.
  std::chrono::milliseconds connect_time{2000};
  // One search for the focused control looks at no more objects, and takes no longer, than this.
  int walk_limit = 4000;
  std::chrono::milliseconds walk_time{300};
};

class AtspiAccessibility final : public Accessibility {
 public:
  static std::unique_ptr<AtspiAccessibility> open(const AtspiOptions& options = {});
  ~AtspiAccessibility() override;
  AtspiAccessibility(const AtspiAccessibility&) = delete;
  AtspiAccessibility& operator=(const AtspiAccessibility&) = delete;

  std::optional<Focused> focused() override;
  bool exists(ControlId control) override;
  Result<std::string> text(ControlId control) override;
  Result<std::string> text_range(ControlId control, uint32_t start, uint32_t end) override;
  Status replace_range(ControlId control, uint32_t start, uint32_t end, const std::string& text) override;
  Status set_text_contents(ControlId control, const std::string& text) override;
  Status select_range(ControlId control, uint32_t start, uint32_t end) override;
  Status grab_focus(ControlId control) override;

 private:
  struct State;
  explicit AtspiAccessibility(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace vx::platform::accessibility
