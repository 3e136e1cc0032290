#pragma once
// The handle through which commands reach the hotkey threads. Setup registers it as managed
// state; the hotkey commands receive it from there.
namespace vx::hotkey {

struct HotkeyManager {};

}  // namespace vx::hotkey
