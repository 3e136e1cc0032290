#pragma once
// The product mark as the notification area shows it, drawn here so the program needs no image
// file: a white "V" on a rounded indigo square.
#include "platform/tray/tray_backend.hpp"

namespace vx::tray {

// 32 x 32 straight RGBA; transparent outside the rounded square.
platform::tray::Icon product_icon();
// The same mark drawn at `size` x `size` (> 0), for places that show it larger than the tray.
platform::tray::Icon product_icon_at(uint32_t size);

}  // namespace vx::tray
