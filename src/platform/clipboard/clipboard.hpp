#pragma once
// The system clipboard as the program writes it: an image or a plain text replaces whatever it
// held. Each write returns once the clipboard holds the new contents (or with why it could not),
// so call it from a thread that may wait, never from the event loop's own work.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "support/result.hpp"

namespace vx::platform::clipboard {

// One representation the clipboard offered: its target name (a MIME type or an X target such as
// UTF8_STRING), the type its owner gave the bytes, and the bytes.
struct ClipItem {
  std::string target;
  std::string type;
  std::vector<uint8_t> bytes;
  bool operator==(const ClipItem&) const = default;
};

// What the clipboard held, representation by representation; empty when it held nothing that
// could be kept. Representations that did not fit the limits are left out.
struct Snapshot {
  std::vector<ClipItem> items;
  bool operator==(const Snapshot&) const = default;
};

struct SnapshotLimits {
  std::size_t per_item = std::size_t{16} << 20;
  std::size_t total = std::size_t{48} << 20;
  // For the whole snapshot; what has not been read by then is left out.
  std::chrono::milliseconds time{1000};
};

// Whether an item of `size` bytes still fits when `used` bytes are kept already.
constexpr bool fits(std::size_t size, std::size_t used, const SnapshotLimits& limits) {
  return size <= limits.per_item && used <= limits.total && size <= limits.total - used;
}

// Reading the clipboard from any thread but the event loop's (the owner may be this very process,
// which answers from its event loop).
class ClipboardReader {
 public:
  virtual ~ClipboardReader() = default;
  // The clipboard's text now (UTF-8); none when it holds no text or does not answer in time.
  virtual std::optional<std::string> read_text() = 0;
  // Every representation the clipboard offers now, within `limits`.
  virtual Snapshot snapshot(const SnapshotLimits& limits) = 0;
};

class Clipboard {
 public:
  virtual ~Clipboard() = default;
  // `rgba`: width × height pixels, 8 bits a channel in the order red, green, blue, alpha, rows
  // from the top without gaps. Fails with a text fit to show.
  virtual Status set_image(uint32_t width, uint32_t height, std::span<const uint8_t> rgba) = 0;
  // An image already encoded as a PNG file, put on the clipboard as it is (the editor hand-over
  // encodes once for both).
  virtual Status set_png(std::vector<uint8_t> png) = 0;
  virtual Status set_text(std::string text) = 0;
  // One write offering `html` as text/html and `text` as its plain-text alternative.
  // Writers that only carry images and text (benchmarks' counters) refuse the richer writes. The
  // bodies stay in this header: the class then has no key function, and its type information is
  // there for every library that implements it, whatever their link order.
  virtual Status set_html(std::string, std::string) { return Err{std::string("This clipboard cannot hold HTML")}; }
  // Puts back what a snapshot held, every representation as it was read. An empty snapshot gives
  // up this program's ownership, so the clipboard holds nothing again.
  virtual Status restore(Snapshot) { return Err{std::string("This clipboard cannot restore contents")}; }
};

}  // namespace vx::platform::clipboard
