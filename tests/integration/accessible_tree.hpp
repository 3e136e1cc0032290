#pragma once
// The program's windows as a screen reader sees them (libatspi): controls found by their role and
// accessible name, and where they are drawn on the screen, so a test can point at a control wherever
// its window went. atspi_init() is the caller's, once per process.
#include <atspi/atspi.h>

#include <optional>
#include <string>
#include <utility>

namespace vxtest::accessible {

// Owns one reference from libatspi.
struct Ref {
  explicit Ref(AtspiAccessible* a = nullptr) : node(a) {}
  Ref(Ref&& o) noexcept : node(std::exchange(o.node, nullptr)) {}
  Ref& operator=(Ref&& o) noexcept {
    std::swap(node, o.node);
    return *this;
  }
  ~Ref() {
    if (node) g_object_unref(node);
  }
  explicit operator bool() const { return node != nullptr; }
  AtspiAccessible* node;
};

inline std::string take_text(gchar* text) {
  std::string out = text ? text : "";
  g_free(text);
  return out;
}

inline std::string name_of(AtspiAccessible* a) { return take_text(atspi_accessible_get_name(a, nullptr)); }

inline bool has_state(AtspiAccessible* a, AtspiStateType state) {
  AtspiStateSet* states = atspi_accessible_get_state_set(a);
  const bool yes = states && atspi_state_set_contains(states, state);
  if (states) g_object_unref(states);
  return yes;
}

// The application's node named `application`, read afresh (pages change under it).
inline Ref application(const std::string& application) {
  Ref desktop(atspi_get_desktop(0));
  if (!desktop) return Ref();
  atspi_accessible_clear_cache(desktop.node);
  const int count = atspi_accessible_get_child_count(desktop.node, nullptr);
  for (int i = 0; i < count; ++i) {
    Ref app(atspi_accessible_get_child_at_index(desktop.node, i, nullptr));
    if (app && name_of(app.node) == application) return app;
  }
  return Ref();
}

// The first showing node under `root` named `name` (any role when `role` is ATSPI_ROLE_INVALID),
// depth first.
inline Ref find_showing(AtspiAccessible* root, AtspiRole role, const std::string& name, int depth = 0) {
  if (depth > 64) return Ref();
  if ((role == ATSPI_ROLE_INVALID || atspi_accessible_get_role(root, nullptr) == role) && name_of(root) == name &&
      has_state(root, ATSPI_STATE_SHOWING)) {
    return Ref(ATSPI_ACCESSIBLE(g_object_ref(root)));
  }
  const int count = atspi_accessible_get_child_count(root, nullptr);
  for (int i = 0; i < count; ++i) {
    Ref child(atspi_accessible_get_child_at_index(root, i, nullptr));
    if (!child) continue;
    if (Ref found = find_showing(child.node, role, name, depth + 1)) return found;
  }
  return Ref();
}

// A showing control named `name` in one of `application`'s windows titled `window`.
inline Ref find_in_window(const std::string& application_name, const std::string& window, AtspiRole role,
                          const std::string& name) {
  Ref app = application(application_name);
  if (!app) return Ref();
  const int count = atspi_accessible_get_child_count(app.node, nullptr);
  for (int i = 0; i < count; ++i) {
    Ref frame(atspi_accessible_get_child_at_index(app.node, i, nullptr));
    if (!frame || name_of(frame.node) != window) continue;
    if (Ref found = find_showing(frame.node, role, name)) return found;
  }
  return Ref();
}

struct Box {
  int x = 0, y = 0, width = 0, height = 0;
  int center_x() const { return x + width / 2; }
  int center_y() const { return y + height / 2; }
};

// Where the node is drawn, in screen pixels; none for a node without a size.
inline std::optional<Box> on_screen(AtspiAccessible* a) {
  AtspiComponent* component = atspi_accessible_get_component_iface(a);
  if (!component) return std::nullopt;
  AtspiRect* rect = atspi_component_get_extents(component, ATSPI_COORD_TYPE_SCREEN, nullptr);
  g_object_unref(component);
  if (!rect) return std::nullopt;
  const Box box{rect->x, rect->y, rect->width, rect->height};
  g_free(rect);
  if (box.width <= 0 || box.height <= 0) return std::nullopt;
  return box;
}

}  // namespace vxtest::accessible
