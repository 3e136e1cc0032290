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

struct ClipHtml {
  std::string html;
  std::string text;
  bool operator==(const ClipHtml&) const = default;
};

// A Snapshot entry is a restore, or contents another program put there (hold()).
using ClipContent = std::variant<ClipImage, ClipPng, std::string, ClipHtml, Snapshot>;

// The representations a content is offered in, as a reader of the fake sees them. An image keeps
// its pixels as they came, under image/png.
Snapshot representations(const ClipContent& content);

class FakeClipboard final : public Clipboard, public ClipboardReader {
 public:
  Status set_image(uint32_t width, uint32_t height, std::span<const uint8_t> rgba) override;
  Status set_png(std::vector<uint8_t> png) override;
  Status set_text(std::string text) override;
  Status set_html(std::string html, std::string text) override;
  Status restore(Snapshot snapshot) override;

  std::optional<std::string> read_text() override;
  Snapshot snapshot(const SnapshotLimits& limits) override;

  // Another program takes the clipboard with these representations (kept among the writes).
  void hold(Snapshot contents);
  // Reads answer nothing while this is set, as when the owner does not answer.
  void fail_reads(bool fail);
  int reads() const;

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
  bool fail_reads_ = false;
  int reads_ = 0;
};

}  // namespace vx::platform::clipboard
