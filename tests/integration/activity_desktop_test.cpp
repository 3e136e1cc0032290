// What the activity tracker reads of a real desktop (an Xvfb of the test's own, openbox where a
// window manager matters): held keys and pointer moves as xdotool makes them, and a fixture
// window's title, program name and framed bounds.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <xcb/xcb.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "integration/desktop.hpp"
#include "platform/foreground/x11_foreground.hpp"
#include "platform/input/x11_input.hpp"
#include "support/text.hpp"
#include "support/xvfb_server.hpp"

namespace {

namespace fs = std::filesystem;
using vx::platform::foreground::WindowRect;
using vxtest::run_capture;
using vxtest::wait_until;

class Windows {
 public:
  explicit Windows(const std::string& display) : c_(xcb_connect(display.c_str(), nullptr)) {
    screen_ = xcb_setup_roots_iterator(xcb_get_setup(c_)).data;
  }
  ~Windows() { xcb_disconnect(c_); }
  bool ok() const { return !xcb_connection_has_error(c_); }

  xcb_window_t window(int16_t x, int16_t y, uint16_t w, uint16_t h) {
    const xcb_window_t id = xcb_generate_id(c_);
    const uint32_t values[] = {screen_->white_pixel};
    xcb_create_window(c_, XCB_COPY_FROM_PARENT, id, screen_->root, x, y, w, h, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                      screen_->root_visual, XCB_CW_BACK_PIXEL, values);
    return id;
  }
  void property(xcb_window_t w, const char* name, const char* type, uint8_t format, const void* data, uint32_t n) {
    xcb_change_property(c_, XCB_PROP_MODE_REPLACE, w, atom(name), atom(type), format, n, data);
  }
  void text(xcb_window_t w, const char* name, const char* type, const std::string& value) {
    property(w, name, type, 8, value.data(), static_cast<uint32_t>(value.size()));
  }
  void map(xcb_window_t w) {
    xcb_map_window(c_, w);
    sync();
  }
  void remap(xcb_window_t w) {
    xcb_unmap_window(c_, w);
    map(w);
  }
  // The window manager's frame around `w`: the child of the root that holds it, on the screen.
  std::optional<WindowRect> frame(xcb_window_t w) {
    xcb_window_t top = w;
    while (true) {
      auto* t = xcb_query_tree_reply(c_, xcb_query_tree(c_, top), nullptr);
      if (!t) return std::nullopt;
      const xcb_window_t parent = t->parent;
      std::free(t);
      if (parent == screen_->root) break;
      top = parent;
    }
    if (top == w) return std::nullopt;  // not framed (yet)
    auto* g = xcb_get_geometry_reply(c_, xcb_get_geometry(c_, top), nullptr);
    if (!g) return std::nullopt;
    WindowRect r{g->x, g->y, g->width + 2 * g->border_width, g->height + 2 * g->border_width};
    std::free(g);
    return r;
  }
  void sync() { std::free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr)); }

 private:
  xcb_atom_t atom(const char* name) {
    auto* r = xcb_intern_atom_reply(c_, xcb_intern_atom(c_, 0, static_cast<uint16_t>(strlen(name)), name), nullptr);
    const xcb_atom_t a = r ? r->atom : XCB_ATOM_NONE;
    std::free(r);
    return a;
  }
  xcb_connection_t* c_;
  xcb_screen_t* screen_;
};

class ActivityDesktop : public testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(server.display().empty()) << "Xvfb did not start"; }
  std::string tool(const std::string& command) { return run_capture("DISPLAY=" + server.display() + " " + command); }

  vxtest::Xvfb server{{"-screen", "0", "1280x800x24"}, false};
};

TEST_F(ActivityDesktop, HeldActivityKeysAndThePointerAsXdotoolMakesThem) {
  auto input = vx::platform::input::X11Input::open(server.display());
  ASSERT_TRUE(input.ok()) << input.error();
  struct Step {
    const char* command;
    uint32_t held;
  };
  const Step steps[] = {
      {"keydown Shift_L", 1},  {"keydown a", 2},    {"keydown Return", 3},    {"keyup a", 2},
      {"keyup Shift_L", 1},    {"keyup Return", 0},
      // One keypad key carries two activity keysyms (KP_End, KP_1): still one key.
      {"keydown KP_1", 1},     {"keyup KP_1", 0},   {"keydown F12", 1},       {"keyup F12", 0},
      {"keydown bracketleft", 1}, {"keyup bracketleft", 0},
      // Not activity keys: the menu key and Pause.
      {"keydown Menu", 0},     {"keyup Menu", 0},   {"keydown Pause", 0},     {"keyup Pause", 0},
  };
  EXPECT_EQ((*input)->activity_keys_down(), 0u);
  for (const Step& s : steps) {
    tool(std::string("xdotool ") + s.command);
    EXPECT_EQ((*input)->activity_keys_down(), s.held) << s.command;
  }
  for (auto [x, y] : {std::pair{33, 44}, std::pair{1000, 700}, std::pair{0, 0}}) {
    tool(vx::fmt("xdotool mousemove {} {}", x, y));
    EXPECT_EQ((*input)->pointer(), (vx::platform::input::Pointer{x, y, false}));
  }
}

TEST_F(ActivityDesktop, TheForegroundWindowsTitleNameAndFrame) {
  // A desktop entry that launches this very program, in folders of the test's own.
  const fs::path data = fs::temp_directory_path() / vx::fmt("vx-activity-desktop-{}", getpid());
  fs::create_directories(data / "home" / "applications");
  fs::create_directories(data / "system");
  const fs::path self = fs::read_symlink("/proc/self/exe");
  std::ofstream(data / "home" / "applications" / "fixture.desktop")
      << "[Desktop Entry]\nType=Application\nName=Fixture Viewer\nExec=\"" << self.string() << "\" --view %f\n";
  // The window manager keeps the real folders (its themes live there).
  vxtest::Process wm({"/bin/sh", "-c", "DISPLAY=" + server.display() + " exec openbox --sm-disable >/dev/null 2>&1"});
  ::setenv("XDG_DATA_HOME", (data / "home").c_str(), 1);
  ::setenv("XDG_DATA_DIRS", (data / "system").c_str(), 1);
  auto fg = vx::platform::foreground::X11Foreground::open(server.display());
  ASSERT_TRUE(fg.ok()) << fg.error();
  ASSERT_TRUE(wait_until([&] { return (*fg)->window_manager(); })) << "openbox did not start";

  Windows windows(server.display());
  ASSERT_TRUE(windows.ok());
  // Framed by openbox, titled in UTF-8 with a Latin-1 fallback that must not win.
  const xcb_window_t framed = windows.window(200, 150, 400, 300);
  windows.text(framed, "_NET_WM_NAME", "UTF8_STRING", "Bericht – Entwurf ✓");
  windows.text(framed, "WM_NAME", "STRING", "Bericht");
  windows.text(framed, "WM_CLASS", "STRING", std::string("fixture\0Fixture\0", 16));
  // Drawing its own shadow, which the frame does not count; titled only in Latin-1.
  const xcb_window_t shadowed = windows.window(700, 300, 300, 200);
  windows.text(shadowed, "WM_NAME", "STRING", "caf\xE9");
  const uint32_t shadow[] = {12, 14, 8, 20};  // left, right, top, bottom
  windows.property(shadowed, "_GTK_FRAME_EXTENTS", "CARDINAL", 32, shadow, 4);
  for (xcb_window_t w : {framed, shadowed}) windows.map(w);
  ASSERT_TRUE(wait_until([&] {
    for (xcb_window_t w : {framed, shadowed}) {
      if (!windows.frame(w)) windows.remap(w);
    }
    return windows.frame(framed) && windows.frame(shadowed);
  })) << "openbox did not frame the windows";

  struct Case {
    xcb_window_t window;
    std::string title;
    std::array<int32_t, 4> inset;  // left, right, top, bottom taken off the frame
  };
  const Case cases[] = {
      {framed, "Bericht – Entwurf ✓", {0, 0, 0, 0}},
      {shadowed, "café", {12, 14, 8, 20}},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE((*fg)->activate(c.window).ok());
    ASSERT_TRUE(wait_until([&] { return (*fg)->active_window() == c.window; })) << c.title;
    // The frame settles once the manager has placed the window.
    std::optional<vx::platform::foreground::ForegroundWindow> info;
    std::optional<WindowRect> frame;
    wait_until([&] {
      info = (*fg)->foreground_window();
      frame = windows.frame(c.window);
      const WindowRect expected{frame->x + c.inset[0], frame->y + c.inset[2], frame->w - c.inset[0] - c.inset[1],
                                frame->h - c.inset[2] - c.inset[3]};
      return info && info->bounds == expected;
    });
    ASSERT_TRUE(info) << c.title;
    EXPECT_EQ(info->title, c.title);
    EXPECT_EQ(info->app, "Fixture Viewer");  // this process's program, by its desktop entry
    const WindowRect expected{frame->x + c.inset[0], frame->y + c.inset[2], frame->w - c.inset[0] - c.inset[1],
                              frame->h - c.inset[2] - c.inset[3]};
    EXPECT_EQ(info->bounds, expected) << c.title << ": frame " << frame->x << "," << frame->y << " " << frame->w
                                      << "x" << frame->h << "; read " << info->bounds.x << "," << info->bounds.y
                                      << " " << info->bounds.w << "x" << info->bounds.h;
    // The frame is larger than the window by the manager's decorations.
    if (c.inset[0] == 0) EXPECT_GT(info->bounds.h, 300);
  }
  ::unsetenv("XDG_DATA_HOME");
  ::unsetenv("XDG_DATA_DIRS");
  fs::remove_all(data);
}

}  // namespace
