/*
 * Turns X events into a yes-or-no answer about recent activity. Opening connects, checks the
 * extensions and selects raw input and PRIMARY owner events on the root window; from then on
 * events gather on the connection. A look and a wait both drain that queue, so a burst of events
 * is reported once, and a wait sleeps on the socket only after finding the queue empty.
 */
#include "platform/input/x11_activity.hpp"

#include <xcb/xcb.h>
#include <xcb/xfixes.h>
#include <xcb/xinput.h>

#include <algorithm>
#include <cstdlib>

#include "platform/fd_wait.hpp"
#include "platform/xcb_reply.hpp"

namespace vx::platform::input {

struct X11ActivityWatch::State {
  xcb_connection_t* c = nullptr;

  ~State() {
    if (c) xcb_disconnect(c);
  }
};

Result<std::unique_ptr<X11ActivityWatch>> X11ActivityWatch::open(const std::string& display) {
  auto state = std::make_unique<State>();
  // The connection lands in State at once, so an early return below disconnects it through the
  // destructor.
  auto root = connect_to_display(display, state->c);
  if (!root) return Err{root.take_error()};
  xcb_connection_t* c = state->c;

  const xcb_query_extension_reply_t* xi = xcb_get_extension_data(c, &xcb_input_id);
  if (!xi || !xi->present) return Err{std::string("The X display offers no XInput")};
  // This also tells the server which version the client speaks; the touch events selected below
  // need 2.2.
  Freed<xcb_input_xi_query_version_reply_t> version{
      xcb_input_xi_query_version_reply(c, xcb_input_xi_query_version(c, 2, 2), nullptr)};
  if (!version || version->major_version < 2 || (version->major_version == 2 && version->minor_version < 2)) {
    return Err{std::string("The X display offers no XInput 2.2")};
  }
  const xcb_query_extension_reply_t* fixes = xcb_get_extension_data(c, &xcb_xfixes_id);
  if (!fixes || !fixes->present) return Err{std::string("The X display offers no XFIXES")};
  // XFixes expects the client to negotiate a version before its other requests.
  Freed<xcb_xfixes_query_version_reply_t> fixes_version{
      xcb_xfixes_query_version_reply(c, xcb_xfixes_query_version(c, 5, 0), nullptr)};
  if (!fixes_version) return Err{std::string("The X display offers no XFIXES")};

  // Raw events reach a client selecting them on the root whatever holds a grab, which a press
  // on another window or a window manager's move always does.
  struct {
    // The request reads the mask words straight after the head, so `bits` must follow it directly;
    // the 1 is the length in 32-bit words.
    xcb_input_event_mask_t head;
    uint32_t bits;
  } mask{{XCB_INPUT_DEVICE_ALL, 1},
         XCB_INPUT_XI_EVENT_MASK_RAW_KEY_PRESS | XCB_INPUT_XI_EVENT_MASK_RAW_KEY_RELEASE |
             XCB_INPUT_XI_EVENT_MASK_RAW_BUTTON_PRESS | XCB_INPUT_XI_EVENT_MASK_RAW_BUTTON_RELEASE |
             XCB_INPUT_XI_EVENT_MASK_RAW_MOTION | XCB_INPUT_XI_EVENT_MASK_RAW_TOUCH_BEGIN |
             XCB_INPUT_XI_EVENT_MASK_RAW_TOUCH_UPDATE | XCB_INPUT_XI_EVENT_MASK_RAW_TOUCH_END};
  xcb_xfixes_select_selection_input(c, *root, XCB_ATOM_PRIMARY,
                                    XCB_XFIXES_SELECTION_EVENT_MASK_SET_SELECTION_OWNER |
                                        XCB_XFIXES_SELECTION_EVENT_MASK_SELECTION_WINDOW_DESTROY |
                                        XCB_XFIXES_SELECTION_EVENT_MASK_SELECTION_CLIENT_CLOSE);
  // The check waits for the server, so both selections have been processed before the watch is
  // handed out.
  Freed<xcb_generic_error_t> error{xcb_request_check(c, xcb_input_xi_select_events_checked(c, *root, 1, &mask.head))};
  if (error) return Err{std::string("The X display refused XInput raw events")};
  return std::unique_ptr<X11ActivityWatch>(new X11ActivityWatch(std::move(state)));
}

X11ActivityWatch::X11ActivityWatch(std::unique_ptr<State> state) : state_(std::move(state)) {}
X11ActivityWatch::~X11ActivityWatch() = default;

bool X11ActivityWatch::happened() {
  // Every event this connection selects is activity; what else comes (errors) is not.
  bool any = false;
  // Stopping at the first event would leave the rest to be reported again by the next look.
  while (xcb_generic_event_t* e = xcb_poll_for_event(state_->c)) {
    if (e->response_type != 0) any = true;
    std::free(e);
  }
  return any;
}

bool X11ActivityWatch::wait(Clock::duration timeout, std::stop_token stop) {
  // Events XCB has already read no longer make the socket readable, so they must be found before
  // sleeping on it.
  if (happened()) return true;
  // The cap keeps a huge timeout from overflowing the deadline.
  const auto deadline = std::chrono::steady_clock::now() + std::min<Clock::duration>(timeout, std::chrono::hours(24));
  // A display that went away wakes nobody: the wait then lasts its time, not a busy loop.
  const bool broken = xcb_connection_has_error(state_->c) != 0;
  while (true) {
    const int fd = broken ? -1 : xcb_get_file_descriptor(state_->c);
    if (wait_readable(fd, deadline, stop) != FdWait::ready) return false;
    if (happened()) return true;
    // The connection broke during this wait: the nested call sees the error and waits out only the
    // remaining time, 6 s if a 10 s wait broke after 4.
    if (xcb_connection_has_error(state_->c)) return wait(deadline - std::chrono::steady_clock::now(), stop);
  }
}

}  // namespace vx::platform::input
