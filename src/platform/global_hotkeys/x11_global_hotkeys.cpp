#include "platform/global_hotkeys/x11_global_hotkeys.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <xcb/xcb.h>
#include <xcb/xcb_keysyms.h>
// The XKB header names a field `explicit`, a C++ keyword.
#define explicit explicit_
#include <xcb/xkb.h>
#undef explicit

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <set>
#include <utility>
#include <vector>

#include "platform/xcb_reply.hpp"
#include "support/text.hpp"

namespace vx::platform::global_hotkeys {

namespace {

constexpr const char* kQuitAtom = "_VEXAMORA_HOTKEY_QUIT";
constexpr uint32_t kNumLockKeysym = 0xff7f;
constexpr uint8_t kBadAccess = 10;
// Pointer buttons held during a press do not change which hotkey it is.
constexpr uint16_t kButtonMasks = XCB_MOD_MASK_1 << 5 | XCB_MOD_MASK_1 << 6 | XCB_MOD_MASK_1 << 7 |
                                  XCB_MOD_MASK_1 << 8 | XCB_MOD_MASK_1 << 9;

uint16_t x_modifiers(uint32_t flags) {
  uint16_t mods = 0;
  if (flags & kModAlt) mods |= XCB_MOD_MASK_1;
  if (flags & kModControl) mods |= XCB_MOD_MASK_CONTROL;
  if (flags & kModShift) mods |= XCB_MOD_MASK_SHIFT;
  if (flags & kModWin) mods |= XCB_MOD_MASK_4;
  return mods;
}

}  // namespace

uint32_t keysym_for_virtual_key(uint32_t vk) {
  if (vk >= 0x30 && vk <= 0x39) return vk;
  if (vk >= 0x41 && vk <= 0x5A) return vk + 0x20;  // letters grab as their lower-case symbol
  if (vk >= 0x70 && vk <= 0x7B) return 0xffbe + (vk - 0x70);
  switch (vk) {
    case 0x09: return 0xff09;  // Tab
    case 0x23: return 0xff57;  // End
    case 0x24: return 0xff50;  // Home
    case 0x20: return 0x0020;  // space
    case 0x0D: return 0xff0d;  // Return
    case 0x2C: return 0xff61;  // Print
    case 0x13: return 0xff13;  // Pause
    case 0x1B: return 0xff1b;  // Escape
    case 0x2E: return 0xffff;  // Delete
    case 0x21: return 0xff55;  // Prior
    case 0x2D: return 0xff63;  // Insert
    case 0x90: return 0xff7f;  // Num_Lock
    case 0x22: return 0xff56;  // Next
    case 0x14: return 0xffe5;  // Caps_Lock
    case 0x08: return 0xff08;  // BackSpace
    case 0x91: return 0xff14;  // Scroll_Lock
    default: return 0;
  }
}

struct X11GlobalHotkeys::Impl {
  struct Grab {
    int32_t id;
    uint16_t mods;
    uint32_t keysym;
    bool no_repeat;
    std::vector<xcb_keycode_t> keycodes;
  };

  std::optional<std::string> display;
  xcb_connection_t* conn = nullptr;
  xcb_key_symbols_t* syms = nullptr;
  xcb_window_t root = 0;
  xcb_window_t window = 0;
  xcb_atom_t quit_atom = XCB_ATOM_NONE;
  uint8_t xkb_first_event = 0;  // 0: no XKB events
  uint16_t num_lock = 0;
  std::vector<Grab> grabs;
  std::set<xcb_keycode_t> down;
  // Readable after wake(): ends a wait from another thread.
  int wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);

  ~Impl() {
    if (syms) xcb_key_symbols_free(syms);
    if (conn) xcb_disconnect(conn);
    if (wake_fd >= 0) ::close(wake_fd);
  }

  std::vector<xcb_keycode_t> keycodes_of(uint32_t keysym) const {
    std::vector<xcb_keycode_t> out;
    // Every keycode that carries the symbol, in any group or level.
    Freed<xcb_keycode_t> codes{xcb_key_symbols_get_keycode(syms, keysym)};
    for (xcb_keycode_t* k = codes.p; k && *k != XCB_NO_SYMBOL; ++k) {
      if (std::find(out.begin(), out.end(), *k) == out.end()) out.push_back(*k);
    }
    return out;
  }

  void read_num_lock() {
    num_lock = 0;
    const auto num = keycodes_of(kNumLockKeysym);
    Freed<xcb_get_modifier_mapping_reply_t> map{
        xcb_get_modifier_mapping_reply(conn, xcb_get_modifier_mapping(conn), nullptr)};
    if (!map) return;
    const xcb_keycode_t* codes = xcb_get_modifier_mapping_keycodes(map.p);
    const int per = map->keycodes_per_modifier;
    for (int mod = 0; mod < 8; ++mod) {
      for (int i = 0; i < per; ++i) {
        if (std::find(num.begin(), num.end(), codes[mod * per + i]) != num.end()) num_lock |= uint16_t(1u << mod);
      }
    }
  }

  std::vector<uint16_t> variants() const {
    std::vector<uint16_t> v{0, XCB_MOD_MASK_LOCK};
    if (num_lock && num_lock != XCB_MOD_MASK_LOCK) {
      v.push_back(num_lock);
      v.push_back(uint16_t(num_lock | XCB_MOD_MASK_LOCK));
    }
    return v;
  }

  // Returns once the server has carried out every request sent so far, so a key given up is free
  // for others by then.
  void sync() { std::free(xcb_get_input_focus_reply(conn, xcb_get_input_focus(conn), nullptr)); }

  void ungrab(const Grab& g) {
    for (xcb_keycode_t k : g.keycodes) {
      for (uint16_t v : variants()) xcb_ungrab_key(conn, k, root, uint16_t(g.mods | v));
    }
  }

  // Every variant or none: a refusal of one gives the others back.
  Result<void, uint32_t> grab(const Grab& g) {
    if (g.keycodes.empty()) return Err{kInvalidKey};
    std::vector<xcb_void_cookie_t> cookies;
    for (xcb_keycode_t k : g.keycodes) {
      for (uint16_t v : variants()) {
        cookies.push_back(xcb_grab_key_checked(conn, 0, root, uint16_t(g.mods | v), k, XCB_GRAB_MODE_ASYNC,
                                               XCB_GRAB_MODE_ASYNC));
      }
    }
    uint32_t refusal = 0;
    for (auto cookie : cookies) {
      if (Freed<xcb_generic_error_t> e{xcb_request_check(conn, cookie)}) {
        if (!refusal) refusal = e->error_code == kBadAccess ? kHotkeyAlreadyRegistered : kInvalidKey;
      }
    }
    if (refusal) {
      ungrab(g);
      sync();
      return Err{refusal};
    }
    return {};
  }

  // Every key and modifier state grabbed for the hotkeys.
  std::set<std::pair<xcb_keycode_t, uint16_t>> grabbed_combinations() const {
    std::set<std::pair<xcb_keycode_t, uint16_t>> out;
    for (const Grab& g : grabs) {
      for (xcb_keycode_t k : g.keycodes) {
        for (uint16_t v : variants()) out.emplace(k, uint16_t(g.mods | v));
      }
    }
    return out;
  }

  // A new keyboard map: the symbols move to other keycodes, Num Lock perhaps to another modifier.
  // The new map is read first and only what moved is given up: a hotkey pressed while the grabs
  // change still finds its grab.
  void regrab() {
    const auto before = grabbed_combinations();
    xcb_key_symbols_free(syms);
    syms = xcb_key_symbols_alloc(conn);
    read_num_lock();
    for (Grab& g : grabs) g.keycodes = keycodes_of(g.keysym);
    const auto after = grabbed_combinations();
    for (const auto& [key, mods] : before) {
      if (!after.contains({key, mods})) xcb_ungrab_key(conn, key, root, mods);
    }
    // Grabbing again what is already ours keeps it without a gap.
    for (const Grab& g : grabs) (void)grab(g);
    xcb_flush(conn);
  }
};

X11GlobalHotkeys::X11GlobalHotkeys(std::optional<std::string> display) : impl_(std::make_unique<Impl>()) {
  impl_->display = std::move(display);
}

X11GlobalHotkeys::~X11GlobalHotkeys() = default;

Result<uint64_t> X11GlobalHotkeys::create_window() {
  Impl& d = *impl_;
  int screen_number = 0;
  d.conn = xcb_connect(d.display ? d.display->c_str() : nullptr, &screen_number);
  if (int error = xcb_connection_has_error(d.conn)) {
    return Err{vx::fmt("cannot connect to the X display (connection error {})", error)};
  }
  xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(d.conn));
  for (int i = 0; i < screen_number && it.rem; ++i) xcb_screen_next(&it);
  if (!it.rem) return Err{std::string("the X display has no such screen")};
  d.root = it.data->root;
  d.window = xcb_generate_id(d.conn);
  auto cookie = xcb_create_window_checked(d.conn, 0, d.window, d.root, 0, 0, 1, 1, 0,
                                          XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, 0, nullptr);
  if (Freed<xcb_generic_error_t> e{xcb_request_check(d.conn, cookie)}) {
    return Err{vx::fmt("the X server refused the window (error {})", int(e->error_code))};
  }
  d.quit_atom = intern(d.conn, kQuitAtom);
  // A held key then repeats as presses alone, which tells a repeat from a new press.
  Freed<xcb_xkb_use_extension_reply_t> xkb{
      xcb_xkb_use_extension_reply(d.conn, xcb_xkb_use_extension(d.conn, 1, 0), nullptr)};
  if (xkb && xkb->supported) {
    std::free(xcb_xkb_per_client_flags_reply(
        d.conn,
        xcb_xkb_per_client_flags(d.conn, XCB_XKB_ID_USE_CORE_KBD, XCB_XKB_PER_CLIENT_FLAG_DETECTABLE_AUTO_REPEAT,
                                 XCB_XKB_PER_CLIENT_FLAG_DETECTABLE_AUTO_REPEAT, 0, 0, 0),
        nullptr));
    // A client that speaks XKB hears of keyboard map changes through XKB's own events only.
    if (const xcb_query_extension_reply_t* ext = xcb_get_extension_data(d.conn, &xcb_xkb_id); ext && ext->present) {
      constexpr uint16_t kEvents = XCB_XKB_EVENT_TYPE_MAP_NOTIFY | XCB_XKB_EVENT_TYPE_NEW_KEYBOARD_NOTIFY;
      xcb_xkb_select_events(d.conn, XCB_XKB_ID_USE_CORE_KBD, kEvents, 0, kEvents, 0, 0, nullptr);
      d.xkb_first_event = ext->first_event;
    }
  }
  d.syms = xcb_key_symbols_alloc(d.conn);
  d.read_num_lock();
  xcb_flush(d.conn);
  return uint64_t(d.window);
}

Result<void, uint32_t> X11GlobalHotkeys::register_hotkey(int32_t id, uint32_t modifiers, uint32_t virtual_key) {
  Impl& d = *impl_;
  if (!d.conn || xcb_connection_has_error(d.conn)) return Err{kInvalidKey};
  const uint32_t keysym = keysym_for_virtual_key(virtual_key);
  if (!keysym) return Err{kInvalidKey};
  Impl::Grab g{id, x_modifiers(modifiers), keysym, (modifiers & kModNoRepeat) != 0, d.keycodes_of(keysym)};
  // X would let us grab a combination twice without a word; the callers expect a refusal.
  for (const Impl::Grab& held : d.grabs) {
    if (held.id == id) return Err{kHotkeyAlreadyRegistered};
    if (held.mods != g.mods) continue;
    for (xcb_keycode_t k : g.keycodes) {
      if (std::find(held.keycodes.begin(), held.keycodes.end(), k) != held.keycodes.end()) {
        return Err{kHotkeyAlreadyRegistered};
      }
    }
  }
  if (auto grabbed = d.grab(g); !grabbed) return grabbed;
  xcb_flush(d.conn);
  d.grabs.push_back(std::move(g));
  return {};
}

bool X11GlobalHotkeys::unregister_hotkey(int32_t id) {
  Impl& d = *impl_;
  auto it = std::find_if(d.grabs.begin(), d.grabs.end(), [&](const Impl::Grab& g) { return g.id == id; });
  if (it == d.grabs.end()) return false;
  d.ungrab(*it);
  d.sync();
  d.grabs.erase(it);
  return true;
}

std::optional<Event> X11GlobalHotkeys::next_event() {
  Impl& d = *impl_;
  if (!d.conn) return QuitRequested{};
  while (Freed<xcb_generic_event_t> ev{xcb_poll_for_event(d.conn)}) {
    switch (ev->response_type & 0x7f) {
      case XCB_KEY_PRESS: {
        auto* e = reinterpret_cast<xcb_key_press_event_t*>(ev.p);
        const bool repeat = !d.down.insert(e->detail).second;
        const uint16_t state = e->state & ~(XCB_MOD_MASK_LOCK | d.num_lock | kButtonMasks);
        for (const Impl::Grab& g : d.grabs) {
          if (g.mods != state || std::find(g.keycodes.begin(), g.keycodes.end(), e->detail) == g.keycodes.end()) {
            continue;
          }
          if (repeat && g.no_repeat) break;
          return HotkeyPressed{g.id};
        }
        break;
      }
      case XCB_KEY_RELEASE:
        d.down.erase(reinterpret_cast<xcb_key_release_event_t*>(ev.p)->detail);
        break;
      case XCB_MAPPING_NOTIFY:
        if (reinterpret_cast<xcb_mapping_notify_event_t*>(ev.p)->request != XCB_MAPPING_POINTER) d.regrab();
        break;
      case XCB_CLIENT_MESSAGE: {
        auto* e = reinterpret_cast<xcb_client_message_event_t*>(ev.p);
        if (e->window == d.window && e->type == d.quit_atom && d.quit_atom != XCB_ATOM_NONE) return QuitRequested{};
        break;
      }
      default:
        if (d.xkb_first_event && (ev->response_type & 0x7f) == d.xkb_first_event) {
          const uint8_t kind = reinterpret_cast<xcb_xkb_map_notify_event_t*>(ev.p)->xkbType;
          if (kind == XCB_XKB_MAP_NOTIFY || kind == XCB_XKB_NEW_KEYBOARD_NOTIFY) d.regrab();
        }
        break;
    }
  }
  // A broken connection ends the loop: no hotkey can arrive any more.
  if (xcb_connection_has_error(d.conn)) return QuitRequested{};
  return std::nullopt;
}

void X11GlobalHotkeys::wait_for_event(std::chrono::milliseconds most) {
  Impl& d = *impl_;
  if (!d.conn || xcb_connection_has_error(d.conn)) return;
  pollfd p[2]{{xcb_get_file_descriptor(d.conn), POLLIN, 0}, {d.wake_fd, POLLIN, 0}};
  if (::poll(p, d.wake_fd >= 0 ? 2 : 1, int(most.count())) > 0 && (p[1].revents & POLLIN)) {
    uint64_t count = 0;
    (void)!::read(d.wake_fd, &count, sizeof count);
  }
}

void X11GlobalHotkeys::wake() {
  const uint64_t one = 1;
  if (impl_->wake_fd >= 0) (void)!::write(impl_->wake_fd, &one, sizeof one);
}

Status post_quit(uint64_t window, std::optional<std::string> display) {
  xcb_connection_t* c = xcb_connect(display ? display->c_str() : nullptr, nullptr);
  if (int error = xcb_connection_has_error(c)) {
    xcb_disconnect(c);
    return Err{vx::fmt("cannot connect to the X display (connection error {})", error)};
  }
  xcb_client_message_event_t e{};
  e.response_type = XCB_CLIENT_MESSAGE;
  e.format = 32;
  e.window = xcb_window_t(window);
  e.type = intern(c, kQuitAtom);
  // An empty event mask delivers the message to the window's creator.
  Freed<xcb_generic_error_t> error{xcb_request_check(
      c, xcb_send_event_checked(c, 0, e.window, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&e)))};
  xcb_disconnect(c);
  if (error) return Err{vx::fmt("the X server refused the message (error {})", int(error->error_code))};
  return {};
}

}  // namespace vx::platform::global_hotkeys
