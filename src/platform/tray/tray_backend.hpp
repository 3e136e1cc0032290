#pragma once
// The notification-area icon as the program sees it: one icon with a tooltip and a flat menu,
// built once, whose item texts can change afterwards. The desktop's answer to a click arrives
// through the handlers, on the thread that built the icon.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/result.hpp"

namespace vx::platform::tray {

struct MenuItem {
  enum class Kind { Item, Separator };
  Kind kind = Kind::Item;
  std::string id;  // empty for separators
  std::string text;
  bool enabled = true;

  static MenuItem item(std::string id, std::string text) {
    return MenuItem{Kind::Item, std::move(id), std::move(text), true};
  }
  static MenuItem separator() { return MenuItem{Kind::Separator, {}, {}, true}; }
};

// Straight (not premultiplied) RGBA, 4 bytes a pixel, rows from the top.
struct Icon {
  uint32_t width = 0;
  uint32_t height = 0;
  std::vector<uint8_t> rgba;

  bool valid() const {
    return width > 0 && height > 0 && rgba.size() == static_cast<size_t>(width) * height * 4;
  }
};

enum class MouseButton { Left, Right, Middle };
enum class ButtonState { Down, Up };

struct IconEvent {
  enum class Kind { Click, DoubleClick, Enter, Move, Leave };
  Kind kind = Kind::Click;
  MouseButton button = MouseButton::Left;
  ButtonState state = ButtonState::Up;
  int32_t x = 0;  // screen position of the pointer, when the desktop says
  int32_t y = 0;
};

struct TrayOptions {
  std::string id;
  std::optional<Icon> icon;  // an icon the platform refuses is left out
  std::string tooltip;
  std::vector<MenuItem> menu;  // in display order
  bool menu_on_left_click = false;
  std::function<void(std::string_view item_id)> on_menu;
  std::function<void(const IconEvent&)> on_icon;
};

class TrayBackend {
 public:
  virtual ~TrayBackend() = default;

  // Puts the icon in the notification area; fails (and leaves nothing behind) when the desktop
  // has no notification area or the icon cannot be published.
  virtual Status build(TrayOptions options) = 0;
  // Whether an icon with this id has been built.
  virtual bool exists(std::string_view id) const = 0;
  // Changes the text of a menu item of a built icon.
  virtual Status set_item_text(std::string_view item_id, std::string text) = 0;
};

}  // namespace vx::platform::tray
