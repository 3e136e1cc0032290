// The screenshot editor in the real program, reached as a user reaches it: an area screenshot from
// the tray, the overlay's Editor button, a rectangle dragged on the editor's canvas with the mouse,
// then Ctrl+S and a file name typed into the save dialog. The saved PNG has the captured area's size
// and the rectangle's red. Controls are found through the accessibility tree by their names, and
// the pointer goes where the tree says they are drawn; the test's own X server (with a window
// manager) and session bus keep other tests' windows and focus out of the way.
#include <atspi/atspi.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "integration/accessible_tree.hpp"
#include "integration/keyboard_user.hpp"
#include "integration/program_on_bus.hpp"
#include "integration/xvfb.hpp"
#include "support/image.hpp"
#include "support/text.hpp"

namespace vxtest {
namespace {

using namespace std::chrono_literals;
using vx::platform::screen::Rect;
namespace a11y = accessible;

constexpr const char* kApplication = "com.vexamora.app";
constexpr int kWidth = 1920;
constexpr int kHeight = 1080;
constexpr const char* kEditorTitle = "Screenshot Editor";

// An X client command on the test's server (DISPLAY names it).
std::string x_command(const std::string& command) { return run_capture(command + " 2>/dev/null"); }

// The first showing node under `root` for which `match` holds, depth first.
template <class Match>
a11y::Ref find_where(AtspiAccessible* root, const Match& match, int depth = 0) {
  if (depth > 64) return a11y::Ref();
  if (a11y::has_state(root, ATSPI_STATE_SHOWING) && match(root)) return a11y::Ref(ATSPI_ACCESSIBLE(g_object_ref(root)));
  const int count = atspi_accessible_get_child_count(root, nullptr);
  for (int i = 0; i < count; ++i) {
    a11y::Ref child(atspi_accessible_get_child_at_index(root, i, nullptr));
    if (!child) continue;
    if (a11y::Ref found = find_where(child.node, match, depth + 1)) return found;
  }
  return a11y::Ref();
}

// Where the control is drawn once the program shows it.
std::optional<a11y::Box> shown_at(const std::function<a11y::Ref()>& find, std::chrono::milliseconds bound = 30s) {
  std::optional<a11y::Box> box;
  wait_until([&] {
    a11y::Ref node = find();
    return node && (box = a11y::on_screen(node.node)).has_value();
  }, bound);
  return box;
}

// A hand on the mouse: each step is given time to reach the page before the next.
void drag(int x0, int y0, int x1, int y1) {
  x_command(vx::fmt("xdotool mousemove --sync {} {} sleep 0.3 mousedown 1 sleep 0.3", x0, y0));
  for (int step = 1; step <= 4; ++step) {
    x_command(vx::fmt("xdotool mousemove --sync {} {} sleep 0.2", x0 + (x1 - x0) * step / 4, y0 + (y1 - y0) * step / 4));
  }
  x_command("xdotool sleep 0.3 mouseup 1");
}

void click(const a11y::Box& box) {
  x_command(vx::fmt("xdotool mousemove --sync {} {} sleep 0.2 click 1", box.center_x(), box.center_y()));
}

bool is_red(const uint8_t* p) { return p[0] == 0xff && p[1] == 0 && p[2] == 0; }

size_t red_pixels(const std::vector<uint8_t>& rgba) {
  size_t n = 0;
  for (size_t i = 0; i + 3 < rgba.size(); i += 4) n += is_red(&rgba[i]);
  return n;
}

TEST(EditorInTheProgram, ACaptureEditedWithARectangleIsSavedWithCtrlSAtItsSize) {
  Xvfb server{{"-screen", "0", vx::fmt("{}x{}x24", kWidth, kHeight), "-nocursor"}};
  ASSERT_FALSE(server.display().empty()) << "Xvfb did not start";
  setenv("DISPLAY", server.display().c_str(), 1);
  AccessibleSession session;
  ASSERT_TRUE(session.problem().empty()) << session.problem();
  Process wm(with_env({}, {"/bin/sh", "-c", "exec openbox --sm-disable >/dev/null 2>&1"}));
  ASSERT_TRUE(wait_until([] { return !x_command("xprop -root _NET_SUPPORTING_WM_CHECK").empty(); }))
      << "openbox did not start";
  // Random pixels: a red rectangle cannot be there by chance.
  paint_noise(server.display(), 3);

  // The portal would put the save dialog in another process, out of the test's reach.
  ProgramOnBus program(true, "--minimized", {"GTK_USE_PORTAL=0"});
  ASSERT_TRUE(wait_until([&] { return !program.tray_item().empty(); })) << program.output();
  ASSERT_TRUE(wait_until([&] { return program.logged("Page loaded in area-overlay-0"); }, 60s)) << program.output();

  program.click_tray("Area Screenshot (Alt+Q)");
  ASSERT_TRUE(wait_until([&] {
    return program.logged("Screenshot ready — user can now select") || program.logged("__showOverlay failed");
  })) << program.output();
  // The page may be ready before the window manager has put its window up; a press before that
  // lands on the desktop.
  ASSERT_TRUE(wait_until([] {
    return !visible_windows_named("Area Selection Overlay").empty() &&
           x_command("xdotool getwindowfocus getwindowname") == "Area Selection Overlay";
  })) << "the overlay never took the focus\n" << program.output();
  const int left = kWidth / 8, top = kHeight / 8, right = kWidth * 3 / 8, bottom = kHeight * 3 / 8;
  drag(left, top, right, bottom);

  // The overlay's toolbar button, its label behind an icon.
  auto editor_button = shown_at([] {
    a11y::Ref app = a11y::application(kApplication);
    if (!app) return a11y::Ref();
    return find_where(app.node, [](AtspiAccessible* node) {
      const std::string name = a11y::squeezed(a11y::name_of(node));
      return atspi_accessible_get_role(node, nullptr) == ATSPI_ROLE_PUSH_BUTTON && name.ends_with("Editor");
    });
  });
  ASSERT_TRUE(editor_button) << "no Editor button on the overlay\n" << program.output();
  click(*editor_button);

  // The editor shows the capture at 100 %: its canvas is the area's size on the screen.
  const int width = right - left, height = bottom - top;
  std::optional<a11y::Box> canvas;
  ASSERT_TRUE(wait_until([&] {
    canvas = shown_at([] { return a11y::find_in_window(kApplication, kEditorTitle, ATSPI_ROLE_INVALID, "Screenshot canvas"); },
                      1s);
    return canvas && canvas->width == width && canvas->height == height;
  }, 60s)) << "the editor never showed the capture"
           << (canvas ? vx::fmt(" (canvas {}x{})", canvas->width, canvas->height) : std::string()) << "\n"
           << program.output();

  auto rectangle = shown_at([] { return a11y::find_in_window(kApplication, kEditorTitle, ATSPI_ROLE_INVALID, "Rectangle"); });
  ASSERT_TRUE(rectangle) << "no Rectangle tool";
  click(*rectangle);
  drag(canvas->x + width / 4, canvas->y + height / 4, canvas->x + width * 3 / 4, canvas->y + height * 3 / 4);
  // An outline around half the canvas, five pixels wide of which at least three are pure red (the
  // others are blended at the edges), drawn on the screen.
  const size_t outline = size_t(width + height) * 3;
  const Rect on_screen{canvas->x, canvas->y, uint32_t(width), uint32_t(height)};
  EXPECT_TRUE(wait_until([&] { return red_pixels(framebuffer_rgba(server.framebuffer(0), on_screen)) >= outline; }))
      << red_pixels(framebuffer_rgba(server.framebuffer(0), on_screen)) << " red pixels on the canvas";
  {
    const auto screen = framebuffer_rgba(server.framebuffer(0), Rect{0, 0, uint32_t(kWidth), uint32_t(kHeight)});
    auto png = vx::image::encode_png(screen, kWidth, kHeight, 1);
    ASSERT_TRUE(png);
    std::filesystem::create_directories(VEXAMORA_ARTIFACTS);
    std::ofstream(std::filesystem::path(VEXAMORA_ARTIFACTS) / "editor.png", std::ios::binary)
        .write(reinterpret_cast<const char*>(png->data()), std::streamsize(png->size()));
  }

  // Ctrl+S in the editor, then a name typed over the suggested one.
  x_command("xdotool key ctrl+s");
  std::string dialog;
  ASSERT_TRUE(wait_until([&] { return !(dialog = visible_windows_named("Save Screenshot As")).empty(); }))
      << "no save dialog\n" << program.output();
  x_command("xdotool windowactivate --sync " + dialog.substr(0, dialog.find('\n')));
  const auto saved = program.home / "edited.png";
  x_command("xdotool sleep 0.5 key ctrl+a sleep 0.2");
  x_command("xdotool type --delay 20 " + shell_quoted(saved.string()));
  x_command("xdotool sleep 0.3 key Return");

  std::optional<vx::image::Rgba> image;
  ASSERT_TRUE(wait_until([&] {
    std::ifstream in(saved, std::ios::binary);
    const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto decoded = vx::image::decode_png(bytes, 64u << 20);
    if (decoded) image = std::move(*decoded);
    return image.has_value();
  })) << "nothing saved at " << saved << "\n" << program.output();
  EXPECT_EQ(image->width, uint32_t(width));
  EXPECT_EQ(image->height, uint32_t(height));
  EXPECT_GE(red_pixels(image->pixels), outline);
  // Most of it is still the capture: the rectangle is an outline, not a fill.
  EXPECT_LT(red_pixels(image->pixels), image->pixels.size() / 4 / 4);

  program.app->signal(SIGTERM);
  EXPECT_EQ(program.app->wait(), 0) << program.output();
}

}  // namespace
}  // namespace vxtest
