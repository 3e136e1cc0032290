#pragma once
// Hotkeys as passive key grabs on the X root window, over a connection of their own with an
// unmapped input-only window. Each combination is grabbed for every keycode of its key and with
// Caps Lock and Num Lock in every state; held keys repeat detectably and report once.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/global_hotkeys/global_hotkeys.hpp"

namespace vx::platform::global_hotkeys {

class X11GlobalHotkeys final : public GlobalHotkeys {
 public:
  // `display`: none for $DISPLAY. Nothing is opened before create_window.
  explicit X11GlobalHotkeys(std::optional<std::string> display = std::nullopt);
  ~X11GlobalHotkeys() override;
  X11GlobalHotkeys(const X11GlobalHotkeys&) = delete;
  X11GlobalHotkeys& operator=(const X11GlobalHotkeys&) = delete;

  Result<uint64_t> create_window() override;
  Result<void, uint32_t> register_hotkey(int32_t id, uint32_t modifiers, uint32_t virtual_key) override;
  bool unregister_hotkey(int32_t id) override;
  std::optional<Event> next_event() override;
  void wait_for_event(std::chrono::milliseconds most) override;
  void wake() override;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Asks the loop that owns `window` to end, from a connection of the caller's (tests only).
Status post_quit(uint64_t window, std::optional<std::string> display = std::nullopt);

// The X key symbol of a virtual-key code of the hotkey key table; 0 for any other code.
uint32_t keysym_for_virtual_key(uint32_t virtual_key);

}  // namespace vx::platform::global_hotkeys
