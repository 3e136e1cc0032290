#pragma once
// Small pieces that every XCB backend needs.
#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "support/result.hpp"

namespace vx::platform {

// An XCB reply (or error), which the library allocates with malloc and the caller frees.
template <class T>
struct Freed {
  T* p;
  explicit Freed(T* reply) : p(reply) {}
  Freed(const Freed&) = delete;
  Freed& operator=(const Freed&) = delete;
  ~Freed() { std::free(p); }
  T* operator->() const { return p; }
  explicit operator bool() const { return p != nullptr; }
};

// The atom of `name`, made if missing; XCB_ATOM_NONE when the server does not answer.
inline xcb_atom_t intern(xcb_connection_t* c, const char* name) {
  Freed<xcb_intern_atom_reply_t> reply(
      xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, static_cast<uint16_t>(std::strlen(name)), name), nullptr));
  return reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
}

// Connects to `display` (empty: $DISPLAY), leaving the connection in `c` for its owner to close
// even on failure, and answers the root window of the display's default screen.
inline Result<xcb_window_t> connect_to_display(const std::string& display, xcb_connection_t*& c) {
  int screen_number = 0;
  c = xcb_connect(display.empty() ? nullptr : display.c_str(), &screen_number);
  if (xcb_connection_has_error(c)) return Err{std::string("Cannot open the X display")};
  xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(c));
  for (int i = 0; i < screen_number && it.rem; ++i) xcb_screen_next(&it);
  if (!it.rem) return Err{std::string("The X display has no screen")};
  return it.data->root;
}

}  // namespace vx::platform
