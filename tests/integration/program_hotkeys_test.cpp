// The program's global hotkeys on an X server of the test's own: setup's lines, Alt+Q opening the
// area overlays and Ctrl+Shift+Escape hiding them, and a combination another program holds.
#include <gtest/gtest.h>
#include <xcb/xcb.h>
#include <xcb/xcb_keysyms.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "integration/desktop.hpp"
#include "integration/program_on_bus.hpp"
#include "support/xvfb_server.hpp"

namespace {

using namespace std::chrono_literals;
using vxtest::Process;
using vxtest::ProgramOnBus;
using vxtest::Xvfb;

const std::string kAreaTitle = "Area Selection Overlay";

// An empty answer covers both a tool that prints nothing and one that fails, because its error
// text is discarded. The DISPLAY prefix reaches one simple command only, so `command` must not be
// a pipeline or a list.
std::string on_display(const std::string& display, const std::string& command) {
  return vxtest::run_capture("DISPLAY=" + display + " " + command + " 2>/dev/null");
}

// Another program holding Alt+A on the root window for as long as it lives.
struct AltAHolder {
  xcb_connection_t* conn;
  explicit AltAHolder(const std::string& display) : conn(xcb_connect(display.c_str(), nullptr)) {
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(conn)).data->root;
    xcb_key_symbols_t* syms = xcb_key_symbols_alloc(conn);
    // Grabs go by keycode, not by symbol, and one symbol can sit on several keys. The list ends
    // with a zero and may be null, which the loop below allows for.
    xcb_keycode_t* codes = xcb_key_symbols_get_keycode(syms, 0x61);
    for (xcb_keycode_t* k = codes; k && *k; ++k) {
      xcb_grab_key(conn, 0, root, XCB_MOD_MASK_1, *k, XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC);
    }
    free(codes);
    xcb_key_symbols_free(syms);
    // A grab request has no reply and may still be in the client's buffer. Asking for an unrelated
    // reply sends it and waits until the server has handled it, so the combination is held when
    // the constructor returns.
    free(xcb_get_input_focus_reply(conn, xcb_get_input_focus(conn), nullptr));
  }
  // The server drops a client's grabs when its connection closes.
  ~AltAHolder() { xcb_disconnect(conn); }
};

class ProgramHotkeys : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(server.display().empty()) << "Xvfb did not start";
    wm = std::make_unique<Process>(vxtest::with_env(
        {"DISPLAY=" + server.display()}, {"/bin/sh", "-c", "exec openbox --sm-disable >/dev/null 2>&1"}));
    ASSERT_TRUE(vxtest::wait_until([&] {
      return !on_display(server.display(), "xprop -root _NET_SUPPORTING_WM_CHECK").empty();
    })) << "openbox did not start";
    // Must come before the program starts: X gives a combination to the first client that grabs it
    // and refuses later ones.
    holder = std::make_unique<AltAHolder>(server.display());
    program = std::make_unique<ProgramOnBus>(true, "--minimized", std::vector<std::string>{"DISPLAY=" + server.display()});
    // The last setup line the test depends on; once it is logged, a single read of the output
    // holds the earlier ones too.
    ASSERT_TRUE(vxtest::wait_until([&] { return program->logged("🔧 Pre-created 1 hidden overlay window(s)"); }))
        << program->output();
  }

  // Also runs when SetUp stopped early, hence the null checks. The program is asked to exit while
  // its display and window manager are still there.
  void TearDown() override {
    if (program && program->app) {
      program->app->signal(SIGTERM);
      EXPECT_EQ(program->app->wait(), 0) << program->output();
    }
    program.reset();
    holder.reset();
    wm.reset();
  }

  // The overlays exist from setup on, so only visible windows count. The name is a regular
  // expression, anchored to match the whole title.
  bool area_overlay_shown() { return !on_display(server.display(), "xdotool search --onlyvisible --name '^" + kAreaTitle + "$'").empty(); }

  // Declared first, so it is destroyed after everything that connects to it.
  Xvfb server{{"-screen", "0", "1280x800x24"}, false};
  std::unique_ptr<Process> wm;
  std::unique_ptr<AltAHolder> holder;
  std::unique_ptr<ProgramOnBus> program;
};

TEST_F(ProgramHotkeys, SetupRegistersTheDefaultsAndTheHotkeysWork) {
  const std::string out = program->output();
  // Setup's lines in their order, the overlays made after the hotkeys.
  const std::vector<std::string> in_order = {
      "⏳ Waiting for Windows message window to be created...",
      "✅ Windows message window is ready!",
      "✅ Default hotkey registered: Alt+Q for area screenshot",
      "✅ Default hotkey registered: Alt+A for full screenshot",
      "✅ Emergency hotkey registered: Ctrl+Shift+Escape to close stuck overlays",
      "✅ Text assistant hotkey registered: Alt+S",
      "🔧 Pre-creating hidden overlay windows...",
  };
  // Each search starts where the previous match ended, so a line logged only before its
  // predecessor counts as missing.
  size_t at = 0;
  for (const auto& line : in_order) {
    const size_t found = out.find(line, at);
    ASSERT_NE(found, std::string::npos) << "missing or out of order: " << line << "\n" << out;
    at = found + line.size();
  }
  // Alt+A is another program's: refused, although setup queued it.
  EXPECT_TRUE(program->logged("❌ Registration failed for screenshot-full: WIN32_ERROR(1409)")) << out;
  EXPECT_TRUE(program->logged("✅ Successfully registered: screenshot-area (ID: 1)")) << out;

  EXPECT_FALSE(area_overlay_shown());
  ASSERT_EQ(std::system(("DISPLAY=" + server.display() + " xdotool key alt+q").c_str()), 0);
  ASSERT_TRUE(vxtest::wait_until([&] { return area_overlay_shown(); })) << program->output();
  EXPECT_TRUE(program->logged("📸 Taking area screenshot via global hotkey"));
  // A press within 300 ms of the last one is dropped: press again until the overlays go.
  bool hidden = false;
  // A failed attempt waits a full second, well past the 300 ms, so the next press is not dropped
  // for coming too soon. Ten attempts bound the waiting to about 10 s.
  for (int attempt = 0; attempt < 10 && !hidden; ++attempt) {
    ASSERT_EQ(std::system(("DISPLAY=" + server.display() + " xdotool key ctrl+shift+Escape").c_str()), 0);
    hidden = vxtest::wait_until([&] { return !area_overlay_shown(); }, 1s);
  }
  EXPECT_TRUE(hidden) << program->output();
  EXPECT_TRUE(program->logged("🚨 EMERGENCY: ESC pressed - force closing all overlays"));
}

}  // namespace
