#include "platform/foreground/x11_foreground.hpp"

#include <unistd.h>
#include <xcb/randr.h>
#include <xcb/res.h>
#include <xcb/xcb.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "platform/foreground/app_names.hpp"
#include "platform/xcb_reply.hpp"
#include "support/unicode.hpp"

namespace vx::platform::foreground {

namespace {

constexpr uint32_t kSourcePager = 2;

}  // namespace

struct X11Foreground::State {
  xcb_connection_t* c = nullptr;
  xcb_window_t root = 0;
  xcb_atom_t net_active = 0, net_check = 0, net_pid = 0;
  xcb_atom_t net_name = 0, utf8 = 0, net_frame = 0, gtk_frame = 0;
  bool has_res = false;
  bool has_randr = false;
  std::mutex mu;
  std::mutex names_mu;
  DesktopEntryNames names;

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

  // The bytes of a property of any type and 8-bit format; none when absent.
  std::optional<std::string> bytes(xcb_window_t w, xcb_atom_t prop, xcb_atom_t* type = nullptr) {
    Freed<xcb_get_property_reply_t> r{
        xcb_get_property_reply(c, xcb_get_property(c, 0, w, prop, XCB_GET_PROPERTY_TYPE_ANY, 0, 1 << 16), nullptr)};
    if (!r || r->type == XCB_ATOM_NONE || r->format != 8) return std::nullopt;
    if (type) *type = r->type;
    return std::string(static_cast<const char*>(xcb_get_property_value(r.p)),
                       static_cast<std::size_t>(xcb_get_property_value_length(r.p)));
  }

  // Four CARDINALs (left, right, top, bottom), zeros when absent.
  std::array<int32_t, 4> extents(xcb_window_t w, xcb_atom_t prop) {
    std::array<int32_t, 4> out{};
    Freed<xcb_get_property_reply_t> r{
        xcb_get_property_reply(c, xcb_get_property(c, 0, w, prop, XCB_ATOM_CARDINAL, 0, 4), nullptr)};
    if (!r || r->type != XCB_ATOM_CARDINAL || r->format != 32 || xcb_get_property_value_length(r.p) < 16) return out;
    const auto* v = static_cast<const uint32_t*>(xcb_get_property_value(r.p));
    for (int i = 0; i < 4; ++i) out[i] = static_cast<int32_t>(v[i]);
    return out;
  }

  // _NET_WM_NAME, else WM_NAME (Latin-1 unless it says UTF-8); raw UTF-8, possibly ill-formed.
  std::string title(xcb_window_t w) {
    if (auto name = bytes(w, net_name)) return *name;
    xcb_atom_t type = 0;
    auto name = bytes(w, XCB_ATOM_WM_NAME, &type);
    if (!name) return {};
    if (type == utf8) return *name;
    std::string out;
    for (unsigned char ch : *name) {
      if (ch < 0x80) {
        out += static_cast<char>(ch);
      } else {
        out += static_cast<char>(0xC0 | (ch >> 6));
        out += static_cast<char>(0x80 | (ch & 0x3F));
      }
    }
    return out;
  }

  std::vector<std::string> wm_class(xcb_window_t w) {
    std::vector<std::string> out;
    auto raw = bytes(w, XCB_ATOM_WM_CLASS);
    if (!raw) return out;
    std::size_t at = 0;
    while (at < raw->size()) {
      const std::size_t end = raw->find('\0', at);
      out.push_back(raw->substr(at, end == std::string::npos ? std::string::npos : end - at));
      if (end == std::string::npos) break;
      at = end + 1;
    }
    return out;
  }

  // The top-left corner of the primary monitor, (0, 0) without one.
  std::pair<int32_t, int32_t> primary_origin() {
    if (!has_randr) return {0, 0};
    Freed<xcb_randr_get_output_primary_reply_t> p{
        xcb_randr_get_output_primary_reply(c, xcb_randr_get_output_primary(c, root), nullptr)};
    if (!p || p->output == XCB_NONE) return {0, 0};
    Freed<xcb_randr_get_output_info_reply_t> o{
        xcb_randr_get_output_info_reply(c, xcb_randr_get_output_info(c, p->output, XCB_CURRENT_TIME), nullptr)};
    if (!o || o->crtc == XCB_NONE) return {0, 0};
    Freed<xcb_randr_get_crtc_info_reply_t> crtc{
        xcb_randr_get_crtc_info_reply(c, xcb_randr_get_crtc_info(c, o->crtc, XCB_CURRENT_TIME), nullptr)};
    if (!crtc) return {0, 0};
    return {crtc->x, crtc->y};
  }

  // The frame the window manager draws around `w`, less the shadow a client draws itself.
  std::optional<WindowRect> frame(xcb_window_t w) {
    Freed<xcb_get_geometry_reply_t> g{xcb_get_geometry_reply(c, xcb_get_geometry(c, w), nullptr)};
    if (!g) return std::nullopt;
    Freed<xcb_translate_coordinates_reply_t> t{
        xcb_translate_coordinates_reply(c, xcb_translate_coordinates(c, w, root, 0, 0), nullptr)};
    if (!t) return std::nullopt;
    const auto wm = extents(w, net_frame);   // left, right, top, bottom
    const auto gtk = extents(w, gtk_frame);
    const auto [px, py] = primary_origin();
    WindowRect r;
    r.x = t->dst_x - wm[0] + gtk[0] - px;
    r.y = t->dst_y - wm[2] + gtk[2] - py;
    r.w = int32_t(g->width) + wm[0] + wm[1] - gtk[0] - gtk[1];
    r.h = int32_t(g->height) + wm[2] + wm[3] - gtk[2] - gtk[3];
    return r;
  }

  bool synced() {
    Freed<xcb_get_input_focus_reply_t> f{xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr)};
    return bool(f);
  }
};

Result<std::unique_ptr<X11Foreground>> X11Foreground::open(const std::string& display) {
  auto state = std::make_unique<State>();
  auto root = connect_to_display(display, state->c);
  if (!root) return Err{root.take_error()};
  state->root = *root;
  state->net_active = intern(state->c, "_NET_ACTIVE_WINDOW");
  state->net_check = intern(state->c, "_NET_SUPPORTING_WM_CHECK");
  state->net_pid = intern(state->c, "_NET_WM_PID");
  state->net_name = intern(state->c, "_NET_WM_NAME");
  state->utf8 = intern(state->c, "UTF8_STRING");
  state->net_frame = intern(state->c, "_NET_FRAME_EXTENTS");
  state->gtk_frame = intern(state->c, "_GTK_FRAME_EXTENTS");
  Freed<xcb_randr_query_version_reply_t> randr{
      xcb_randr_query_version_reply(state->c, xcb_randr_query_version(state->c, 1, 3), nullptr)};
  state->has_randr = randr && (randr->major_version > 1 || randr->minor_version >= 3);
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

std::optional<ForegroundWindow> X11Foreground::foreground_window() {
  const auto window = active_window();
  if (!window) return std::nullopt;
  ForegroundWindow out;
  std::vector<std::string> wm_class;
  {
    std::lock_guard lock(state_->mu);
    auto bounds = state_->frame(*window);
    if (!bounds) return std::nullopt;
    out.bounds = *bounds;
    out.title = window_title_text(state_->title(*window));
    wm_class = state_->wm_class(*window);
  }
  const auto pid = window_pid(*window);
  if (!pid) return std::nullopt;
  // The executable as the kernel knows it; another user's process cannot be read.
  std::string target(4096, '\0');
  const std::string link = "/proc/" + std::to_string(*pid) + "/exe";
  const ssize_t n = ::readlink(link.c_str(), target.data(), target.size());
  if (n <= 0 || static_cast<std::size_t>(n) >= target.size()) return std::nullopt;
  target.resize(static_cast<std::size_t>(n));
  if (!unicode::is_valid_utf8(target)) return std::nullopt;
  std::lock_guard lock(state_->names_mu);
  out.app = state_->names.app_name(target, wm_class);
  return out;
}

}  // namespace vx::platform::foreground
