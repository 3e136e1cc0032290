#pragma once
// A screen for unit tests: a monitor list the test sets and changes, generated pixels that depend on
// the desktop position and a frame number (so "the screen changed" is visible), and failures on demand.
#include <array>
#include <deque>
#include <mutex>

#include "platform/screen/screen.hpp"

namespace vx::platform::screen {

class FakeScreen final : public Screen {
 public:
  // One 1920×1080 primary monitor at the origin.
  FakeScreen();
  explicit FakeScreen(std::vector<Monitor> monitors);

  Result<std::vector<Monitor>> monitors() override;
  Result<Image> capture(const Rect& area) override;

  // The next list and capture calls see this layout.
  void set_monitors(std::vector<Monitor> monitors);
  // Changes every pixel from the next capture on.
  void set_frame(uint8_t frame);
  // The next monitors() (or capture()) fails with `message`; several queue up.
  void fail_next_monitors(std::string message);
  void fail_next_capture(std::string message);

  std::size_t monitor_calls() const;
  std::size_t capture_calls() const;

  // The R, G, B, A bytes of the desktop pixel at (x, y) in frame `frame`.
  static std::array<uint8_t, 4> pixel_at(int32_t x, int32_t y, uint8_t frame);

 private:
  mutable std::mutex mutex_;
  std::vector<Monitor> monitors_;
  uint8_t frame_ = 0;
  std::deque<std::string> monitor_failures_;
  std::deque<std::string> capture_failures_;
  std::size_t monitor_calls_ = 0;
  std::size_t capture_calls_ = 0;
};

}  // namespace vx::platform::screen
