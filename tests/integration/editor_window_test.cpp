// The editor window on the real shell with the real pages: it opens maximized and its page shows the
// image it was handed; a second hand-over reuses the window.
#include <gdk-pixbuf/gdk-pixbuf.h>

#include <filesystem>

#include "integration/shell_test_support.hpp"
#include "screenshot/editor_window.hpp"
#include "shell/gtk/gtk_window.hpp"
#include "support/clock.hpp"
#include "vexamora_assets/pages.hpp"

namespace vxtest {
namespace {

constexpr int kImageWidth = 180;
constexpr int kImageHeight = 110;

class EditorWindow : public ShellFixture {
 protected:
  void adjust(shell::GtkAppOptions& options) override { options.assets = shell::embedded::pages(); }

  std::shared_ptr<vx::screenshot::Screenshots> screenshots() {
    vx::screenshot::ScreenshotServices services;
    services.clock = std::make_shared<vx::ManualClock>();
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

  static GdkWindow* gdk_of(shell::Window& window) {
    return gtk_widget_get_window(dynamic_cast<shell::GtkWindow&>(window).widget());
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

}  // namespace
}  // namespace vxtest
