#pragma once
// Stamping the user's enabled watermarks onto a full-monitor capture before it is delivered.
#include <cstddef>

#include "shell/app.hpp"
#include "support/image.hpp"

namespace vx::watermark {

// A watermark picture larger than this, decoded, is refused like a broken one.
inline constexpr std::size_t kWatermarkImageMemoryLimit = std::size_t{512} * 1024 * 1024;

// Reads watermark.json anew and draws every enabled record with a data:image/ picture onto
// `working`, in list order. A record that cannot be drawn is logged and skipped; nothing fails.
void apply_watermarks(shell::App& app, image::Rgba& working);

}  // namespace vx::watermark
