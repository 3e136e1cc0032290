#pragma once
// The X11 screen: monitors from RandR 1.5, else Xinerama heads, else the root window's size; pixels
// through MIT-SHM into a reused memfd segment, else plain GetImage. It holds an XCB connection of its
// own, so runtime workers call it without touching the toolkit's display connection.
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>

#include "platform/screen/screen.hpp"

namespace vx::platform::screen {

struct X11Options {
  std::string display;  // empty: $DISPLAY
  // Honour the test layout override (VEXAMORA_TEST_MONITORS); unset: only in test builds.
  std::optional<bool> layout_override;
  // false: plain GetImage even where MIT-SHM is offered (to compare the two paths).
  bool shared_memory = true;
};

class X11Screen final : public Screen {
 public:
  static Result<std::unique_ptr<X11Screen>> open(const X11Options& options = {});
  ~X11Screen() override;
  X11Screen(const X11Screen&) = delete;
  X11Screen& operator=(const X11Screen&) = delete;

  Result<std::vector<Monitor>> monitors() override;
  Result<Image> capture(const Rect& area) override;

  // Where the last successful monitors() call found its list.
  Source last_source() const { return last_source_.load(); }
  // Whether captures go through MIT-SHM.
  bool shared_memory() const;

 private:
  struct State;
  explicit X11Screen(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
  std::atomic<Source> last_source_{Source::root};
};

// The fallback order on its own: the first source that is there and names at least one monitor wins;
// a reader answers nothing when its source is missing. The root always names one.
struct MonitorList {
  Source source;
  std::vector<Monitor> monitors;
};
using SourceReader = std::function<std::optional<std::vector<Monitor>>()>;
MonitorList choose_monitors(const SourceReader& randr, const SourceReader& xinerama, const Monitor& root);

}  // namespace vx::platform::screen
