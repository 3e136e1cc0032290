#pragma once
// Small pieces that every XCB backend needs.
#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>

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

}  // namespace vx::platform
