#include "platform/input/x11_input.hpp"

#include <xcb/xcb.h>
#include <xcb/xcb_keysyms.h>
#include <xcb/xtest.h>

#include <array>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "platform/xcb_reply.hpp"

namespace vx::platform::input {

namespace {

// X keysyms of each Key, in the enum's order. AltGr layouts put ISO_Level3_Shift on the right Alt.
const std::array<std::vector<xcb_keysym_t>, kKeyCount> kKeysyms = {{
    {'a'}, {'c'}, {'s'}, {'v'},
    {0xffe3}, {0xffe4},          // Control_L, Control_R
    {0xffe1}, {0xffe2},          // Shift_L, Shift_R
    {0xffe9}, {0xffea, 0xfe03},  // Alt_L; Alt_R, ISO_Level3_Shift
    {0xffeb}, {0xffec},          // Super_L, Super_R
}};
// The keysyms each activity key's virtual-key code stands for, keypad twins included (a keypad
// key sends its navigation keysym while Num Lock is off, and Enter on the keypad is still Enter).
std::vector<xcb_keysym_t> activity_keysyms(uint8_t vk) {
  if (vk >= '0' && vk <= '9') return {xcb_keysym_t(vk)};
  if (vk >= 'A' && vk <= 'Z') return {xcb_keysym_t(vk - 'A' + 'a')};
  if (vk >= 96 && vk <= 105) return {xcb_keysym_t(0xffb0 + (vk - 96))};   // KP_0..KP_9
  if (vk >= 112 && vk <= 131) return {xcb_keysym_t(0xffbe + (vk - 112))};  // F1..F20
  switch (vk) {
    case 8: return {0xff08};                  // BackSpace
    case 9: return {0xff09, 0xfe20};          // Tab, ISO_Left_Tab
    case 13: return {0xff0d, 0xff8d};         // Return, KP_Enter
    case 20: return {0xffe5};                 // Caps_Lock
    case 27: return {0xff1b};                 // Escape
    case 32: return {0x20};                   // space
    case 33: return {0xff55, 0xff9a};         // Prior, KP_Prior
    case 34: return {0xff56, 0xff9b};         // Next, KP_Next
    case 35: return {0xff57, 0xff9c};         // End, KP_End
    case 36: return {0xff50, 0xff95};         // Home, KP_Home
    case 37: return {0xff51, 0xff96};         // Left, KP_Left
    case 38: return {0xff52, 0xff97};         // Up, KP_Up
    case 39: return {0xff53, 0xff98};         // Right, KP_Right
    case 40: return {0xff54, 0xff99};         // Down, KP_Down
    case 45: return {0xff63, 0xff9e};         // Insert, KP_Insert
    case 46: return {0xffff, 0xff9f};         // Delete, KP_Delete
    case 91: return {0xffeb};                 // Super_L
    case 92: return {0xffec};                 // Super_R
    case 106: return {0xffaa};                // KP_Multiply
    case 107: return {0xffab};                // KP_Add
    case 109: return {0xffad};                // KP_Subtract
    case 110: return {0xffae};                // KP_Decimal
    case 111: return {0xffaf};                // KP_Divide
    case 146: return {0xffbd};                // KP_Equal
    case 160: return {0xffe1};                // Shift_L
    case 161: return {0xffe2};                // Shift_R
    case 162: return {0xffe3};                // Control_L
    case 163: return {0xffe4};                // Control_R
    case 164: return {0xffe9};                // Alt_L
    case 165: return {0xffea, 0xfe03};        // Alt_R, ISO_Level3_Shift
    case 186: return {';'};
    case 187: return {'='};
    case 188: return {','};
    case 189: return {'-'};
    case 190: return {'.'};
    case 191: return {'/'};
    case 192: return {'`'};
    case 219: return {'['};
    case 220: return {'\\'};
    case 221: return {']'};
    case 222: return {'\''};
    default: return {};
  }
}

constexpr xcb_keysym_t kLeft = 0xff51;
constexpr xcb_keysym_t kControlL = 0xffe3;
constexpr xcb_keysym_t kShiftL = 0xffe1;

}  // namespace

struct X11Input::State {
  xcb_connection_t* c = nullptr;
  xcb_window_t root = 0;
  xcb_key_symbols_t* symbols = nullptr;
  std::mutex mu;
  std::array<std::vector<xcb_keycode_t>, kKeyCount> keycodes;
  // Every key that carries an activity keysym, so a key with two of them still counts once.
  std::array<bool, 256> activity_code{};

  ~State() {
    if (symbols) xcb_key_symbols_free(symbols);
    if (c) xcb_disconnect(c);
  }

  // Picks up keyboard mapping changes announced since the last call; `queued_only`: only those
  // a reply already brought in, without reading the connection again.
  void refresh_mapping(bool queued_only = false) {
    bool changed = keycodes[0].empty();
    while (xcb_generic_event_t* e = queued_only ? xcb_poll_for_queued_event(c) : xcb_poll_for_event(c)) {
      if ((e->response_type & 0x7f) == XCB_MAPPING_NOTIFY) {
        xcb_refresh_keyboard_mapping(symbols, reinterpret_cast<xcb_mapping_notify_event_t*>(e));
        changed = true;
      }
      std::free(e);
    }
    if (!changed) return;
    for (int k = 0; k < kKeyCount; ++k) {
      keycodes[k].clear();
      for (xcb_keysym_t sym : kKeysyms[k]) {
        for (xcb_keycode_t code : codes_of(sym)) keycodes[k].push_back(code);
      }
    }
    activity_code.fill(false);
    for (uint8_t vk : kActivityKeys) {
      for (xcb_keysym_t sym : activity_keysyms(vk)) {
        for (xcb_keycode_t code : codes_of(sym)) activity_code[code] = true;
      }
    }
  }

  std::vector<xcb_keycode_t> codes_of(xcb_keysym_t sym) {
    std::vector<xcb_keycode_t> out;
    if (xcb_keycode_t* list = xcb_key_symbols_get_keycode(symbols, sym)) {
      for (xcb_keycode_t* p = list; *p != XCB_NO_SYMBOL; ++p) out.push_back(*p);
      std::free(list);
    }
    return out;
  }

  // The key that types `sym` without a modifier, else any key that carries it.
  std::optional<xcb_keycode_t> key_for(xcb_keysym_t sym) {
    auto codes = codes_of(sym);
    for (xcb_keycode_t code : codes) {
      if (xcb_key_symbols_get_keysym(symbols, code, 0) == sym) return code;
    }
    if (!codes.empty()) return codes.front();
    return std::nullopt;
  }
};

namespace {

// Presses and releases through XTEST; whatever is still down when it goes away is released, so a
// failed sequence never leaves a key held.
class Sequence {
 public:
  explicit Sequence(xcb_connection_t* c, xcb_window_t root) : c_(c), root_(root) {}
  ~Sequence() {
    while (!held_.empty()) up(held_.back());
    finish();
  }
  void down(xcb_keycode_t key) {
    xcb_test_fake_input(c_, XCB_KEY_PRESS, key, XCB_CURRENT_TIME, root_, 0, 0, 0);
    held_.push_back(key);
  }
  void up(xcb_keycode_t key) {
    xcb_test_fake_input(c_, XCB_KEY_RELEASE, key, XCB_CURRENT_TIME, root_, 0, 0, 0);
    std::erase(held_, key);
  }
  // Waits until the server has taken every event, so the caller's next step comes after them.
  bool finish() {
    Freed<xcb_get_input_focus_reply_t> r{xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr)};
    return bool(r) && !xcb_connection_has_error(c_);
  }

 private:
  xcb_connection_t* c_;
  xcb_window_t root_;
  std::vector<xcb_keycode_t> held_;
};

}  // namespace

Result<std::unique_ptr<X11Input>> X11Input::open(const std::string& display) {
  auto state = std::make_unique<State>();
  auto root = connect_to_display(display, state->c);
  if (!root) return Err{root.take_error()};
  state->root = *root;
  Freed<xcb_test_get_version_reply_t> version{
      xcb_test_get_version_reply(state->c, xcb_test_get_version(state->c, 2, 2), nullptr)};
  if (!version) return Err{std::string("The X display offers no XTEST")};
  state->symbols = xcb_key_symbols_alloc(state->c);
  if (!state->symbols) return Err{std::string("Cannot read the keyboard mapping")};
  state->refresh_mapping();
  return std::unique_ptr<X11Input>(new X11Input(std::move(state)));
}

X11Input::X11Input(std::unique_ptr<State> state) : state_(std::move(state)) {}
X11Input::~X11Input() = default;

std::optional<Pointer> X11Input::pointer() {
  std::lock_guard lock(state_->mu);
  Freed<xcb_query_pointer_reply_t> r{
      xcb_query_pointer_reply(state_->c, xcb_query_pointer(state_->c, state_->root), nullptr)};
  if (!r) return std::nullopt;
  return Pointer{r->root_x, r->root_y, (r->mask & XCB_KEY_BUT_MASK_BUTTON_1) != 0};
}

namespace {

KeySet keys_in(const xcb_query_keymap_reply_t& r, const std::array<std::vector<xcb_keycode_t>, kKeyCount>& keycodes) {
  KeySet down;
  for (int k = 0; k < kKeyCount; ++k) {
    for (xcb_keycode_t code : keycodes[k]) {
      if (r.keys[code / 8] & (1u << (code % 8))) down.add(static_cast<Key>(k));
    }
  }
  return down;
}

}  // namespace

KeySet X11Input::keys_down() {
  std::lock_guard lock(state_->mu);
  state_->refresh_mapping();
  Freed<xcb_query_keymap_reply_t> r{xcb_query_keymap_reply(state_->c, xcb_query_keymap(state_->c), nullptr)};
  if (!r) return {};
  return keys_in(*r.p, state_->keycodes);
}

InputState X11Input::state() {
  std::lock_guard lock(state_->mu);
  // Both requests go out before either answer is awaited: one round trip for a poll.
  const xcb_query_pointer_cookie_t pointer = xcb_query_pointer(state_->c, state_->root);
  const xcb_query_keymap_cookie_t keymap = xcb_query_keymap(state_->c);
  Freed<xcb_query_pointer_reply_t> p{xcb_query_pointer_reply(state_->c, pointer, nullptr)};
  Freed<xcb_query_keymap_reply_t> k{xcb_query_keymap_reply(state_->c, keymap, nullptr)};
  // A mapping change sent before the answers came in with them.
  state_->refresh_mapping(true);
  InputState out;
  if (p) out.pointer = Pointer{p->root_x, p->root_y, (p->mask & XCB_KEY_BUT_MASK_BUTTON_1) != 0};
  if (k) out.keys = keys_in(*k.p, state_->keycodes);
  return out;
}

uint32_t X11Input::activity_keys_down() {
  std::lock_guard lock(state_->mu);
  state_->refresh_mapping();
  Freed<xcb_query_keymap_reply_t> r{xcb_query_keymap_reply(state_->c, xcb_query_keymap(state_->c), nullptr)};
  if (!r) return 0;
  uint32_t n = 0;
  for (int code = 0; code < 256; ++code) {
    if (state_->activity_code[code] && (r->keys[code / 8] & (1u << (code % 8)))) ++n;
  }
  return n;
}

Status X11Input::send_ctrl_chord(char letter) {
  if (letter < 'a' || letter > 'z') return Err{std::string("Not a letter")};
  std::lock_guard lock(state_->mu);
  state_->refresh_mapping();
  auto control = state_->key_for(kControlL);
  auto key = state_->key_for(xcb_keysym_t(letter));
  if (!control || !key) return Err{std::string("The keyboard mapping has no key for the chord")};
  Sequence seq(state_->c, state_->root);
  seq.down(*control);
  seq.down(*key);
  seq.up(*key);
  seq.up(*control);
  if (!seq.finish()) return Err{std::string("The X display went away")};
  return {};
}

Status X11Input::send_shift_left(uint32_t count) {
  std::lock_guard lock(state_->mu);
  state_->refresh_mapping();
  auto shift = state_->key_for(kShiftL);
  auto left = state_->key_for(kLeft);
  if (!shift || !left) return Err{std::string("The keyboard mapping has no Shift or Left key")};
  Sequence seq(state_->c, state_->root);
  seq.down(*shift);
  for (uint32_t i = 0; i < count; ++i) {
    seq.down(*left);
    seq.up(*left);
  }
  seq.up(*shift);
  if (!seq.finish()) return Err{std::string("The X display went away")};
  return {};
}

}  // namespace vx::platform::input
