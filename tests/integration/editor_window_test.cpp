// The editor window on the real shell with the real pages: it opens maximized and its page shows the
// image it was handed; a second hand-over reuses the window. Closed as a window manager closes it,
// its page still says whether it was left without an export. An editor built ahead is shown by a
// hand-over with the image, and after it closes the next one is built ahead and takes the next.
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <xcb/xcb.h>

#include <atomic>
#include <filesystem>

#include "integration/shell_test_support.hpp"
#include "lib/window_events.hpp"
#include "screenshot/editor_window.hpp"
#include "shell/gtk/gtk_window.hpp"
#include "support/clock.hpp"
#include "vexamora_assets/pages.hpp"

// From GDK's X11 backend, declared here: its header brings in Xlib, whose macros break the test
// framework's names.
extern "C" unsigned long gdk_x11_window_get_xid(GdkWindow* window);

namespace vxtest {
namespace {

constexpr int kImageWidth = 180;
constexpr int kImageHeight = 110;

// Answers the editor's clipboard export as the program does when it succeeds; everything else goes
// to the fixture's handler.
class ClipboardAnswering : public shell::CommandHandler {
 public:
  explicit ClipboardAnswering(shell::CommandHandler& rest) : rest_(rest) {}
  bool handle(shell::Call call) override {
    if (call.command != "copy_image_to_clipboard") return rest_.handle(std::move(call));
    ++copies;
    call.respond(shell::JsonReply{json::Value()});
    return true;
  }
  std::atomic<int> copies{0};

 private:
  shell::CommandHandler& rest_;
};

class EditorWindow : public ShellFixture {
 protected:
  void adjust(shell::GtkAppOptions& options) override {
    options.assets = shell::embedded::pages();
    options.handler = &clipboard_;
  }

  ClipboardAnswering clipboard_{handler_};

  std::shared_ptr<vx::screenshot::Screenshots> screenshots() {
    vx::screenshot::ScreenshotServices services;
    services.clock = std::make_shared<vx::ManualClock>();
    // The program's timer runs its work on a pool thread; here the main loop runs it, after the delay.
    services.later = [](vx::Clock::duration delay, std::function<void()> work) {
      auto* held = new std::function<void()>(std::move(work));
      g_timeout_add_full(
          G_PRIORITY_DEFAULT, std::chrono::duration_cast<std::chrono::milliseconds>(delay).count(),
          +[](gpointer w) -> gboolean {
            (*static_cast<std::function<void()>*>(w))();
            return G_SOURCE_REMOVE;
          },
          held, +[](gpointer w) { delete static_cast<std::function<void()>*>(w); });
    };
    services.access_token = [](shell::App&) -> vx::Result<std::string> { return std::string("tok-1"); };
    services.user_id = [](shell::App&) -> std::optional<std::string> { return "user-1"; };
    services.api_base = "http://127.0.0.1:9/api/v1";
    return std::make_shared<vx::screenshot::Screenshots>(std::move(services));
  }

  // Bare base64 of a PNG in one solid colour.
  static std::string png_base64(uint32_t rgba) {
    GdkPixbuf* pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, kImageWidth, kImageHeight);
    gdk_pixbuf_fill(pixbuf, rgba);
    gchar* bytes = nullptr;
    gsize size = 0;
    EXPECT_TRUE(gdk_pixbuf_save_to_buffer(pixbuf, &bytes, &size, "png", nullptr, nullptr));
    gchar* text = g_base64_encode(reinterpret_cast<const guchar*>(bytes), size);
    std::string out(text);
    g_free(text);
    g_free(bytes);
    g_object_unref(pixbuf);
    return out;
  }

  // What a window manager sends the window when its close button is pressed: WM_DELETE_WINDOW.
  // Sent here directly, so the window manager's own timing plays no part. The X server drops the
  // requests of a closed connection it has not read yet, so the send waits for the server's answer
  // before the connection goes: a window manager keeps its connection open and has no such gap.
  static void close_by_window_manager(shell::Window& window) {
    xcb_connection_t* c = xcb_connect(nullptr, nullptr);
    ASSERT_FALSE(xcb_connection_has_error(c));
    auto atom = [c](std::string_view name) {
      xcb_intern_atom_reply_t* reply =
          xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, name.size(), name.data()), nullptr);
      const xcb_atom_t value = reply ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
      free(reply);
      return value;
    };
    xcb_client_message_event_t message{};
    message.response_type = XCB_CLIENT_MESSAGE;
    message.format = 32;
    message.window = static_cast<xcb_window_t>(gdk_x11_window_get_xid(gdk_of(window)));
    message.type = atom("WM_PROTOCOLS");
    message.data.data32[0] = atom("WM_DELETE_WINDOW");
    message.data.data32[1] = XCB_CURRENT_TIME;
    const xcb_void_cookie_t sent = xcb_send_event_checked(c, 0, message.window, XCB_EVENT_MASK_NO_EVENT,
                                                          reinterpret_cast<const char*>(&message));
    xcb_generic_error_t* error = xcb_request_check(c, sent);
    EXPECT_EQ(error, nullptr) << "the server refused the close";
    free(error);
    xcb_disconnect(c);
  }

  // Closes the window once as a window manager does; true once it is gone.
  bool close_until_gone(shell::Window& window) {
    close_by_window_manager(window);
    return pump_until([&] { return app_->get_window("editor").get() != &window; });
  }

  // How many of the window's pixels have exactly this colour; saves what it saw when asked.
  static size_t pixels_of(shell::Window& window, uint8_t r, uint8_t g, uint8_t b, const char* save_as = nullptr) {
    GdkWindow* gdk_window = gdk_of(window);
    if (!gdk_window || !gdk_window_is_viewable(gdk_window)) return 0;
    GdkPixbuf* shot = gdk_pixbuf_get_from_window(gdk_window, 0, 0, gdk_window_get_width(gdk_window),
                                                 gdk_window_get_height(gdk_window));
    if (!shot) return 0;
    const int channels = gdk_pixbuf_get_n_channels(shot);
    const int stride = gdk_pixbuf_get_rowstride(shot);
    const guchar* data = gdk_pixbuf_get_pixels(shot);
    size_t count = 0;
    for (int y = 0; y < gdk_pixbuf_get_height(shot); ++y) {
      for (int x = 0; x < gdk_pixbuf_get_width(shot); ++x) {
        const guchar* p = data + y * stride + x * channels;
        count += p[0] == r && p[1] == g && p[2] == b;
      }
    }
    if (save_as) {
      std::filesystem::create_directories(VEXAMORA_ARTIFACTS);
      gdk_pixbuf_save(shot, (std::filesystem::path(VEXAMORA_ARTIFACTS) / save_as).c_str(), "png", nullptr, nullptr);
    }
    g_object_unref(shot);
    return count;
  }
};

TEST_F(EditorWindow, OpensMaximizedShowingTheImageAndIsReusedForTheNext) {
  auto s = screenshots();
  // The page draws the picture at 100 % in a frame with rounded corners, which hide a few pixels.
  const size_t image = static_cast<size_t>(kImageWidth) * kImageHeight * 9 / 10;
  ASSERT_TRUE(vx::screenshot::open_editor_window_with_base64(*app_, *s, png_base64(0xd02010ff)));
  shell::WindowPtr editor = app_->get_window("editor");
  ASSERT_TRUE(editor);
  ::GtkWindow* gtk = GTK_WINDOW(dynamic_cast<shell::GtkWindow&>(*editor).widget());
  ASSERT_TRUE(pump_until([&] { return gtk_window_is_maximized(gtk); })) << "not maximized";
  // The page takes the image about half a second after it has loaded.
  ASSERT_TRUE(pump_until([&] { return pixels_of(*editor, 0xd0, 0x20, 0x10) >= image; }))
      << "the image never showed: " << pixels_of(*editor, 0xd0, 0x20, 0x10, "editor-window-missing.png");
  (void)pixels_of(*editor, 0xd0, 0x20, 0x10, "editor-window.png");
  GdkRectangle area{};
  gdk_monitor_get_workarea(gdk_display_get_monitor_at_window(gdk_display_get_default(), gdk_of(*editor)), &area);
  EXPECT_GT(editor->inner_size().value().width, 1200u) << "kept its restored size";
  EXPECT_GE(editor->inner_size().value().width + 20, static_cast<uint32_t>(area.width));

  // A second hand-over focuses the same window, whose page then shows the new picture.
  ASSERT_TRUE(vx::screenshot::open_editor_window_with_base64(*app_, *s, png_base64(0x1040e0ff)));
  EXPECT_EQ(app_->get_window("editor"), editor);
  EXPECT_EQ(app_->windows().size(), 1u);
  EXPECT_TRUE(pump_until([&] { return pixels_of(*editor, 0x10, 0x40, 0xe0) >= image; }))
      << "the second picture never showed";
  EXPECT_EQ(pixels_of(*editor, 0xd0, 0x20, 0x10), 0u);
}

TEST_F(EditorWindow, AnEditorBuiltAheadTakesTheHandOverAndTheNextIsBuiltAfterItCloses) {
  auto s = screenshots();
  app_->manage(s);
  app_->set_window_event_hook(vx::lib::window_event_hook(*app_));
  const size_t image = static_cast<size_t>(kImageWidth) * kImageHeight * 9 / 10;
  // The editor window there now, once it is hidden and its page said its intake listens.
  auto ready_hidden = [&]() -> shell::WindowPtr {
    shell::WindowPtr editor = app_->get_window("editor");
    if (!editor || editor->is_visible().value_or(true)) return nullptr;
    return s->editor.lock()->ready.lock() == editor ? editor : nullptr;
  };
  vx::screenshot::start_building_editor_ahead(*app_, s);

  shell::WindowPtr first;
  ASSERT_TRUE(pump_until([&] { return (first = ready_hidden()) != nullptr; })) << "no editor was built ahead";
  ASSERT_TRUE(vx::screenshot::open_editor_window_with_base64(*app_, *s, png_base64(0xd02010ff)));
  EXPECT_EQ(app_->get_window("editor"), first) << "a second editor was built";
  EXPECT_TRUE(first->is_visible().value());
  ::GtkWindow* gtk = GTK_WINDOW(dynamic_cast<shell::GtkWindow&>(*first).widget());
  EXPECT_TRUE(pump_until([&] { return gtk_window_is_maximized(gtk); })) << "not maximized";
  EXPECT_TRUE(pump_until([&] { return pixels_of(*first, 0xd0, 0x20, 0x10) >= image; }))
      << "the image never showed: " << pixels_of(*first, 0xd0, 0x20, 0x10, "editor-built-ahead-missing.png");

  ASSERT_TRUE(close_until_gone(*first)) << "the window stayed";
  shell::WindowPtr second;
  ASSERT_TRUE(pump_until([&] { return (second = ready_hidden()) != nullptr; })) << "none was built after the close";
  EXPECT_NE(second, first);
  ASSERT_TRUE(vx::screenshot::open_editor_window_with_base64(*app_, *s, png_base64(0x1040e0ff)));
  EXPECT_EQ(app_->get_window("editor"), second);
  EXPECT_TRUE(pump_until([&] { return pixels_of(*second, 0x10, 0x40, 0xe0) >= image; }))
      << "the second image never showed: " << pixels_of(*second, 0x10, 0x40, 0xe0, "editor-built-ahead-second.png");
  // The fixture's teardown closes it: nothing is to be built after that.
  app_->set_window_event_hook(nullptr);
}

TEST_F(EditorWindow, AWindowManagerCloseReportsAnEditorLeftWithoutExportOnceAndNoneAfterOne) {
  auto s = screenshots();
  std::atomic<int> left_without{0};
  app_->listen("analytics", [&](const json::Value& payload) {
    const json::Value* name = payload.find("name");
    if (name && name->as_string() && *name->as_string() == "desktop_editor_closed_without_export") ++left_without;
  });
  const size_t image = static_cast<size_t>(kImageWidth) * kImageHeight * 9 / 10;
  // Each window shows its own colour: where a window stood, the screen keeps its pixels until
  // something paints over them.
  struct Case {
    const char* what;
    bool copy_first;
    int reported;
    uint32_t colour;
  };
  for (const Case& c : {Case{"closed after a copy", true, 0, 0xd02010}, Case{"closed untouched", false, 1, 0x1040e0}}) {
    SCOPED_TRACE(c.what);
    left_without = 0;
    ASSERT_TRUE(vx::screenshot::open_editor_window_with_base64(*app_, *s, png_base64(c.colour << 8 | 0xff)));
    shell::WindowPtr editor = app_->get_window("editor");
    ASSERT_TRUE(editor);
    ASSERT_TRUE(pump_until([&] { return pixels_of(*editor, c.colour >> 16, c.colour >> 8 & 0xff, c.colour & 0xff) >= image; }))
        << "the image never showed";
    if (c.copy_first) {
      const int before = clipboard_.copies;
      ASSERT_TRUE(editor->eval("document.getElementById('copyToClipboardBtn').click()"));
      ASSERT_TRUE(pump_until([&] { return clipboard_.copies > before; })) << "no copy asked for";
      // The page counts the export as done once the reply is in; it says so when it has.
      ASSERT_TRUE(editor->eval(
          "new Promise(function wait(done) { window.__editorExported === true ? done() : setTimeout(() => wait(done), 10); })"
          ".then(() => window.__VEXAMORA_INTERNALS__.invoke('report', {name: 'exported', value: true}));"));
      ASSERT_TRUE(pump_until([&] { return handler_.report("exported").has_value(); })) << "the copy never finished";
    }
    ASSERT_TRUE(close_until_gone(*editor)) << "the window stayed";
    if (c.reported > 0) {
      EXPECT_TRUE(pump_until([&] { return left_without.load() > 0; })) << "the closing event never arrived";
    }
    // Anything sent late, or a second time, would arrive in this span.
    pump_for(500ms);
    EXPECT_EQ(left_without.load(), c.reported);
  }
}

}  // namespace
}  // namespace vxtest
