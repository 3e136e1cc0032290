#include "platform/clipboard/fake_clipboard.hpp"

namespace vx::platform::clipboard {

Status FakeClipboard::set_image(uint32_t width, uint32_t height, std::span<const uint8_t> rgba) {
  return write(ClipImage{width, height, std::vector<uint8_t>(rgba.begin(), rgba.end())});
}

Status FakeClipboard::set_png(std::vector<uint8_t> png) { return write(ClipPng{std::move(png)}); }

Status FakeClipboard::set_text(std::string text) { return write(std::move(text)); }

Status FakeClipboard::write(ClipContent content) {
  std::function<void()> hook;
  {
    std::lock_guard lock(mutex_);
    hook = hook_;
  }
  if (hook) hook();
  std::lock_guard lock(mutex_);
  if (!failures_.empty()) {
    std::string message = std::move(failures_.front());
    failures_.pop_front();
    return Err{std::move(message)};
  }
  writes_.push_back(std::move(content));
  return {};
}

void FakeClipboard::fail_next(std::string message) {
  std::lock_guard lock(mutex_);
  failures_.push_back(std::move(message));
}

void FakeClipboard::during_write(std::function<void()> hook) {
  std::lock_guard lock(mutex_);
  hook_ = std::move(hook);
}

std::vector<ClipContent> FakeClipboard::writes() const {
  std::lock_guard lock(mutex_);
  return writes_;
}

std::optional<ClipContent> FakeClipboard::contents() const {
  std::lock_guard lock(mutex_);
  if (writes_.empty()) return std::nullopt;
  return writes_.back();
}

}  // namespace vx::platform::clipboard
