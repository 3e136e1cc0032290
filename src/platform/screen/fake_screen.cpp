/*
 * Serves a monitor list and computed pixels from memory. Both calls are counted first, then use up
 * one failure from their own queue if there is one, so failed calls count too. The mutex guards
 * the list, frame number, queues and counters, while pixel_at depends on its arguments alone, so a
 * test can work out the expected bytes itself.
 */
#include "platform/screen/fake_screen.hpp"

#include "support/text.hpp"

namespace vx::platform::screen {

FakeScreen::FakeScreen() : FakeScreen({make_monitor("FAKE-0", Rect{0, 0, 1920, 1080}, true)}) {}

FakeScreen::FakeScreen(std::vector<Monitor> monitors) : monitors_(std::move(monitors)) {}

Result<std::vector<Monitor>> FakeScreen::monitors() {
  std::lock_guard lock(mutex_);
  ++monitor_calls_;
  if (!monitor_failures_.empty()) {
    std::string message = std::move(monitor_failures_.front());
    monitor_failures_.pop_front();
    return Err{std::move(message)};
  }
  return monitors_;
}

// Red and green repeat every 256 pixels, and blue tells the blocks apart. Pixel (300, 2) in frame
// 1 gives 300 - 256 = 44, 2, 1 ^ 0 ^ 31 = 30 and 255. Since 31 is odd, two different frames never
// give the same blue at one position. Negative coordinates wrap, so x = -1 gives red 255.
std::array<uint8_t, 4> FakeScreen::pixel_at(int32_t x, int32_t y, uint8_t frame) {
  const auto ux = static_cast<uint32_t>(x);
  const auto uy = static_cast<uint32_t>(y);
  return {static_cast<uint8_t>(ux), static_cast<uint8_t>(uy),
          static_cast<uint8_t>((ux >> 8) ^ (uy >> 8) * 7 ^ frame * 31u), 0xff};
}

Result<Image> FakeScreen::capture(const Rect& area) {
  uint8_t frame = 0;
  {
    std::lock_guard lock(mutex_);
    ++capture_calls_;
    if (!capture_failures_.empty()) {
      std::string message = std::move(capture_failures_.front());
      capture_failures_.pop_front();
      return Err{std::move(message)};
    }
    // The frame is copied under the lock, so one image never mixes two frames though the pixels
    // are made after the lock is released.
    frame = frame_;
  }
  if (area.width == 0 || area.height == 0) {
    return Err{vx::fmt("Cannot capture an empty area ({}x{})", area.width, area.height)};
  }
  // Widening the first factor makes the whole product std::size_t, so it does not wrap at 32 bits.
  auto bytes = std::make_shared<std::vector<uint8_t>>(std::size_t{area.width} * area.height * 4);
  uint8_t* out = bytes->data();
  for (uint32_t row = 0; row < area.height; ++row) {
    for (uint32_t col = 0; col < area.width; ++col) {
      const auto px = pixel_at(area.x + static_cast<int32_t>(col), area.y + static_cast<int32_t>(row), frame);
      for (uint8_t b : px) *out++ = b;
    }
  }
  return Image{area.width, area.height, std::move(bytes)};
}

void FakeScreen::set_monitors(std::vector<Monitor> monitors) {
  std::lock_guard lock(mutex_);
  monitors_ = std::move(monitors);
}

void FakeScreen::set_frame(uint8_t frame) {
  std::lock_guard lock(mutex_);
  frame_ = frame;
}

void FakeScreen::fail_next_monitors(std::string message) {
  std::lock_guard lock(mutex_);
  monitor_failures_.push_back(std::move(message));
}

void FakeScreen::fail_next_capture(std::string message) {
  std::lock_guard lock(mutex_);
  capture_failures_.push_back(std::move(message));
}

std::size_t FakeScreen::monitor_calls() const {
  std::lock_guard lock(mutex_);
  return monitor_calls_;
}

std::size_t FakeScreen::capture_calls() const {
  std::lock_guard lock(mutex_);
  return capture_calls_;
}

}  // namespace vx::platform::screen
