#pragma once
// Desktop activity on an X display over an XCB connection of its own: XInput2 raw events from every
// device on the root window (delivered whatever window or grab has the input) and XFixes owner
// changes of PRIMARY. Only the thread that waits uses the connection, so no event is read where the
// wait cannot see it.
#include <memory>
#include <string>

#include "platform/input/input.hpp"
#include "support/result.hpp"

namespace vx::platform::input {

class X11ActivityWatch final : public ActivityWatch {
 public:
  // `display` empty: $DISPLAY. Fails without a display, XInput 2.2 or XFixes.
  static Result<std::unique_ptr<X11ActivityWatch>> open(const std::string& display = {});
  ~X11ActivityWatch() override;
  X11ActivityWatch(const X11ActivityWatch&) = delete;
  X11ActivityWatch& operator=(const X11ActivityWatch&) = delete;

  bool happened() override;
  bool wait(Clock::duration timeout, std::stop_token stop) override;

 private:
  struct State;
  explicit X11ActivityWatch(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace vx::platform::input
