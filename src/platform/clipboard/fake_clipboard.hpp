#pragma once
// A clipboard for unit tests: what was written is kept in order, and a write can be made to fail
// the way a refused ownership would.
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <variant>
#include <vector>

#include "platform/clipboard/clipboard.hpp"

namespace vx::platform::clipboard {

struct ClipImage {
  uint32_t width = 0;
  uint32_t height = 0;
  std::vector<uint8_t> rgba;
  bool operator==(const ClipImage&) const = default;
};

struct ClipPng {
  std::vector<uint8_t> bytes;
  bool operator==(const ClipPng&) const = default;
};

using ClipContent = std::variant<ClipImage, ClipPng, std::string>;

class FakeClipboard final : public Clipboard {
 public:
  Status set_image(uint32_t width, uint32_t height, std::span<const uint8_t> rgba) override;
  Status set_png(std::vector<uint8_t> png) override;
  Status set_text(std::string text) override;

  // The next write, image or text, fails with `message` and changes nothing.
  void fail_next(std::string message);
  // Runs inside every write before it lands (a test moves its clock there, or holds the write).
  void during_write(std::function<void()> hook);

  // Every write that landed, oldest first; the last is what the clipboard holds.
  std::vector<ClipContent> writes() const;
  std::optional<ClipContent> contents() const;

 private:
  Status write(ClipContent content);

  mutable std::mutex mutex_;
  std::deque<std::string> failures_;
  std::function<void()> hook_;
  std::vector<ClipContent> writes_;
};

}  // namespace vx::platform::clipboard
