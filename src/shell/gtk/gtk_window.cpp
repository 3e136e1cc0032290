#include "shell/gtk/gtk_window.hpp"

#include <gdk/gdkx.h>
#include <gio/gunixfdlist.h>
#include <unistd.h>
// Xlib names a type of its own Status.
#undef Status

#include <cmath>
#include <filesystem>
#include <tuple>
#include <utility>
#include <vector>

#include "shell/app_config.hpp"
#include "shell/gtk/gtk_app.hpp"
#include "support/log.hpp"

namespace {

// Our class shares its name with GTK's type, so GTK's cast macros would pick ours inside the
// namespace: cast explicitly.
::GtkWindow* gwin(GtkWidget* widget) { return reinterpret_cast<::GtkWindow*>(widget); }

constexpr std::string_view kTarget = "vexamora_shell";

// How long a closing page may take to let its window go.
constexpr guint kCloseGraceMs = 3000;

// Tells the page's process to map a reply region ahead of its first reply.
constexpr const char* kRawMapMessage = "vexamora.raw.map";

// The out-of-sight paint of a hidden window: drawings of its view, and the longest it lasts.
constexpr int kOutOfSightDraws = 3;
constexpr guint kOutOfSightMs = 6000;

// Makes a page that has nothing more to draw draw one more frame: the engine makes its second display
// buffer only then.
constexpr std::string_view kNextFrameNudge =
    "(() => { const dot = document.createElement('div'); dot.style.cssText = "
    "'position:fixed;left:0;top:0;width:1px;height:1px;background:rgba(0,0,0,0.004);pointer-events:none'; "
    "document.documentElement.append(dot); setTimeout(() => dot.remove(), 0); })()";

// Settles once DOMContentLoaded has been dispatched, which follows every deferred and module script.
constexpr std::string_view kPageScriptsGate =
    "if (document.readyState === 'loading' || !(performance.timing.domContentLoadedEventEnd > 0))\n"
    "  await new Promise((resolve) => document.addEventListener('DOMContentLoaded', () => resolve(), {once: true}));";

// Without a render node the engine composites with a software GL.
bool has_gpu_render_node() {
  static const bool found = [] {
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/dev/dri", error)) {
      if (entry.path().filename().string().starts_with("renderD")) return true;
    }
    return false;
  }();
  return found;
}

}  // namespace

namespace vx::shell {

GtkWindow::GtkWindow(GtkApp& app, WindowOptions options) : app_(app), options_(std::move(options)) {}

GtkWindow::~GtkWindow() = default;

Result<std::shared_ptr<GtkWindow>> GtkWindow::create(GtkApp& app, const WindowOptions& options,
                                                     const std::string& script) {
  std::string url = options.url.empty() ? "/index.html" : options.url;
  if (url.front() != '/') url.insert(url.begin(), '/');
  WindowOptions o = options;
  o.url = url;
  std::shared_ptr<GtkWindow> window(new GtkWindow(app, std::move(o)));
  window->build(script);
  return window;
}

void GtkWindow::build(const std::string& script) {
  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  ::GtkWindow* w = gwin(window_);
  gtk_window_set_title(w, options_.title.c_str());
  gtk_window_set_default_size(w, static_cast<int>(std::lround(options_.size.width)),
                              static_cast<int>(std::lround(options_.size.height)));
  if (options_.min_size || options_.max_size) {
    GdkGeometry hints{};
    int mask = 0;
    if (options_.min_size) {
      hints.min_width = static_cast<int>(std::lround(options_.min_size->width));
      hints.min_height = static_cast<int>(std::lround(options_.min_size->height));
      mask |= GDK_HINT_MIN_SIZE;
    }
    if (options_.max_size) {
      hints.max_width = static_cast<int>(std::lround(options_.max_size->width));
      hints.max_height = static_cast<int>(std::lround(options_.max_size->height));
      mask |= GDK_HINT_MAX_SIZE;
    }
    gtk_window_set_geometry_hints(w, nullptr, &hints, static_cast<GdkWindowHints>(mask));
  }
  gtk_window_set_resizable(w, options_.resizable);
  gtk_window_set_deletable(w, options_.closable);
  if (!options_.minimizable || !options_.maximizable || !options_.closable) {
    g_signal_connect(window_, "realize", G_CALLBACK(on_realize), this);
  }
  gtk_window_set_decorated(w, options_.decorations);
  gtk_window_set_keep_above(w, options_.always_on_top);
  gtk_window_set_skip_taskbar_hint(w, options_.skip_taskbar);
  gtk_window_set_skip_pager_hint(w, options_.skip_taskbar);
  gtk_window_set_accept_focus(w, options_.focusable);
  if (options_.utility) gtk_window_set_type_hint(w, GDK_WINDOW_TYPE_HINT_UTILITY);
  gtk_window_set_focus_on_map(w, options_.focusable && options_.focused);
  if (options_.position) {
    // Positions are physical pixels; GTK moves in logical ones.
    const int scale = std::max(1, gtk_widget_get_scale_factor(window_));
    requested_at_ = {options_.position->x / scale, options_.position->y / scale};
    gtk_window_move(w, requested_at_->first, requested_at_->second);
  } else if (options_.centered) {
    // GTK centres on the work area of the monitor that holds the pointer.
    gtk_window_set_position(w, GTK_WIN_POS_CENTER);
  }
  // Asked before mapping, the window manager maps it maximized; the default size is what it
  // restores to.
  if (options_.maximized) gtk_window_maximize(w);
  // Without a compositing manager nothing shows through a clear pixel (it is black), and an alpha
  // visual only makes every repaint of a monitor-sized window slower: it is used where it shows.
  GdkScreen* screen = gtk_widget_get_screen(window_);
  const bool see_through = options_.transparent && gdk_screen_is_composited(screen);
  if (see_through) {
    if (GdkVisual* visual = gdk_screen_get_rgba_visual(screen)) gtk_widget_set_visual(window_, visual);
    gtk_widget_set_app_paintable(window_, TRUE);
  }

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  WebKitUserScript* user_script = webkit_user_script_new(
      script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START,
      nullptr, nullptr);
  webkit_user_content_manager_add_script(content, user_script);
  webkit_user_script_unref(user_script);

  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", app_.context(),
                                       "user-content-manager", content, nullptr));
  g_object_unref(content);
  WebKitSettings* settings = webkit_web_view_get_settings(view_);
  webkit_settings_set_enable_developer_extras(settings, options_.devtools.value_or(false));
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  if (!options_.composite_without_gpu && !has_gpu_render_node()) {
    webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  }
  if (see_through) {
    const GdkRGBA clear{0, 0, 0, 0};
    webkit_web_view_set_background_color(view_, &clear);
  }
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));

  g_signal_connect(window_, "delete-event", G_CALLBACK(on_delete), this);
  g_signal_connect(window_, "configure-event", G_CALLBACK(on_configure), this);
  g_signal_connect(window_, "map-event", G_CALLBACK(on_map), this);
  g_signal_connect(window_, "focus-in-event", G_CALLBACK(on_focus_in), this);
  g_signal_connect(window_, "focus-out-event", G_CALLBACK(on_focus_out), this);
  g_signal_connect(window_, "window-state-event", G_CALLBACK(on_state), this);
  g_signal_connect(window_, "destroy", G_CALLBACK(on_destroy), this);
  g_signal_connect(view_, "load-changed", G_CALLBACK(on_load_changed), this);
  g_signal_connect(view_, "decide-policy", G_CALLBACK(on_decide_policy), this);
  g_signal_connect(view_, "context-menu", G_CALLBACK(on_context_menu), this);
  g_signal_connect(view_, "web-process-terminated", G_CALLBACK(on_web_process_terminated), this);
  g_signal_connect(view_, "close", G_CALLBACK(on_view_close), this);

  const std::string uri = std::string(kAppOrigin) + options_.url;
  webkit_web_view_load_uri(view_, uri.c_str());
  gtk_widget_show(GTK_WIDGET(view_));
  if (options_.visible) {
    if (options_.focused && options_.focusable) {
      gtk_window_present(w);
    } else {
      gtk_widget_show(window_);
    }
  } else {
    // A window made ahead of its first showing has its X window and page ready by then.
    gtk_widget_realize(window_);
  }
}

void GtkWindow::on_realize(GtkWidget* widget, gpointer self) {
  const WindowOptions& o = static_cast<GtkWindow*>(self)->options_;
  GdkWindow* gdk_window = gtk_widget_get_window(widget);
  if (!gdk_window) return;
  gdk_window_add_filter(gdk_window, drop_late_out_of_sight_events, self);
  int functions = GDK_FUNC_MOVE;
  if (o.resizable) functions |= GDK_FUNC_RESIZE;
  if (o.minimizable) functions |= GDK_FUNC_MINIMIZE;
  if (o.maximizable) functions |= GDK_FUNC_MAXIMIZE;
  if (o.closable) functions |= GDK_FUNC_CLOSE;
  gdk_window_set_functions(gdk_window, static_cast<GdkWMFunction>(functions));
}

namespace {

// Focus stealing prevention ignores requests stamped "now" (0) or with a stale time: a window
// raised from a hotkey or the tray needs the server's current time to get the focus.
void present_now(GtkWidget* widget) {
  GdkWindow* gdk_window = gtk_widget_get_window(widget);
  if (gdk_window && GDK_IS_X11_WINDOW(gdk_window)) {
    gtk_window_present_with_time(gwin(widget), gdk_x11_get_server_time(gdk_window));
  } else {
    gtk_window_present(gwin(widget));
  }
}

}  // namespace

template <class F>
auto GtkWindow::on_main(F fn) const -> decltype(fn()) {
  using R = decltype(fn());
  auto guarded = [this, &fn]() -> R {
    if (Status s = alive(); !s) return Err{s.error()};
    return fn();
  };
  try {
    return app_.main_thread().invoke(guarded);
  } catch (const std::exception& e) {
    return Err{vx::fmt("window {}: {}", options_.label, e.what())};
  }
}

Status GtkWindow::alive() const {
  if (!window_) return Err{vx::fmt("window {} is destroyed", options_.label)};
  return {};
}

Status GtkWindow::show() {
  return on_main([&]() -> Status {
    end_painting_out_of_sight();
    if (!gtk_widget_get_visible(window_)) placing_at_ = requested_at_;
    gtk_widget_show(window_);
    return {};
  });
}

Status GtkWindow::hide() {
  return on_main([&]() -> Status {
    end_painting_out_of_sight();
    // Shown again, it comes back where it is now, wherever it was moved to.
    if (!placing_at_ && gtk_widget_get_mapped(window_)) {
      int x = 0, y = 0;
      gtk_window_get_position(gwin(window_), &x, &y);
      requested_at_ = {x, y};
    }
    placing_at_.reset();
    gtk_widget_hide(window_);
    return {};
  });
}

Status GtkWindow::set_focus() {
  return on_main([&]() -> Status {
    end_painting_out_of_sight();
    // Presenting or activating a minimized window restores it. It stays minimized and asks for
    // attention instead, as a focus request does on other desktops; the hint goes once it has
    // the focus.
    if (minimized_) {
      gtk_window_set_urgency_hint(gwin(window_), TRUE);
      return {};
    }
    present_now(window_);
    return {};
  });
}

Status GtkWindow::minimize() {
  return on_main([&]() -> Status {
    end_painting_out_of_sight();
    // Counted as minimized from the request on: the window manager's answer comes later.
    minimized_ = true;
    gtk_window_iconify(gwin(window_));
    return {};
  });
}

Status GtkWindow::unminimize() {
  return on_main([&]() -> Status {
    end_painting_out_of_sight();
    minimized_ = false;
    gtk_window_deiconify(gwin(window_));
    return {};
  });
}

Result<bool> GtkWindow::is_visible() const {
  return on_main([&]() -> Result<bool> { return !out_of_sight_from_ && gtk_widget_get_visible(window_) != FALSE; });
}

Result<bool> GtkWindow::is_minimized() const {
  return on_main([&]() -> Result<bool> { return minimized_; });
}

Status GtkWindow::set_position(PhysicalPosition position) {
  return on_main([&]() -> Status {
    end_painting_out_of_sight();
    const int scale = std::max(1, gtk_widget_get_scale_factor(window_));
    requested_at_ = {position.x / scale, position.y / scale};
    gtk_window_move(gwin(window_), requested_at_->first, requested_at_->second);
    if (placing_at_) placing_at_ = requested_at_;
    return {};
  });
}

Status GtkWindow::set_size(PhysicalSize size) {
  return on_main([&]() -> Status {
    end_painting_out_of_sight();
    const int scale = std::max(1, gtk_widget_get_scale_factor(window_));
    gtk_window_resize(gwin(window_), std::max<int>(1, size.width / scale),
                      std::max<int>(1, size.height / scale));
    return {};
  });
}

Status GtkWindow::set_always_on_top(bool on) {
  return on_main([&]() -> Status {
    gtk_window_set_keep_above(gwin(window_), on);
    return {};
  });
}

Result<PhysicalPosition> GtkWindow::outer_position() const {
  return on_main([&]() -> Result<PhysicalPosition> {
    int x = 0, y = 0;
    if (out_of_sight_from_) {
      std::tie(x, y) = *out_of_sight_from_;
    } else if (placing_at_) {
      std::tie(x, y) = *placing_at_;
    } else {
      gtk_window_get_position(gwin(window_), &x, &y);
    }
    const int scale = gtk_widget_get_scale_factor(window_);
    return PhysicalPosition{x * scale, y * scale};
  });
}

Result<PhysicalSize> GtkWindow::inner_size() const {
  return on_main([&]() -> Result<PhysicalSize> {
    int w = 0, h = 0;
    gtk_window_get_size(gwin(window_), &w, &h);
    const int scale = gtk_widget_get_scale_factor(window_);
    return PhysicalSize{static_cast<uint32_t>(w * scale), static_cast<uint32_t>(h * scale)};
  });
}

Result<double> GtkWindow::scale_factor() const {
  return on_main([&]() -> Result<double> { return double(gtk_widget_get_scale_factor(window_)); });
}

Status GtkWindow::start_dragging() {
  return on_main([&]() -> Status {
    GdkDisplay* display = gtk_widget_get_display(window_);
    GdkSeat* seat = gdk_display_get_default_seat(display);
    GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
    if (!pointer) return Err{std::string("no pointer to drag with")};
    int x = 0, y = 0;
    gdk_device_get_position(pointer, nullptr, &x, &y);
    int button = 1;
    if (GdkWindow* gdk_window = gtk_widget_get_window(window_)) {
      GdkModifierType mask{};
      gdk_window_get_device_position(gdk_window, pointer, nullptr, nullptr, &mask);
      if (mask & GDK_BUTTON2_MASK) button = 2;
      if (mask & GDK_BUTTON3_MASK) button = 3;
      if (mask & GDK_BUTTON1_MASK) button = 1;
    }
    gtk_window_begin_move_drag(gwin(window_), button, x, y, gtk_get_current_event_time());
    return {};
  });
}

Status GtkWindow::eval(std::string script) {
  return on_main([&]() -> Status {
    // A script evaluated before the page's own scripts have run finds nothing they define.
    if (!scripts_ready_) {
      queued_scripts_.push_back(std::move(script));
    } else {
      eval_now(script);
    }
    return {};
  });
}

Status GtkWindow::reserve_raw_replies(std::size_t bytes) {
  auto region = raw_pool_->reserve(bytes);
  if (!region) return Err{region.error()};
  if (region->fd < 0) return {};
  Status sent = on_main([&]() -> Status {
    if (loaded_) {
      map_in_page(std::exchange(*region, {}));
    } else {
      regions_to_map_.push_back(std::exchange(*region, {}));
    }
    return {};
  });
  if (region->fd >= 0) ::close(region->fd);
  return sent;
}

// Main thread. The region's descriptor is given away, or closed when the page is gone.
void GtkWindow::map_in_page(RawPool::Lease region) {
  if (!view_) {
    ::close(region.fd);
    return;
  }
  GUnixFDList* fds = g_unix_fd_list_new_from_array(&region.fd, 1);  // owns the descriptor now
  GVariant* parameters =
      g_variant_new("(tt)", static_cast<guint64>(region.region), static_cast<guint64>(region.capacity));
  webkit_web_view_send_message_to_page(view_, webkit_user_message_new_with_fd_list(kRawMapMessage, parameters, fds),
                                       nullptr, nullptr, nullptr);
  g_object_unref(fds);
}

Status GtkWindow::paint_out_of_sight() {
  return on_main([&]() -> Status {
    if (gtk_widget_get_visible(window_)) return {};
    if (scripts_ready_) {
      start_painting_out_of_sight();
    } else {
      out_of_sight_pending_ = true;  // after the page's own scripts, which may draw what is painted
    }
    return {};
  });
}

// Painted as a window the window manager never sees (override-redirect), so it takes no focus, gets
// no taskbar entry, is not placed back on a monitor, and shows nowhere. The engine makes a view's
// display buffers at its first frames: the paint ends after the third drawing of the view (an empty
// one, the page, and the next frame the paint asks of the page once the page is drawn), or after a
// while (several seconds where three 4K views make their buffers at once).
void GtkWindow::start_painting_out_of_sight() {
  out_of_sight_pending_ = false;
  GdkWindow* gdk_window = gtk_widget_get_window(window_);
  if (!gdk_window || out_of_sight_from_) return;
  out_of_sight_serials_[0] = NextRequest(GDK_WINDOW_XDISPLAY(gdk_window));
  out_of_sight_serials_[1] = 0;
  out_of_sight_map_seen_ = false;
  int x = 0, y = 0, width = 0, height = 0;
  gtk_window_get_position(gwin(window_), &x, &y);
  gtk_window_get_size(gwin(window_), &width, &height);
  out_of_sight_from_ = {x, y};
  out_of_sight_at_ = {-width - 64, -height - 64};
  gdk_window_set_override_redirect(gdk_window, TRUE);
  gtk_window_move(gwin(window_), out_of_sight_at_->first, out_of_sight_at_->second);
  static constexpr GSourceFunc end = +[](gpointer self) -> gboolean {
    auto* w = static_cast<GtkWindow*>(self);
    w->out_of_sight_timeout_ = 0;
    w->end_painting_out_of_sight();
    return G_SOURCE_REMOVE;
  };
  out_of_sight_draws_ = 0;
  // Not hidden inside its own drawing: the end comes right after it.
  out_of_sight_draw_handler_ = g_signal_connect_after(
      view_, "draw", G_CALLBACK(+[](GtkWidget*, cairo_t*, gpointer self) -> gboolean {
        auto* w = static_cast<GtkWindow*>(self);
        ++w->out_of_sight_draws_;
        if (w->out_of_sight_draws_ == kOutOfSightDraws - 1) w->eval_now(std::string(kNextFrameNudge));
        if (w->out_of_sight_draws_ == kOutOfSightDraws) {
          g_source_remove(w->out_of_sight_timeout_);
          w->out_of_sight_timeout_ = g_timeout_add(0, end, w);
        }
        return FALSE;
      }),
      this);
  out_of_sight_timeout_ = g_timeout_add(kOutOfSightMs, end, this);
  gtk_widget_show(window_);
}

void GtkWindow::end_painting_out_of_sight() {
  out_of_sight_pending_ = false;
  if (!out_of_sight_from_) return;
  const auto [x, y] = *out_of_sight_from_;
  out_of_sight_from_.reset();
  if (out_of_sight_draw_handler_) g_signal_handler_disconnect(view_, out_of_sight_draw_handler_);
  if (out_of_sight_timeout_) g_source_remove(out_of_sight_timeout_);
  out_of_sight_draw_handler_ = 0;
  out_of_sight_timeout_ = 0;
  gtk_widget_hide(window_);
  GdkWindow* gdk_window = gtk_widget_get_window(window_);
  if (gdk_window) gdk_window_set_override_redirect(gdk_window, FALSE);
  gtk_window_move(gwin(window_), x, y);
  if (gdk_window) out_of_sight_serials_[1] = NextRequest(GDK_WINDOW_XDISPLAY(gdk_window));
}

// The map and unmap of a paint out of sight are reported by the X server later. Ended, the paint is
// over for the window: a late report would be taken for a later showing (an unmap for minimizing)
// and is dropped. Its late moves pass, as GTK counts them against its requests; they are not
// reported (the window is hidden or not yet mapped again). GDK holds a toplevel's updates from an
// unmap to the next map: a dropped unmap whose map came through holds them as GDK would have.
GdkFilterReturn GtkWindow::drop_late_out_of_sight_events(GdkXEvent* xevent, GdkEvent*, gpointer self) {
  const auto* event = static_cast<const XEvent*>(xevent);
  auto* w = static_cast<GtkWindow*>(self);
  if (event->type != MapNotify && event->type != UnmapNotify) return GDK_FILTER_CONTINUE;
  const unsigned long serial = event->xany.serial;
  const auto [first, end] = w->out_of_sight_serials_;
  if (first == 0 || serial < first || (end != 0 && serial >= end)) return GDK_FILTER_CONTINUE;  // not the paint's
  if (end == 0) {
    if (event->type == MapNotify) w->out_of_sight_map_seen_ = true;
    return GDK_FILTER_CONTINUE;
  }
  if (event->type == UnmapNotify && std::exchange(w->out_of_sight_map_seen_, false)) {
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    gdk_window_freeze_toplevel_updates_libgtk_only(gtk_widget_get_window(w->window_));
    G_GNUC_END_IGNORE_DEPRECATIONS
  }
  return GDK_FILTER_REMOVE;
}

void GtkWindow::eval_now(const std::string& script) {
  webkit_web_view_evaluate_javascript(view_, script.data(), static_cast<gssize>(script.size()), nullptr,
                                      nullptr, nullptr, nullptr, nullptr);
}

Status GtkWindow::close() {
  return on_main([&]() -> Status {
    end_painting_out_of_sight();
    gtk_window_close(gwin(window_));
    return {};
  });
}

Status GtkWindow::destroy() {
  return on_main([&]() -> Status {
    end_painting_out_of_sight();
    gtk_widget_destroy(window_);
    return {};
  });
}

gboolean GtkWindow::on_delete(GtkWidget*, GdkEvent*, gpointer self) {
  auto* w = static_cast<GtkWindow*>(self);
  auto keep = w->shared_from_this();
  bool prevent = false;
  WindowEvent event{WindowEventKind::CloseRequested, {}, {}, &prevent};
  w->app_.window_event(*w, event);
  if (prevent) return TRUE;
  // Destroyed at once, the page would go with messages it sends while unloading still on their way:
  // the page is asked to close first, and its view's close signal ends the window. A page that
  // never answers (hung) is ended anyway after a while.
  if (!w->view_) return FALSE;
  if (!w->closing_) {
    w->closing_ = true;
    auto* weak = new std::weak_ptr<GtkWindow>(w->shared_from_this());
    g_timeout_add_full(G_PRIORITY_DEFAULT, kCloseGraceMs, +[](gpointer data) -> gboolean {
      if (auto window = static_cast<std::weak_ptr<GtkWindow>*>(data)->lock(); window && window->window_) {
        log::warn(kTarget, "⚠️ Page of {} did not close in time; closing its window", window->options_.label);
        gtk_widget_destroy(window->window_);
      }
      return G_SOURCE_REMOVE;
    }, weak, +[](gpointer data) { delete static_cast<std::weak_ptr<GtkWindow>*>(data); });
  }
  webkit_web_view_try_close(w->view_);
  return TRUE;
}

void GtkWindow::on_view_close(WebKitWebView*, gpointer self) {
  auto* w = static_cast<GtkWindow*>(self);
  auto keep = w->shared_from_this();
  if (w->window_) gtk_widget_destroy(w->window_);
}

gboolean GtkWindow::on_configure(GtkWidget* widget, GdkEventConfigure*, gpointer self) {
  static_cast<GtkWindow*>(self)->report_geometry(widget);
  return FALSE;
}

// Until the window manager maps a shown window, the X server still has it where it was hidden (a
// window manager under load takes its time): the position is reported once it is mapped.
gboolean GtkWindow::on_map(GtkWidget* widget, GdkEvent*, gpointer self) {
  auto* w = static_cast<GtkWindow*>(self);
  w->placing_at_.reset();
  w->report_geometry(widget);
  return FALSE;
}

void GtkWindow::report_geometry(GtkWidget* widget) {
  if (out_of_sight_from_) return;  // not where the window is
  auto keep = shared_from_this();
  const int scale = gtk_widget_get_scale_factor(widget);
  int x = 0, y = 0, width = 0, height = 0;
  gtk_window_get_position(gwin(widget), &x, &y);
  // A window manager under load can map a window shown straight after such a paint before it moves
  // it back: the X server then still has it out of sight.
  if (out_of_sight_at_ == std::pair{x, y}) return;
  out_of_sight_at_.reset();
  gtk_window_get_size(gwin(widget), &width, &height);
  const PhysicalPosition position{x * scale, y * scale};
  const PhysicalSize size{static_cast<uint32_t>(width * scale), static_cast<uint32_t>(height * scale)};
  const bool placed = !placing_at_ && gtk_widget_get_visible(widget);
  if (placed && position != last_position_) {
    last_position_ = position;
    WindowEvent event{WindowEventKind::Moved, position, {}, nullptr};
    app_.window_event(*this, event);
  }
  if (size != last_size_) {
    last_size_ = size;
    WindowEvent event{WindowEventKind::Resized, {}, size, nullptr};
    app_.window_event(*this, event);
  }
}

gboolean GtkWindow::on_focus_in(GtkWidget* widget, GdkEvent*, gpointer self) {
  auto* w = static_cast<GtkWindow*>(self);
  auto keep = w->shared_from_this();
  if (gtk_window_get_urgency_hint(gwin(widget))) gtk_window_set_urgency_hint(gwin(widget), FALSE);
  WindowEvent event{WindowEventKind::Focused, {}, {}, nullptr};
  w->app_.window_event(*w, event);
  return FALSE;
}

gboolean GtkWindow::on_focus_out(GtkWidget*, GdkEvent*, gpointer self) {
  auto* w = static_cast<GtkWindow*>(self);
  auto keep = w->shared_from_this();
  WindowEvent event{WindowEventKind::Unfocused, {}, {}, nullptr};
  w->app_.window_event(*w, event);
  return FALSE;
}

gboolean GtkWindow::on_state(GtkWidget*, GdkEventWindowState* event, gpointer self) {
  // Only a change of this state counts: another change may arrive before the answer to a request.
  if (event->changed_mask & GDK_WINDOW_STATE_ICONIFIED) {
    static_cast<GtkWindow*>(self)->minimized_ = (event->new_window_state & GDK_WINDOW_STATE_ICONIFIED) != 0;
  }
  return FALSE;
}

void GtkWindow::on_destroy(GtkWidget* widget, gpointer self) {
  auto* w = static_cast<GtkWindow*>(self);
  auto keep = w->shared_from_this();
  GdkWindow* gdk_window = gtk_widget_get_window(widget);
  if (gdk_window) gdk_window_remove_filter(gdk_window, drop_late_out_of_sight_events, w);
  if (w->out_of_sight_timeout_) g_source_remove(w->out_of_sight_timeout_);
  w->out_of_sight_timeout_ = 0;
  w->out_of_sight_draw_handler_ = 0;
  w->out_of_sight_from_.reset();
  w->window_ = nullptr;
  w->view_ = nullptr;
  w->queued_scripts_.clear();
  for (const auto& region : std::exchange(w->regions_to_map_, {})) ::close(region.fd);
  WindowEvent event{WindowEventKind::Destroyed, {}, {}, nullptr};
  w->app_.window_event(*w, event);
  w->app_.window_destroyed(*w);
}

void GtkWindow::on_load_changed(WebKitWebView* view, WebKitLoadEvent load_event, gpointer self) {
  auto* w = static_cast<GtkWindow*>(self);
  auto keep = w->shared_from_this();
  if (load_event == WEBKIT_LOAD_STARTED) {
    w->loaded_ = false;
    w->scripts_ready_ = false;
    ++w->load_generation_;
    w->app_.window_load_started(*w);
  } else if (load_event == WEBKIT_LOAD_FINISHED) {
    const char* uri = webkit_web_view_get_uri(view);
    log::info(kTarget, "📄 Page loaded in {}: {}", w->options_.label, uri ? uri : "");
    w->loaded_ = true;
    for (auto& region : std::exchange(w->regions_to_map_, {})) w->map_in_page(region);
    w->await_page_scripts();
  }
}

void GtkWindow::await_page_scripts() {
  struct Gate {
    std::weak_ptr<GtkWindow> window;
    std::uint64_t generation;
  };
  auto* gate = new Gate{weak_from_this(), load_generation_};
  webkit_web_view_call_async_javascript_function(
      view_, kPageScriptsGate.data(), static_cast<gssize>(kPageScriptsGate.size()), nullptr, nullptr, nullptr,
      nullptr,
      [](GObject* view, GAsyncResult* result, gpointer data) {
        std::unique_ptr<Gate> gate(static_cast<Gate*>(data));
        // A gate that failed opens as well, unless another document has begun loading since.
        if (JSCValue* value =
                webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, nullptr)) {
          g_object_unref(value);
        }
        auto w = gate->window.lock();
        if (!w || !w->view_ || gate->generation != w->load_generation_) return;
        w->run_queued_scripts();
      },
      gate);
}

void GtkWindow::run_queued_scripts() {
  scripts_ready_ = true;
  // Run what waited, in order; a script may queue more (it then runs right away).
  std::deque<std::string> queued;
  queued.swap(queued_scripts_);
  for (const auto& script : queued) {
    if (!view_) return;
    eval_now(script);
  }
  if (out_of_sight_pending_ && view_) start_painting_out_of_sight();
}

gboolean GtkWindow::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                     WebKitPolicyDecisionType type, gpointer self) {
  auto* w = static_cast<GtkWindow*>(self);
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  const std::string uri = webkit_uri_request_get_uri(request);
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && w->app_.navigation_allowed(uri)) {
    webkit_policy_decision_use(decision);
    return TRUE;
  }
  // Leaving the app origin (or a new window): a web address the user clicked goes to the default
  // browser; one a script navigates to is only refused, so a page cannot launch the browser at will.
  webkit_policy_decision_ignore(decision);
  const bool clicked = webkit_navigation_action_is_user_gesture(action);
  if (clicked && (uri.starts_with("http://") || uri.starts_with("https://"))) {
    if (Status s = w->app_.open_url(uri); !s) log::warn(kTarget, "⚠️ Could not open {}: {}", uri, s.error());
  } else {
    log::warn(kTarget, "⚠️ Navigation refused in {}: {}", w->options_.label, uri);
  }
  return TRUE;
}

gboolean GtkWindow::on_context_menu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult*,
                                    gpointer) {
  // Editing items only: no "Reload", "Back" or "Inspect Element" in an app window.
  std::vector<WebKitContextMenuItem*> drop;
  for (GList* it = webkit_context_menu_get_items(menu); it; it = it->next) {
    auto* item = static_cast<WebKitContextMenuItem*>(it->data);
    switch (webkit_context_menu_item_get_stock_action(item)) {
      case WEBKIT_CONTEXT_MENU_ACTION_COPY:
      case WEBKIT_CONTEXT_MENU_ACTION_CUT:
      case WEBKIT_CONTEXT_MENU_ACTION_PASTE:
      case WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL:
        break;
      default:
        drop.push_back(item);
    }
  }
  for (auto* item : drop) webkit_context_menu_remove(menu, item);
  return webkit_context_menu_get_n_items(menu) == 0 ? TRUE : FALSE;
}

void GtkWindow::on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason,
                                          gpointer self) {
  auto* w = static_cast<GtkWindow*>(self);
  log::error(kTarget, "❌ Web process of {} ended ({})", w->options_.label, static_cast<int>(reason));
}

}  // namespace vx::shell
