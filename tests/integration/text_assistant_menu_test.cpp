// The text assistant's menu in the real program, signed in against the service stand-in, on an X
// server of the test's own with a window manager: Alt+S opens it beside the cursor, its header
// moves it (and a click on it where it went keeps it open), and a rewrite is copied as HTML or put
// in place of the selection in another GTK application.
//
// The menu's controls are found through the accessibility tree by their names and clicked where it
// says they are drawn; the keys and clicks are real ones on the test display.
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "integration/accessible_tree.hpp"
#include "integration/desktop.hpp"
#include "integration/shell_test_support.hpp"
#include "integration/stand_in.hpp"
#include "integration/stand_in_watermarks.hpp"
#include "integration/text_window.hpp"
#include "integration/tray_watcher.hpp"
#include "support/xvfb_server.hpp"

namespace vxtest {
namespace {

using namespace std::chrono_literals;
namespace a11y = vxtest::accessible;

const std::string kApplication = "com.vexamora.app";
const std::string kAssistantTitle = "Vexamora Assistant";

struct Geometry {
  int x = 0, y = 0, width = 0, height = 0;
  bool operator==(const Geometry&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Geometry& g) {
  return out << g.width << "x" << g.height << "+" << g.x << "+" << g.y;
}

// One display, window manager, session bus, stand-in and signed-in program for the whole suite:
// the accessibility client connects once per process.
struct World {
  Xvfb server{{"-screen", "0", "1280x800x24"}, false};
  std::unique_ptr<Process> wm;
  std::unique_ptr<PrivateBus> bus;
  std::filesystem::path home = fresh_dir("vx-assistant-menu");
  std::filesystem::path log = home / "program.txt";
  std::unique_ptr<StandIn> service;
  std::unique_ptr<Process> app;
  std::string problem;

  std::string output() const { return read_file(log); }
  bool logged(const std::string& text) const { return output().find(text) != std::string::npos; }
};

// The demo account's tokens where the program keeps them, as a sign-in leaves them.
void store_session(const std::filesystem::path& home, const DemoSession& session) {
  const auto dir = home / "data" / "com.vexamora.app";
  std::filesystem::create_directories(dir);
  std::filesystem::permissions(dir, std::filesystem::perms::owner_all);
  // Well inside the stand-in's 15 minutes.
  const auto expires_at = static_cast<int64_t>(std::time(nullptr)) + 600;
  const std::string record = vx::json::write_compact(vx::json::Value::object({{"access_token", session.access_token},
                                                                              {"refresh_token", session.refresh_token},
                                                                              {"expires_at", expires_at},
                                                                              {"user_id", session.user_id}}));
  std::ofstream(dir / "tokens.json") << record;
  std::filesystem::permissions(dir / "tokens.json", std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

class AssistantMenu : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    world = new World();
    World& w = *world;
    if (w.server.display().empty()) {
      w.problem = "Xvfb did not start";
      return;
    }
    setenv("DISPLAY", w.server.display().c_str(), 1);
    w.wm = std::make_unique<Process>(std::vector<std::string>{"/bin/sh", "-c", "exec openbox --sm-disable >/dev/null 2>&1"});
    if (!wait_until([&] { return !run_capture("xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null").empty(); })) {
      w.problem = "openbox did not start";
      return;
    }
    w.bus = std::make_unique<PrivateBus>();
    if (w.bus->address().empty()) {
      w.problem = "dbus-daemon did not start";
      return;
    }
    // The program, the other application and this test's accessibility client share the bus.
    setenv("DBUS_SESSION_BUS_ADDRESS", w.bus->address().c_str(), 1);
    unsetenv("AT_SPI_BUS_ADDRESS");
    w.service = std::make_unique<StandIn>(w.home, /*test_controls=*/false);
    const DemoSession session = demo_sign_in(*w.service);
    if (session.access_token.empty()) {
      w.problem = "the demo account did not sign in: " + w.service->output();
      return;
    }
    store_session(w.home, session);
    w.app = std::make_unique<Process>(
        with_env({"VEXAMORA_SERVICE_URL=" + w.service->origin()}, program_in(w.home, w.log, "--minimized")));
    // Both assistant windows exist, hidden, once the start task has run; their pages load after that.
    // The tests start once both pages are in, as a user's first Alt+S does: with a menu shown while
    // its page still loaded, the press meant for its header (placed from the accessibility tree)
    // once landed outside the window.
    if (!wait_until([&] { return count_lines(run_capture("xdotool search --name '^" + kAssistantTitle + "$' 2>/dev/null")) == 2; },
                    60s)) {
      w.problem = "the assistant's windows were not made\n" + w.output();
      return;
    }
    if (!wait_until([&] { return w.logged("Page loaded in text-assistant-menu") && w.logged("Page loaded in text-assistant-icon"); },
                    60s)) {
      w.problem = "the assistant's pages did not load\n" + w.output();
      return;
    }
    atspi_init();
  }

  static void TearDownTestSuite() {
    if (world->app) {
      world->app->signal(SIGTERM);
      EXPECT_EQ(world->app->wait(), 0) << world->output();
    }
    if (world->service) world->service->stop();
    const auto home = world->home;
    delete world;
    world = nullptr;
    std::error_code ec;
    std::filesystem::remove_all(home, ec);
  }

  void SetUp() override {
    ASSERT_TRUE(world->problem.empty()) << world->problem;
    // A test that stopped halfway may have left the menu open: its close button shuts it.
    if (!assistant_windows().empty()) {
      if (a11y::Ref close = a11y::find_in_window(kApplication, kAssistantTitle, ATSPI_ROLE_PUSH_BUTTON, "Close (Esc)")) {
        if (auto box = a11y::on_screen(close.node)) click(box->center_x(), box->center_y());
      }
      ASSERT_TRUE(wait_until([&] { return assistant_windows().empty(); })) << "the assistant stays open";
    }
  }

  static size_t count_lines(const std::string& text) {
    if (text.empty()) return 0;
    size_t n = 1;
    for (char c : text) n += c == '\n';
    return n;
  }

  static std::string assistant_windows() { return visible_windows_named(kAssistantTitle); }

  static std::optional<Geometry> geometry(const std::string& window) {
    std::istringstream in(run_capture("xdotool getwindowgeometry --shell " + window + " 2>/dev/null"));
    Geometry g;
    int found = 0;
    for (std::string line; std::getline(in, line);) {
      const auto eq = line.find('=');
      if (eq == std::string::npos) continue;
      const std::string key = line.substr(0, eq);
      const int value = std::atoi(line.c_str() + eq + 1);
      if (key == "X") g.x = value, ++found;
      if (key == "Y") g.y = value, ++found;
      if (key == "WIDTH") g.width = value, ++found;
      if (key == "HEIGHT") g.height = value, ++found;
    }
    if (found != 4) return std::nullopt;
    return g;
  }

  // The shown assistant window of this size (the icon or the menu), once there is one.
  static std::optional<Geometry> shown_window(int size, std::chrono::milliseconds bound = 20s) {
    std::optional<Geometry> seen;
    wait_until([&] {
      std::istringstream ids(assistant_windows());
      for (std::string id; std::getline(ids, id);) {
        auto g = geometry(id);
        if (g && g->width == size && g->height == size) {
          seen = g;
          return true;
        }
      }
      return false;
    }, bound);
    return seen;
  }

  // The menu's control named `name`, once it shows.
  static std::optional<a11y::Box> control(AtspiRole role, const std::string& name) {
    std::optional<a11y::Box> box;
    wait_until([&] {
      a11y::Ref found = a11y::find_in_window(kApplication, kAssistantTitle, role, name);
      if (found) box = a11y::on_screen(found.node);
      return box.has_value();
    });
    return box;
  }

  static void move(int x, int y) { run_capture("xdotool mousemove --sync " + std::to_string(x) + " " + std::to_string(y)); }

  // Held about as long as a person holds it: the selection monitor polls the button.
  static void click(int x, int y) {
    move(x, y);
    run_capture("xdotool mousedown 1 sleep 0.1 mouseup 1");
  }

  static ::testing::AssertionResult click_control(AtspiRole role, const std::string& name) {
    auto box = control(role, name);
    if (!box) return ::testing::AssertionFailure() << "the menu shows no \"" << name << "\"\n" << world->output();
    click(box->center_x(), box->center_y());
    return ::testing::AssertionSuccess();
  }

  static bool copy_key_reached(TextWindow& w) {
    for (const auto& k : w.keys()) {
      if (k.find("ctrl+c") != std::string::npos) return true;
    }
    return false;
  }

  static inline World* world = nullptr;
};

TEST_F(AssistantMenu, AltSOpensTheMenuAtTheCursorItsHeaderMovesItAndCopyLeavesHtml) {
  TextWindow w("Trigger Fixture", "we ship today");
  const uint32_t id = w.window();
  ASSERT_NE(id, 0u);
  // Near the top left, so the menu has room beside the cursor and to the right of itself.
  run_capture("xdotool windowmove --sync " + std::to_string(id) + " 0 0");
  run_capture("xdotool windowactivate --sync " + std::to_string(id));
  ASSERT_TRUE(w.command("focus entry"));
  ASSERT_TRUE(w.command("select entry 3 7"));
  ASSERT_TRUE(w.command("where entry"));
  std::istringstream at(w.wait_prefix("at entry ").substr(9));
  int ex = 0, ey = 0, ew = 0, eh = 0;
  at >> ex >> ey >> ew >> eh;
  ASSERT_GT(ew, 0);
  const int px = ex + ew / 2, py = ey + eh / 2;
  move(px, py);

  run_capture("xdotool key alt+s");
  const auto menu = shown_window(400);
  ASSERT_TRUE(menu) << world->output();
  // Beside the cursor, as the screen has room there.
  EXPECT_EQ(menu->x, px + 8);
  EXPECT_EQ(menu->y, py + 8);
  EXPECT_TRUE(wait_until([&] { return world->logged("✨ Text assistant triggered via Alt+S"); }))
      << world->output();

  // The header carries the menu more than its width to the right.
  // A point of the header beside its close button, which is not itself a control.
  auto close = control(ATSPI_ROLE_PUSH_BUTTON, "Close (Esc)");
  ASSERT_TRUE(close) << "no close button in the menu's header";
  const int hx = close->x - 60, hy = close->center_y();
  ASSERT_GT(hx, menu->x);
  move(hx, hy);
  // The window manager takes over the pointer once the page has asked for the move.
  // It moves the window by how far the pointer goes after that; a late start only shortens the way.
  run_capture("xdotool mousedown 1 sleep 0.3");
  for (int step = 1; step <= 15; ++step) {
    move(hx + step * 40, hy + step * 3);
    run_capture("xdotool sleep 0.05");
  }
  run_capture("xdotool sleep 0.2 mouseup 1");
  std::optional<Geometry> moved;
  ASSERT_TRUE(wait_until([&] {
    moved = shown_window(400, 1s);
    return moved && moved->x > menu->x + 300 && moved->y > menu->y;
  })) << (moved ? ::testing::PrintToString(*moved) : "no menu") << " from " << *menu << world->output();

  // A click on the menu where it went, outside where it was, is on the menu: it stays open.
  auto row = control(ATSPI_ROLE_INVALID, "Writing style");
  ASSERT_TRUE(row);
  ASSERT_GT(row->center_x(), menu->x + menu->width + 4) << "the click would land on the menu's old place";
  click(row->center_x(), row->center_y());
  ASSERT_TRUE(click_control(ATSPI_ROLE_PUSH_BUTTON, "Professional"));
  ASSERT_TRUE(click_control(ATSPI_ROLE_PUSH_BUTTON, "Copy"));
  EXPECT_TRUE(wait_until([&] { return assistant_windows().empty(); }));

  // The rewrite is on the clipboard as HTML and as text, where any other program reads it.
  std::string targets;
  EXPECT_TRUE(wait_until([&] {
    targets = run_capture("timeout 2 xclip -o -selection clipboard -t TARGETS 2>/dev/null");
    return targets.find("text/html") != std::string::npos;
  })) << targets;
  EXPECT_NE(targets.find("UTF8_STRING"), std::string::npos) << targets;
  EXPECT_EQ(run_capture("timeout 2 xclip -o -selection clipboard -t UTF8_STRING 2>/dev/null"), "Ship.");
  EXPECT_NE(run_capture("timeout 2 xclip -o -selection clipboard -t text/html 2>/dev/null").find("Ship."),
            std::string::npos);
  EXPECT_FALSE(copy_key_reached(w));
  EXPECT_TRUE(w.keys().empty()) << ::testing::PrintToString(w.keys());
}

TEST_F(AssistantMenu, SignedInRewriteFromTheIconReplacesTheSelection) {
  TextWindow w("Assistant Fixture", "we ship today");
  const uint32_t id = w.window();
  ASSERT_NE(id, 0u);
  run_capture("xdotool windowactivate --sync " + std::to_string(id));
  ASSERT_TRUE(w.command("focus entry"));
  run_capture("xdotool keydown ctrl+a sleep 0.08 keyup ctrl+a");
  const auto icon = shown_window(26);
  ASSERT_TRUE(icon) << world->output();

  click(icon->x + icon->width / 2, icon->y + icon->height / 2);
  ASSERT_TRUE(shown_window(400)) << world->output();
  ASSERT_TRUE(click_control(ATSPI_ROLE_INVALID, "Writing style"));
  ASSERT_TRUE(click_control(ATSPI_ROLE_PUSH_BUTTON, "Professional"));
  ASSERT_TRUE(control(ATSPI_ROLE_PUSH_BUTTON, "Replace")) << world->output();
  run_capture("import -window root '" VEXAMORA_ARTIFACTS "/text-assistant-menu.png'");

  ASSERT_TRUE(click_control(ATSPI_ROLE_PUSH_BUTTON, "Replace"));
  EXPECT_NE(w.wait_line("entry: We ship today."), "") << ::testing::PrintToString(w.lines()) << world->output();
  EXPECT_TRUE(wait_until([&] { return assistant_windows().empty(); }));
  // The user's Ctrl+A and the program's paste, nothing else.
  EXPECT_EQ(w.keys(), (std::vector<std::string>{"key entry ctrl+a", "key entry ctrl+v"}));
}

}  // namespace
}  // namespace vxtest
