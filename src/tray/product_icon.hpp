#pragma once
// The product mark as the notification area shows it, drawn here so the program needs no image
// file: a white "V" on a rounded indigo square.
#include "platform/tray/tray_backend.hpp"

namespace vx::tray {

// 32 x 32 straight RGBA; transparent outside the rounded square.
platform::tray::Icon product_icon();

}  // namespace vx::tray
