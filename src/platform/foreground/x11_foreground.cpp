#include "platform/foreground/x11_foreground.hpp"

#include <xcb/res.h>
#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>
#include <mutex>

#include "platform/xcb_reply.hpp"

namespace vx::platform::foreground {

namespace {

constexpr uint32_t kSourcePager = 2;

}  // namespace

struct X11Foreground::State {
  xcb_connection_t* c = nullptr;
  xcb_window_t root = 0;
  xcb_atom_t net_active = 0, net_check = 0, net_pid = 0;
  bool has_res = false;
  std::mutex mu;

  ~State() {
    if (c) xcb_disconnect(c);
  }

  // The single WINDOW or CARDINAL value of a property, none when absent.
  std::optional<uint32_t> card32(xcb_window_t w, xcb_atom_t prop, xcb_atom_t type) {
    Freed<xcb_get_property_reply_t> r{
        xcb_get_property_reply(c, xcb_get_property(c, 0, w, prop, type, 0, 1), nullptr)};
    if (!r || r->type != type || r->format != 32 || xcb_get_property_value_length(r.p) < 4) return std::nullopt;
    return *static_cast<uint32_t*>(xcb_get_property_value(r.p));
  }

  bool window_manager() {
    auto check = card32(root, net_check, XCB_ATOM_WINDOW);
    if (!check || *check == 0) return false;
    // A stale check window left by a manager that died no longer points at itself.
    auto self = card32(*check, net_check, XCB_ATOM_WINDOW);
    return self && *self == *check;
  }

  // The child of the root that holds `w`: the top-level window without a manager's frames.
  std::optional<xcb_window_t> top_level(xcb_window_t w) {
    while (true) {
      Freed<xcb_query_tree_reply_t> r{xcb_query_tree_reply(c, xcb_query_tree(c, w), nullptr)};
      if (!r) return std::nullopt;
      if (r->parent == root || r->parent == XCB_WINDOW_NONE) return w;
      w = r->parent;
    }
  }

  std::optional<xcb_window_t> focused_top_level() {
    Freed<xcb_get_input_focus_reply_t> f{xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr)};
    if (!f || f->focus == XCB_INPUT_FOCUS_NONE) return std::nullopt;
    xcb_window_t focus = f->focus;
    if (focus == XCB_INPUT_FOCUS_POINTER_ROOT || focus == root) {
      Freed<xcb_query_pointer_reply_t> p{xcb_query_pointer_reply(c, xcb_query_pointer(c, root), nullptr)};
      if (!p || p->child == XCB_WINDOW_NONE) return std::nullopt;
      return p->child;
    }
    return top_level(focus);
  }

  bool synced() {
    Freed<xcb_get_input_focus_reply_t> f{xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr)};
    return bool(f);
  }
};

Result<std::unique_ptr<X11Foreground>> X11Foreground::open(const std::string& display) {
  auto state = std::make_unique<State>();
  int screen_number = 0;
  state->c = xcb_connect(display.empty() ? nullptr : display.c_str(), &screen_number);
  if (xcb_connection_has_error(state->c)) return Err{std::string("Cannot open the X display")};
  xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(state->c));
  for (int i = 0; i < screen_number && it.rem; ++i) xcb_screen_next(&it);
  if (!it.rem) return Err{std::string("The X display has no screen")};
  state->root = it.data->root;
  state->net_active = intern(state->c, "_NET_ACTIVE_WINDOW");
  state->net_check = intern(state->c, "_NET_SUPPORTING_WM_CHECK");
  state->net_pid = intern(state->c, "_NET_WM_PID");
  Freed<xcb_res_query_version_reply_t> res{
      xcb_res_query_version_reply(state->c, xcb_res_query_version(state->c, 1, 2), nullptr)};
  state->has_res = res && (res->server_major > 1 || (res->server_major == 1 && res->server_minor >= 2));
  return std::unique_ptr<X11Foreground>(new X11Foreground(std::move(state)));
}

X11Foreground::X11Foreground(std::unique_ptr<State> state) : state_(std::move(state)) {}
X11Foreground::~X11Foreground() = default;

bool X11Foreground::window_manager() {
  std::lock_guard lock(state_->mu);
  return state_->window_manager();
}

std::optional<WindowId> X11Foreground::active_window() {
  std::lock_guard lock(state_->mu);
  if (state_->window_manager()) {
    auto active = state_->card32(state_->root, state_->net_active, XCB_ATOM_WINDOW);
    if (!active || *active == 0) return std::nullopt;
    return *active;
  }
  return state_->focused_top_level();
}

std::optional<int32_t> X11Foreground::window_pid(WindowId window) {
  // The X-Resource lookup goes by the id's client part and would still answer for a closed window.
  if (!exists(window)) return std::nullopt;
  std::lock_guard lock(state_->mu);
  xcb_connection_t* c = state_->c;
  if (state_->has_res) {
    xcb_res_client_id_spec_t spec{window, XCB_RES_CLIENT_ID_MASK_LOCAL_CLIENT_PID};
    Freed<xcb_res_query_client_ids_reply_t> r{
        xcb_res_query_client_ids_reply(c, xcb_res_query_client_ids(c, 1, &spec), nullptr)};
    if (r) {
      for (auto it = xcb_res_query_client_ids_ids_iterator(r.p); it.rem; xcb_res_client_id_value_next(&it)) {
        if ((it.data->spec.mask & XCB_RES_CLIENT_ID_MASK_LOCAL_CLIENT_PID) &&
            xcb_res_client_id_value_value_length(it.data) >= 1) {
          return static_cast<int32_t>(*xcb_res_client_id_value_value(it.data));
        }
      }
    }
  }
  auto pid = state_->card32(window, state_->net_pid, XCB_ATOM_CARDINAL);
  if (!pid || *pid == 0) return std::nullopt;
  return static_cast<int32_t>(*pid);
}

bool X11Foreground::exists(WindowId window) {
  if (window == 0) return false;
  std::lock_guard lock(state_->mu);
  Freed<xcb_get_window_attributes_reply_t> r{
      xcb_get_window_attributes_reply(state_->c, xcb_get_window_attributes(state_->c, window), nullptr)};
  return bool(r);
}

Status X11Foreground::activate(WindowId window) {
  std::lock_guard lock(state_->mu);
  xcb_connection_t* c = state_->c;
  Freed<xcb_get_window_attributes_reply_t> attrs{
      xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, window), nullptr)};
  if (!attrs) return Err{std::string("The window is gone")};
  if (state_->window_manager()) {
    xcb_client_message_event_t ev{};
    ev.response_type = XCB_CLIENT_MESSAGE;
    ev.format = 32;
    ev.window = window;
    ev.type = state_->net_active;
    ev.data.data32[0] = kSourcePager;
    ev.data.data32[1] = XCB_CURRENT_TIME;
    xcb_send_event(c, 0, state_->root,
                   XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                   reinterpret_cast<const char*>(&ev));
  } else {
    if (attrs->map_state != XCB_MAP_STATE_VIEWABLE) return Err{std::string("The window is not shown")};
    const uint32_t above = XCB_STACK_MODE_ABOVE;
    xcb_configure_window(c, window, XCB_CONFIG_WINDOW_STACK_MODE, &above);
    xcb_void_cookie_t focus = xcb_set_input_focus_checked(c, XCB_INPUT_FOCUS_PARENT, window, XCB_CURRENT_TIME);
    if (xcb_generic_error_t* e = xcb_request_check(c, focus)) {
      std::free(e);
      return Err{std::string("The display refused the focus")};
    }
  }
  if (!state_->synced()) return Err{std::string("The X display went away")};
  return {};
}

}  // namespace vx::platform::foreground
