#pragma once
// Input on an X display over an XCB connection of its own: QueryPointer, QueryKeymap, and XTest
// for simulated keys. Keys are found by their symbols in the server's current keyboard mapping,
// re-read when the mapping changes. Safe to call from several threads.
#include <memory>
#include <string>

#include "platform/input/input.hpp"

namespace vx::platform::input {

class X11Input final : public Input, public ActivityInput {
 public:
  // `display` empty: $DISPLAY. Fails without a display or without the XTEST extension.
  static Result<std::unique_ptr<X11Input>> open(const std::string& display = {});
  ~X11Input() override;
  X11Input(const X11Input&) = delete;
  X11Input& operator=(const X11Input&) = delete;

  std::optional<Pointer> pointer() override;
  KeySet keys_down() override;
  InputState state() override;
  uint32_t activity_keys_down() override;
  Status send_ctrl_chord(char letter) override;
  Status send_shift_left(uint32_t count) override;

 private:
  struct State;
  explicit X11Input(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace vx::platform::input
