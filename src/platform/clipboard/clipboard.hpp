#pragma once
// The system clipboard as the program writes it: an image or a plain text replaces whatever it
// held. Each write returns once the clipboard holds the new contents (or with why it could not),
// so call it from a thread that may wait, never from the event loop's own work.
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "support/result.hpp"

namespace vx::platform::clipboard {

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
};

}  // namespace vx::platform::clipboard
