/*
 * Reads the monitor list and the pixels of the X root window over one XCB connection that State
 * owns. open() connects, refuses pixel formats the copy loop cannot handle and notes which
 * extensions the server offers; those flags steer the later calls. monitors() tries the override,
 * then the readers through choose_monitors(), and records the winner in last_source_. capture()
 * checks the area and fills a fresh buffer, either from the reused shared segment or from a
 * GetImage reply. The segment fields change under capture_mutex, while the rest of State is set in
 * open() and only read until destruction.
 */
#include "platform/screen/x11_screen.hpp"

#include <sys/mman.h>
#include <unistd.h>
#include <xcb/randr.h>
#include <xcb/shm.h>
#include <xcb/xcb.h>
#include <xcb/xinerama.h>

#include <cstdlib>

#include "shell/app_config.hpp"
#include "support/text.hpp"

namespace vx::platform::screen {

MonitorList choose_monitors(const SourceReader& randr, const SourceReader& xinerama, const Monitor& root) {
  // An empty list counts like a missing source, so a RandR answer without monitors still falls
  // through to Xinerama. The readers run only when their turn comes.
  if (auto list = randr(); list && !list->empty()) return {Source::randr, std::move(*list)};
  if (auto list = xinerama(); list && !list->empty()) return {Source::xinerama, std::move(*list)};
  return {Source::root, {root}};
}

namespace {

constexpr const char* kOverrideVariable = "VEXAMORA_TEST_MONITORS";

template <class T>
struct FreeDeleter {
  // XCB allocates replies and errors with malloc and leaves them to the caller, so they are
  // released with free(), not delete.
  void operator()(T* p) const { std::free(p); }
};
template <class T>
using Reply = std::unique_ptr<T, FreeDeleter<T>>;

// A request that dies with its connection gives neither a reply nor an error, so `error` may be
// null; the text then shows code 0.
std::string x_error(const char* what, const xcb_generic_error_t* error) {
  return vx::fmt("{} failed with X error {}", what, error ? int(error->error_code) : 0);
}

}  // namespace

struct X11Screen::State {
  xcb_connection_t* conn = nullptr;
  xcb_window_t root = 0;
  // In bits, for the root window's depth; capture() rounds each row up to it.
  uint32_t scanline_pad = 32;
  bool randr = false;
  bool xinerama = false;
  bool allow_override = false;

  // The capture segment and the flag say whether MIT-SHM is used; both under `capture_mutex`.
  std::mutex capture_mutex;
  bool shm = false;
  uint32_t segment = 0;
  uint8_t* segment_data = nullptr;
  std::size_t segment_size = 0;

  ~State() {
    // open() clears `conn` after disconnecting a failed connection itself, so it is not
    // disconnected twice. Its later failures leave `conn` set and rely on this destructor.
    if (conn == nullptr) return;
    release_segment();
    xcb_disconnect(conn);
  }

  void release_segment() {
    if (segment_data == nullptr) return;
    // Detaching has no reply to wait for, so the flush is what sends it out. Unmapping drops only
    // this side's view of the memory.
    xcb_shm_detach(conn, segment);
    xcb_flush(conn);
    munmap(segment_data, segment_size);
    segment_data = nullptr;
    segment_size = 0;
  }

  // Grows the segment to at least `size` bytes; false when the server will not attach one.
  bool ensure_segment(std::size_t size) {
    // The segment never shrinks: after a 1920x1080 capture (8294400 bytes), one of 1280x720
    // (3686400 bytes) reuses it. Growing releases the old segment first, so a failure further down
    // leaves none.
    if (segment_data != nullptr && segment_size >= size) return true;
    release_segment();
    const int fd = memfd_create("vexamora-capture", MFD_CLOEXEC);
    if (fd < 0) return false;
    // A new memfd has length zero, and touching a mapping beyond the file's end raises SIGBUS, so
    // it gets its size before it is mapped.
    if (ftruncate(fd, static_cast<off_t>(size)) != 0) {
      close(fd);
      return false;
    }
    // Populated now, so the first capture does not pay a page fault per page on both sides.
    void* data = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE, fd, 0);
    if (data == MAP_FAILED) {
      close(fd);
      return false;
    }
    // The checked attach waits for the server's verdict, so a refusal is known before a capture
    // uses the id. Its last argument, 0, asks for a writable attach, because the server puts the
    // pixels there.
    segment = xcb_generate_id(conn);
    // XCB closes the descriptor once it has been sent; the mapping keeps the memory.
    Reply<xcb_generic_error_t> error(xcb_request_check(conn, xcb_shm_attach_fd_checked(conn, segment, fd, 0)));
    if (error) {
      munmap(data, size);
      return false;
    }
    segment_data = static_cast<uint8_t*>(data);
    segment_size = size;
    return true;
  }

  std::optional<std::vector<Monitor>> read_randr() {
    if (!randr) return std::nullopt;
    Reply<xcb_randr_get_monitors_reply_t> reply(
        xcb_randr_get_monitors_reply(conn, xcb_randr_get_monitors(conn, root, 1), nullptr));
    if (!reply) return std::nullopt;
    std::vector<Monitor> list;
    // All name requests go out before the first answer is read, so several monitors cost about one
    // round trip. names[i] belongs to list[i].
    std::vector<xcb_get_atom_name_cookie_t> names;
    for (auto it = xcb_randr_get_monitors_monitors_iterator(reply.get()); it.rem; xcb_randr_monitor_info_next(&it)) {
      const xcb_randr_monitor_info_t* info = it.data;
      list.push_back(make_monitor("", Rect{info->x, info->y, info->width, info->height}, info->primary != 0));
      names.push_back(xcb_get_atom_name(conn, info->name));
    }
    for (std::size_t i = 0; i < list.size(); ++i) {
      Reply<xcb_get_atom_name_reply_t> name(xcb_get_atom_name_reply(conn, names[i], nullptr));
      // A monitor whose name cannot be read stays in the list with an empty name, so the later
      // indexes do not shift. The name in the reply is not null-terminated, hence the explicit
      // length.
      if (name) {
        list[i].name.assign(xcb_get_atom_name_name(name.get()), xcb_get_atom_name_name_length(name.get()));
      }
    }
    settle_primary(list);
    return list;
  }

  std::optional<std::vector<Monitor>> read_xinerama() {
    if (!xinerama) return std::nullopt;
    Reply<xcb_xinerama_is_active_reply_t> active(
        xcb_xinerama_is_active_reply(conn, xcb_xinerama_is_active(conn), nullptr));
    // The extension can be present but inactive; its screen list is then not asked for.
    if (!active || active->state == 0) return std::nullopt;
    Reply<xcb_xinerama_query_screens_reply_t> reply(
        xcb_xinerama_query_screens_reply(conn, xcb_xinerama_query_screens(conn), nullptr));
    if (!reply) return std::nullopt;
    std::vector<Monitor> list;
    const xcb_xinerama_screen_info_t* heads = xcb_xinerama_query_screens_screen_info(reply.get());
    const int count = xcb_xinerama_query_screens_screen_info_length(reply.get());
    for (int i = 0; i < count; ++i) {
      // Xinerama reports positions and sizes only, so names are made from the index and the first
      // head counts as primary.
      list.push_back(make_monitor(vx::fmt("XINERAMA-{}", i),
                                  Rect{heads[i].x_org, heads[i].y_org, heads[i].width, heads[i].height}, i == 0));
    }
    return list;
  }

  // The root window's current size (it can change after the connection opened).
  Monitor read_root() {
    Monitor m;
    m.name = "SCREEN";
    m.primary = true;
    Reply<xcb_get_geometry_reply_t> geometry(xcb_get_geometry_reply(conn, xcb_get_geometry(conn, root), nullptr));
    // Without an answer the geometry stays empty, but the monitor is still returned, so the last
    // fallback always names one.
    if (geometry) {
      m.x = 0;
      m.y = 0;
      m.width = geometry->width;
      m.height = geometry->height;
    }
    return m;
  }
};

Result<std::unique_ptr<X11Screen>> X11Screen::open(const X11Options& options) {
  auto state = std::make_unique<State>();
  int screen_number = 0;
  state->conn = xcb_connect(options.display.empty() ? nullptr : options.display.c_str(), &screen_number);
  // xcb_connect returns a connection object even on failure, so the error has to be queried and
  // the failed object still disconnected.
  if (const int error = xcb_connection_has_error(state->conn); error != 0) {
    xcb_disconnect(state->conn);
    state->conn = nullptr;
    return Err{vx::fmt("Cannot open the X display \"{}\" (error {})",
                       options.display.empty() ? (std::getenv("DISPLAY") ? std::getenv("DISPLAY") : "") : options.display,
                       error)};
  }
  xcb_connection_t* conn = state->conn;
  // Sends the three extension queries together, so the lookups further down do not each wait for a
  // round trip of their own.
  xcb_prefetch_extension_data(conn, &xcb_randr_id);
  xcb_prefetch_extension_data(conn, &xcb_shm_id);
  xcb_prefetch_extension_data(conn, &xcb_xinerama_id);

  const xcb_setup_t* setup = xcb_get_setup(conn);
  auto roots = xcb_setup_roots_iterator(setup);
  // A display such as ":0.1" sets screen_number to 1, which takes one step from the first screen.
  for (int i = 0; i < screen_number && roots.rem; ++i) xcb_screen_next(&roots);
  if (!roots.rem) return Err{vx::fmt("The X display has no screen {}", screen_number)};
  const xcb_screen_t* screen = roots.data;
  state->root = screen->root;

  // Captures copy 32-bit little-endian pixels with 8-bit red, green and blue; refuse anything else
  // rather than produce wrong colours.
  bool format_ok = false;
  for (auto f = xcb_setup_pixmap_formats_iterator(setup); f.rem; xcb_format_next(&f)) {
    if (f.data->depth == screen->root_depth) {
      format_ok = f.data->bits_per_pixel == 32;
      state->scanline_pad = f.data->scanline_pad;
    }
  }
  bool visual_ok = false;
  for (auto d = xcb_screen_allowed_depths_iterator(screen); d.rem; xcb_depth_next(&d)) {
    for (auto v = xcb_depth_visuals_iterator(d.data); v.rem; xcb_visualtype_next(&v)) {
      if (v.data->visual_id == screen->root_visual) {
        // With the least significant byte first, these masks put a pixel 0xRRGGBB in memory as B,
        // G, R, X, the order bgrx_to_rgba() reads.
        visual_ok = v.data->red_mask == 0xff0000 && v.data->green_mask == 0xff00 && v.data->blue_mask == 0xff;
      }
    }
  }
  if (!format_ok || !visual_ok || setup->image_byte_order != XCB_IMAGE_ORDER_LSB_FIRST) {
    return Err{vx::fmt("Unsupported X screen format (depth {})", int(screen->root_depth))};
  }

  if (xcb_get_extension_data(conn, &xcb_randr_id)->present) {
    Reply<xcb_randr_query_version_reply_t> v(
        xcb_randr_query_version_reply(conn, xcb_randr_query_version(conn, 1, 5), nullptr));
    // The monitor list request came with RandR 1.5; a server that answers 1.4 leaves the flag
    // false and the list comes from Xinerama or the root.
    state->randr = v && (v->major_version > 1 || (v->major_version == 1 && v->minor_version >= 5));
  }
  if (options.shared_memory && xcb_get_extension_data(conn, &xcb_shm_id)->present) {
    Reply<xcb_shm_query_version_reply_t> v(xcb_shm_query_version_reply(conn, xcb_shm_query_version(conn), nullptr));
    // Attaching a descriptor needs 1.2.
    state->shm = v && (v->major_version > 1 || (v->major_version == 1 && v->minor_version >= 2));
  }
  state->xinerama = xcb_get_extension_data(conn, &xcb_xinerama_id)->present != 0;
  state->allow_override = options.layout_override.value_or(shell::is_test_build());
  return std::unique_ptr<X11Screen>(new X11Screen(std::move(state)));
}

X11Screen::X11Screen(std::unique_ptr<State> state) : state_(std::move(state)) {}

X11Screen::~X11Screen() = default;

bool X11Screen::shared_memory() const {
  // The flag can turn false during a capture, so it is read under the same lock.
  std::lock_guard lock(state_->capture_mutex);
  return state_->shm;
}

Result<std::vector<Monitor>> X11Screen::monitors() {
  State& s = *state_;
  // Checked first because on a dead connection the readers would get null replies, and the list
  // would end as a root monitor without a size.
  if (const int error = xcb_connection_has_error(s.conn); error != 0) {
    return Err{vx::fmt("The X connection is closed (error {})", error)};
  }
  if (s.allow_override) {
    // An unset or empty variable means the real monitors. A malformed one returns the parser's
    // error instead of falling through, and last_source_ keeps its value.
    if (const char* layout = std::getenv(kOverrideVariable); layout != nullptr && *layout != '\0') {
      auto list = parse_layout_override(layout);
      if (list) last_source_ = Source::layout_override;
      return list;
    }
  }
  MonitorList list = choose_monitors([&] { return s.read_randr(); }, [&] { return s.read_xinerama(); }, s.read_root());
  last_source_ = list.source;
  return std::move(list.monitors);
}

Result<Image> X11Screen::capture(const Rect& area) {
  State& s = *state_;
  if (const int error = xcb_connection_has_error(s.conn); error != 0) {
    return Err{vx::fmt("The X connection is closed (error {})", error)};
  }
  // The protocol carries 16-bit coordinates and sizes.
  if (area.width == 0 || area.height == 0 || area.width > 0xffff || area.height > 0xffff || area.x < -0x8000 ||
      area.x > 0x7fff || area.y < -0x8000 || area.y > 0x7fff) {
    return Err{vx::fmt("Cannot capture an area of {}x{} at {},{}", area.width, area.height, area.x, area.y)};
  }
  // The range check above makes these casts lossless; a monitor left of the origin, say at x =
  // -1920, fits as well.
  const auto x = static_cast<int16_t>(area.x);
  const auto y = static_cast<int16_t>(area.y);
  const auto w = static_cast<uint16_t>(area.width);
  const auto h = static_cast<uint16_t>(area.height);
  // Rounds the bits of a row up to the pad, then converts to bytes. With w = 1365 and a pad of 64,
  // 43680 bits become 43712, so the stride is 5464 bytes for 5460 bytes of pixels.
  const std::size_t stride = (std::size_t{w} * 32 + s.scanline_pad - 1) / s.scanline_pad * s.scanline_pad / 8;
  const std::size_t needed = stride * h;
  auto out = std::make_shared<std::vector<uint8_t>>(std::size_t{w} * h * 4);

  // Held until the pixels are copied out, because each shared capture writes to the start of the
  // same segment and two at once would mix their images.
  std::lock_guard lock(s.capture_mutex);
  if (s.shm && !s.ensure_segment(needed)) s.shm = false;  // e.g. a server that cannot take descriptors
  if (s.shm) {
    xcb_generic_error_t* raw_error = nullptr;
    Reply<xcb_shm_get_image_reply_t> reply(xcb_shm_get_image_reply(
        s.conn,
        xcb_shm_get_image(s.conn, s.root, x, y, w, h, ~0u, XCB_IMAGE_FORMAT_Z_PIXMAP, s.segment, 0),
        &raw_error));
    Reply<xcb_generic_error_t> error(raw_error);
    if (!reply) return Err{x_error("Capturing the screen", error.get())};
    // The segment is reused, so after a short answer its tail could still hold rows of an earlier
    // capture.
    if (reply->size < needed) return Err{vx::fmt("The X server returned {} bytes, expected {}", reply->size, needed)};
    bgrx_to_rgba(s.segment_data, stride, w, h, out->data());
    return Image{w, h, std::move(out)};
  }
  xcb_generic_error_t* raw_error = nullptr;
  Reply<xcb_get_image_reply_t> reply(xcb_get_image_reply(
      s.conn, xcb_get_image(s.conn, XCB_IMAGE_FORMAT_Z_PIXMAP, s.root, x, y, w, h, ~0u), &raw_error));
  Reply<xcb_generic_error_t> error(raw_error);
  if (!reply) return Err{x_error("Capturing the screen", error.get())};
  // Keeps the copy below from reading past the end of the reply.
  if (static_cast<std::size_t>(xcb_get_image_data_length(reply.get())) < needed) {
    return Err{vx::fmt("The X server returned {} bytes, expected {}", xcb_get_image_data_length(reply.get()), needed)};
  }
  bgrx_to_rgba(xcb_get_image_data(reply.get()), stride, w, h, out->data());
  return Image{w, h, std::move(out)};
}

}  // namespace vx::platform::screen
