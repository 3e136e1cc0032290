/*
 * Defines a full hotkey configuration and a bare key combination, and gives each a json::Record
 * that pairs its members with JSON key names.
 */
#pragma once
// The records that the hotkey commands exchange with the pages.
#include <string>
#include <vector>

#include "support/json.hpp"

namespace vx::hotkey {

struct HotkeyConfig {
  // Keys the configuration tables, so a second configuration with the same id replaces the first.
  std::string id;
  std::string name;
  // Not checked here: an unknown name is noticed only when the message loop converts it.
  std::string key;
  std::vector<std::string> modifiers;
  std::string action;
  // A disabled configuration is stored but not registered.
  bool enabled = false;
  bool operator==(const HotkeyConfig&) const = default;
};

// A key combination alone.
struct HotkeyBinding {
  std::string key;
  std::vector<std::string> modifiers;
  // Compares modifiers in order: Ctrl, Alt differs from Alt, Ctrl.
  bool operator==(const HotkeyBinding&) const = default;
};

}  // namespace vx::hotkey

template <>
struct vx::json::Record<vx::hotkey::HotkeyConfig> {
  using T = vx::hotkey::HotkeyConfig;
  static constexpr const char* name = "HotkeyConfig";
  static constexpr auto fields =
      std::make_tuple(field("id", &T::id), field("name", &T::name), field("key", &T::key),
                      field("modifiers", &T::modifiers), field("action", &T::action),
                      field("enabled", &T::enabled));
};

template <>
struct vx::json::Record<vx::hotkey::HotkeyBinding> {
  using T = vx::hotkey::HotkeyBinding;
  static constexpr const char* name = "HotkeyBinding";
  static constexpr auto fields =
      std::make_tuple(field("key", &T::key), field("modifiers", &T::modifiers));
};
