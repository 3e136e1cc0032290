// The desktop layers on a real X server of the test's own: pointer and key state, simulated keys
// as a focused window receives them, the active window with and without a window manager, the
// PRIMARY selection read as other programs set it, and the clipboard's HTML, snapshot and restore
// as xclip sees them.
#include <gtk/gtk.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <xcb/xcb.h>
#include <xcb/xcb_keysyms.h>
#include <xcb/xtest.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <map>
#include <thread>

#include "integration/desktop.hpp"
#include "platform/clipboard/x11_selection.hpp"
#include "platform/foreground/x11_foreground.hpp"
#include "platform/input/input.hpp"
#include "platform/input/x11_activity.hpp"
#include "platform/input/x11_input.hpp"
#include "shell/gtk/gtk_clipboard.hpp"
#include "support/runtime.hpp"
#include "support/text.hpp"
#include "support/xvfb_server.hpp"

namespace {

using namespace std::chrono_literals;
using vx::platform::input::Key;
using vx::platform::input::KeySet;
using vxtest::run_capture;
using vxtest::wait_until;

// A client of the test's own on the display: windows to point at, focus and type into.
class Client {
 public:
  explicit Client(const std::string& display) : c_(xcb_connect(display.c_str(), nullptr)) {
    screen_ = xcb_setup_roots_iterator(xcb_get_setup(c_)).data;
    symbols_ = xcb_key_symbols_alloc(c_);
  }
  ~Client() {
    xcb_key_symbols_free(symbols_);
    xcb_disconnect(c_);
  }
  bool ok() const { return !xcb_connection_has_error(c_); }

  // A mapped window that hears its keys.
  xcb_window_t window(int16_t x, int16_t y) {
    const xcb_window_t w = xcb_generate_id(c_);
    const uint32_t values[] = {screen_->white_pixel, XCB_EVENT_MASK_KEY_PRESS | XCB_EVENT_MASK_KEY_RELEASE};
    xcb_create_window(c_, XCB_COPY_FROM_PARENT, w, screen_->root, x, y, 200, 120, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                      screen_->root_visual, XCB_CW_BACK_PIXEL | XCB_CW_EVENT_MASK, values);
    xcb_map_window(c_, w);
    sync();
    return w;
  }
  void focus(xcb_window_t w) {
    xcb_set_input_focus(c_, XCB_INPUT_FOCUS_POINTER_ROOT, w, XCB_CURRENT_TIME);
    sync();
  }
  void destroy(xcb_window_t w) {
    xcb_destroy_window(c_, w);
    sync();
  }
  // The window's top-left corner on the screen.
  std::pair<int32_t, int32_t> origin(xcb_window_t w) {
    auto* r = xcb_translate_coordinates_reply(c_, xcb_translate_coordinates(c_, w, screen_->root, 0, 0), nullptr);
    std::pair<int32_t, int32_t> at{r ? r->dst_x : -1, r ? r->dst_y : -1};
    std::free(r);
    return at;
  }
  // Holds or lets go of the key of `sym` alone (xdotool adds the first key of a modifier's group).
  void key(xcb_keysym_t sym, bool down) {
    xcb_keycode_t* codes = xcb_key_symbols_get_keycode(symbols_, sym);
    ASSERT_TRUE(codes && codes[0] != XCB_NO_SYMBOL) << sym;
    xcb_test_fake_input(c_, down ? XCB_KEY_PRESS : XCB_KEY_RELEASE, codes[0], XCB_CURRENT_TIME, screen_->root, 0, 0, 0);
    std::free(codes);
    sync();
  }
  // Moves the pointer as a device does (a warp is no input and wakes nobody).
  void move(int16_t x, int16_t y) {
    xcb_test_fake_input(c_, XCB_MOTION_NOTIFY, 0, XCB_CURRENT_TIME, screen_->root, x, y, 0);
    sync();
  }
  // Takes PRIMARY for `w` and never answers a request for it.
  void own_primary(xcb_window_t w) {
    xcb_set_selection_owner(c_, w, XCB_ATOM_PRIMARY, XCB_CURRENT_TIME);
    sync();
  }
  void remap(xcb_window_t w) {
    xcb_unmap_window(c_, w);
    xcb_map_window(c_, w);
    sync();
  }
  // Whether a window manager has framed the window.
  bool framed(xcb_window_t w) {
    auto* r = xcb_query_tree_reply(c_, xcb_query_tree(c_, w), nullptr);
    const bool out = r && r->parent != screen_->root;
    std::free(r);
    return out;
  }
  // The next `count` key events, as "+Control_L" (press) or "-v[ctrl]" (release with Control held).
  std::vector<std::string> key_events(size_t count) {
    static const std::map<xcb_keysym_t, std::string> names = {
        {0xffe3, "Control_L"}, {0xffe1, "Shift_L"}, {0xff51, "Left"}, {'v', "v"}, {'c', "c"}};
    std::vector<std::string> out;
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (out.size() < count && std::chrono::steady_clock::now() < deadline) {
      xcb_generic_event_t* e = xcb_poll_for_event(c_);
      if (!e) {
        pollfd fd{xcb_get_file_descriptor(c_), POLLIN, 0};
        poll(&fd, 1, 50);
        continue;
      }
      const uint8_t type = e->response_type & 0x7f;
      if (type == XCB_KEY_PRESS || type == XCB_KEY_RELEASE) {
        auto* k = reinterpret_cast<xcb_key_press_event_t*>(e);
        const xcb_keysym_t sym = xcb_key_symbols_get_keysym(symbols_, k->detail, 0);
        std::string held;
        if (k->state & XCB_MOD_MASK_CONTROL) held += "ctrl";
        if (k->state & XCB_MOD_MASK_SHIFT) held += "shift";
        if (k->state & XCB_MOD_MASK_1) held += "alt";
        auto it = names.find(sym);
        out.push_back((type == XCB_KEY_PRESS ? "+" : "-") + (it == names.end() ? vx::fmt("{:#x}", sym) : it->second) +
                      (held.empty() ? "" : "[" + held + "]"));
      }
      std::free(e);
    }
    return out;
  }

 private:
  void sync() { std::free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr)); }

  xcb_connection_t* c_;
  xcb_screen_t* screen_ = nullptr;
  xcb_key_symbols_t* symbols_ = nullptr;
};

class DesktopLayers : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(server.display().empty()) << "Xvfb did not start";
    client = std::make_unique<Client>(server.display());
    ASSERT_TRUE(client->ok());
  }
  // A test tool's output on this display.
  std::string tool(const std::string& command) { return run_capture("DISPLAY=" + server.display() + " " + command); }

  vxtest::Xvfb server{{"-screen", "0", "1280x800x24"}, false};
  std::unique_ptr<Client> client;
};

TEST_F(DesktopLayers, PointerAndButtonAreReadWhereTheyAre) {
  auto input = vx::platform::input::X11Input::open(server.display());
  ASSERT_TRUE(input.ok()) << input.error();
  const xcb_window_t w = client->window(310, 170);
  const auto [x, y] = client->origin(w);
  tool(vx::fmt("xdotool mousemove --window {} 17 23", w));
  EXPECT_EQ((*input)->pointer(), (vx::platform::input::Pointer{x + 17, y + 23, false}));
  tool("xdotool mousedown 1");
  EXPECT_TRUE((*input)->pointer()->left_down);
  // The pair asked for at once, as the selection monitor polls it.
  EXPECT_EQ((*input)->state().pointer, (vx::platform::input::Pointer{x + 17, y + 23, true}));
  tool("xdotool mouseup 1");
  EXPECT_FALSE((*input)->pointer()->left_down);
}

TEST_F(DesktopLayers, HeldKeysAreSeenBySide) {
  auto input = vx::platform::input::X11Input::open(server.display());
  ASSERT_TRUE(input.ok()) << input.error();
  const std::pair<xcb_keysym_t, Key> cases[] = {
      {0xffe9, Key::left_alt},    {0xffe4, Key::right_control}, {0xffe3, Key::left_control},
      {0xffe2, Key::right_shift}, {0xffeb, Key::left_super},    {0xffec, Key::right_super},
      {'a', Key::a},              {'s', Key::s},
  };
  EXPECT_TRUE((*input)->keys_down().empty());
  for (const auto& [sym, key] : cases) {
    client->key(sym, true);
    EXPECT_EQ((*input)->keys_down(), KeySet{key}) << sym;
    EXPECT_EQ((*input)->state().keys, KeySet{key}) << sym;
    client->key(sym, false);
    EXPECT_TRUE((*input)->keys_down().empty()) << sym;
  }
}

// The selection monitor rests on this watch while nothing happens: every kind of input must wake
// it, whichever window has it, and so must a new PRIMARY owner; a stop must end the rest.
TEST_F(DesktopLayers, ActivityWakesForInputAndNewSelectionOwnersAndAStopEndsTheWait) {
  auto opened = vx::platform::input::X11ActivityWatch::open(server.display());
  ASSERT_TRUE(opened.ok()) << opened.error();
  auto& watch = **opened;
  const xcb_window_t w = client->window(100, 100);
  client->focus(w);
  // Whatever the set-up caused.
  while (watch.wait(100ms, {})) {
  }
  const struct {
    const char* name;
    std::function<void()> act;
  } cases[] = {
      {"a pointer move", [&] { client->move(150, 140); }},
      {"a button press", [&] { tool("xdotool mousedown 1"); }},
      {"a drag while the button is held", [&] { client->move(190, 160); }},
      {"the button's release", [&] { tool("xdotool mouseup 1"); }},
      {"a key press", [&] { client->key('a', true); }},
      {"the key's release", [&] { client->key('a', false); }},
      {"a new PRIMARY owner", [&] { client->own_primary(w); }},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(watch.happened()) << "before " << c.name;
    c.act();
    // The minute only keeps a broken build from hanging.
    EXPECT_TRUE(watch.wait(60s, {})) << c.name;
    while (watch.wait(100ms, {})) {
    }
  }

  std::stop_source source;
  std::thread stopper([&] {
    std::this_thread::sleep_for(20ms);
    source.request_stop();
  });
  EXPECT_FALSE(watch.wait(60s, source.get_token()));
  stopper.join();
}

// At exit the runtime stops while the monitor waits for a new owner or reads from one that does
// not answer: neither may hold the stop for its time limit.
TEST_F(DesktopLayers, ARuntimeStopEndsSelectionWaitsAndReads) {
  auto primary = vx::platform::clipboard::X11PrimarySelection::open({.display = server.display(), .read_time = 60s});
  ASSERT_TRUE(primary.ok()) << primary.error();
  // An owner that never answers a request.
  client->own_primary(client->window(10, 10));
  ASSERT_TRUE(wait_until([&] { return (*primary)->owner().has_value(); }));
  const uint64_t seen = (*primary)->changes();
  for (const char* what : {"a wait for a new owner", "a read"}) {
    vx::PoolRuntime pool{vx::PoolOptions{.workers = 1}};
    std::atomic<bool> started{false}, ended{false};
    pool.spawn_blocking([&, read = std::string_view(what) == "a read"] {
      started = true;
      if (read) {
        (void)(*primary)->read_text();
      } else {
        (void)(*primary)->wait_change(seen, 60s);
      }
      ended = true;
    });
    ASSERT_TRUE(wait_until([&] { return started.load(); }));
    EXPECT_TRUE(pool.stop(5s)) << what << " held the stop";
    EXPECT_TRUE(ended.load()) << what;
  }
}

TEST_F(DesktopLayers, ChordsAndReselectionReachTheFocusedWindowAndLeaveNoKeyDown) {
  auto input = vx::platform::input::X11Input::open(server.display());
  ASSERT_TRUE(input.ok()) << input.error();
  const xcb_window_t w = client->window(40, 40);
  client->focus(w);

  ASSERT_TRUE((*input)->send_ctrl_chord('v').ok());
  EXPECT_EQ(client->key_events(4), (std::vector<std::string>{"+Control_L", "+v[ctrl]", "-v[ctrl]", "-Control_L[ctrl]"}));
  ASSERT_TRUE((*input)->send_shift_left(2).ok());
  EXPECT_EQ(client->key_events(6), (std::vector<std::string>{"+Shift_L", "+Left[shift]", "-Left[shift]", "+Left[shift]",
                                                              "-Left[shift]", "-Shift_L[shift]"}));
  EXPECT_TRUE((*input)->keys_down().empty());

  // Why callers wait for modifiers to be let go: a held Alt turns the paste into Ctrl+Alt+V.
  tool("xdotool keydown Alt_L");
  EXPECT_TRUE((*input)->keys_down().any_of(vx::platform::input::kHeldModifiers));
  ASSERT_TRUE((*input)->send_ctrl_chord('c').ok());
  const auto events = client->key_events(5);
  ASSERT_EQ(events.size(), 5u);
  EXPECT_EQ(events[2], "+c[ctrlalt]");
  tool("xdotool keyup Alt_L");
  EXPECT_EQ(vx::platform::input::wait_keys_released(**input, vx::platform::input::kHeldModifiers, vx::system_clock(),
                                                    15ms, 700ms),
            0);
}

TEST_F(DesktopLayers, WithoutAWindowManagerTheFocusedWindowIsActiveAndFocusIsGiven) {
  auto fg = vx::platform::foreground::X11Foreground::open(server.display());
  ASSERT_TRUE(fg.ok()) << fg.error();
  EXPECT_FALSE((*fg)->window_manager());
  const xcb_window_t a = client->window(20, 20);
  const xcb_window_t b = client->window(400, 300);

  ASSERT_TRUE((*fg)->activate(a).ok());
  EXPECT_EQ((*fg)->active_window(), a);
  ASSERT_TRUE((*fg)->activate(b).ok());
  EXPECT_EQ((*fg)->active_window(), b);
  EXPECT_EQ(tool("xdotool getwindowfocus"), std::to_string(b));
  // Every window here is this process's.
  EXPECT_EQ((*fg)->window_pid(a), getpid());

  // Focus that follows the pointer: the top-level under it.
  client->focus(XCB_INPUT_FOCUS_POINTER_ROOT);
  tool(vx::fmt("xdotool mousemove --window {} 5 5", a));
  EXPECT_EQ((*fg)->active_window(), a);

  client->destroy(b);
  EXPECT_FALSE((*fg)->exists(b));
  EXPECT_TRUE((*fg)->exists(a));
  EXPECT_FALSE((*fg)->activate(b).ok());
  EXPECT_EQ((*fg)->window_pid(b), std::nullopt);
}

TEST_F(DesktopLayers, UnderAWindowManagerActivationGoesThroughIt) {
  vxtest::Process wm({"/bin/sh", "-c", "DISPLAY=" + server.display() + " exec openbox --sm-disable >/dev/null 2>&1"});
  auto fg = vx::platform::foreground::X11Foreground::open(server.display());
  ASSERT_TRUE(fg.ok()) << fg.error();
  ASSERT_TRUE(wait_until([&] { return (*fg)->window_manager(); })) << "openbox did not start";
  const xcb_window_t a = client->window(20, 20);
  const xcb_window_t b = client->window(400, 300);
  // Windows mapped while the manager was still starting stay unmanaged: map them again until framed.
  ASSERT_TRUE(wait_until([&] {
    for (xcb_window_t w : {a, b}) {
      if (!client->framed(w)) client->remap(w);
    }
    return client->framed(a) && client->framed(b);
  }));

  for (xcb_window_t target : {a, b, a}) {
    ASSERT_TRUE((*fg)->activate(target).ok());
    EXPECT_TRUE(wait_until([&] { return (*fg)->active_window() == target; })) << target;
    EXPECT_EQ(tool("xdotool getactivewindow"), std::to_string(target));
  }
  EXPECT_EQ((*fg)->window_pid(b), getpid());
}

TEST_F(DesktopLayers, PrimaryIsReadAsOthersSetItWithoutTakingIt) {
  auto primary = vx::platform::clipboard::X11PrimarySelection::open({.display = server.display()});
  ASSERT_TRUE(primary.ok()) << primary.error();
  EXPECT_EQ((*primary)->owner(), std::nullopt);
  EXPECT_EQ((*primary)->read_text(), std::nullopt);

  struct Case {
    const char* name;
    std::string text;
  };
  const Case cases[] = {
      {"a word", "we ship today"},
      {"lines and symbols", "Grüße\n\t✓ \"quoted\" {braces}"},
      {"a megabyte (INCR)", std::string(1 << 20, 'x') + "end"},
  };
  for (const Case& c : cases) {
    const auto file = std::filesystem::temp_directory_path() / vx::fmt("vexamora-primary-{}", getpid());
    std::ofstream(file, std::ios::binary) << c.text;
    const uint64_t seen = (*primary)->changes();
    // xclip keeps the selection until it has answered one request, then gives it up.
    // Its background half would hold the output pipe open: send its output elsewhere.
    tool(vx::fmt("xclip -selection primary -loops 1 -i {} >/dev/null 2>&1", file.string()));
    const uint64_t set = (*primary)->wait_change(seen, 5s);
    EXPECT_GT(set, seen) << c.name;
    ASSERT_TRUE((*primary)->owner().has_value()) << c.name;
    EXPECT_TRUE((*primary)->read_text() == c.text) << c.name;
    // Its owner leaving is a change too, and then there is nothing to read.
    EXPECT_GT((*primary)->wait_change(set, 5s), set) << c.name;
    EXPECT_EQ((*primary)->owner(), std::nullopt) << c.name;
    EXPECT_EQ((*primary)->read_text(), std::nullopt) << c.name;
    std::filesystem::remove(file);
  }
}

// The clipboard is served by GTK from this thread's main loop while other threads read it.
class ClipboardOnOwnDisplay : public DesktopLayers {
 protected:
  void SetUp() override {
    DesktopLayers::SetUp();
    setenv("DISPLAY", server.display().c_str(), 1);
    if (!gtk_init_check(nullptr, nullptr)) GTEST_SKIP() << "no display for GTK";
    // GTK keeps the display it first opened: only the first test of the process may use it.
    if (gdk_display_get_name(gdk_display_get_default()) != server.display()) GTEST_SKIP() << "GTK is on another display";
    main = std::make_unique<vx::ScheduledMainThread>([](vx::Job job) {
      g_idle_add_full(
          G_PRIORITY_DEFAULT,
          [](gpointer p) {
            (*static_cast<vx::Job*>(p))();
            return G_SOURCE_REMOVE;
          },
          new vx::Job(std::move(job)), [](gpointer p) { delete static_cast<vx::Job*>(p); });
    });
    clipboard = std::make_unique<vx::shell::gtk::GtkSystemClipboard>(*main);
    auto opened = vx::platform::clipboard::X11ClipboardReader::open({.display = server.display(), .read_time = 3s});
    ASSERT_TRUE(opened.ok()) << opened.error();
    reader = std::move(*opened);
  }

  // Runs `work` on another thread while this one serves the clipboard.
  template <class F>
  auto off_main(F work) {
    auto task = pool.spawn_blocking_task(std::move(work));
    for (int i = 0; i < 200000 && !task.ready(); ++i) g_main_context_iteration(nullptr, FALSE), g_usleep(50);
    return task.get();
  }
  std::string xclip(const std::string& args, int* status = nullptr) {
    return off_main([&] {
      std::string out;
      if (FILE* p = popen(("DISPLAY=" + server.display() + " xclip -selection clipboard " + args + " 2>/dev/null").c_str(), "r")) {
        char buf[65536];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
        const int s = pclose(p);
        if (status) *status = s;
      }
      return out;
    });
  }

  std::unique_ptr<vx::ScheduledMainThread> main;
  std::unique_ptr<vx::shell::gtk::GtkSystemClipboard> clipboard;
  std::unique_ptr<vx::platform::clipboard::X11ClipboardReader> reader;
  vx::PoolRuntime pool{vx::PoolOptions{.workers = 2}};
};

TEST_F(ClipboardOnOwnDisplay, HtmlWithTextThenSnapshotRestoreAndRelease) {
  using vx::platform::clipboard::Snapshot;
  using vx::platform::clipboard::SnapshotLimits;
  // HTML and its plain text in one write.
  const std::string html = "<p>We ship <b>today</b>.</p>";
  ASSERT_TRUE(off_main([&] { return clipboard->set_html(html, "We ship today."); }).ok());
  const std::string targets = xclip("-t TARGETS -o");
  EXPECT_NE(targets.find("text/html"), std::string::npos) << targets;
  EXPECT_NE(targets.find("UTF8_STRING"), std::string::npos) << targets;
  EXPECT_EQ(xclip("-t text/html -o"), html);
  EXPECT_EQ(xclip("-o"), "We ship today.");
  EXPECT_EQ(off_main([&] { return reader->read_text(); }), "We ship today.");

  // Another program's picture: kept, replaced by a marker, and put back byte for byte.
  std::string png = "\x89PNG\r\n\x1a\n";
  for (int i = 0; i < 300000; ++i) png.push_back(char(i * 7));
  const auto file = std::filesystem::temp_directory_path() / vx::fmt("vexamora-clip-{}", getpid());
  std::ofstream(file, std::ios::binary) << png;
  tool(vx::fmt("xclip -selection clipboard -t image/png -i {} >/dev/null 2>&1", file.string()));
  std::filesystem::remove(file);
  // xclip takes the clipboard from its background process, a moment after the command returns.
  ASSERT_TRUE(wait_until([&] { return xclip("-t TARGETS -o").find("image/png") != std::string::npos; }));
  const Snapshot saved = off_main([&] { return reader->snapshot({}); });
  ASSERT_EQ(saved.items.size(), 1u);
  EXPECT_EQ(saved.items[0].target, "image/png");
  EXPECT_EQ(std::string(saved.items[0].bytes.begin(), saved.items[0].bytes.end()), png);
  // Over the limit: left out, not cut.
  EXPECT_TRUE(off_main([&] { return reader->snapshot(SnapshotLimits{.per_item = 1000}); }).items.empty());

  ASSERT_TRUE(off_main([&] { return clipboard->set_text("\u200bmarker\u200b"); }).ok());
  EXPECT_EQ(off_main([&] { return reader->read_text(); }), "\u200bmarker\u200b");
  ASSERT_TRUE(off_main([&] { return clipboard->restore(saved); }).ok());
  EXPECT_EQ(xclip("-t image/png -o"), png);
  EXPECT_EQ(xclip("-t TARGETS -o").find("UTF8_STRING"), std::string::npos);
  EXPECT_EQ(off_main([&] { return reader->read_text(); }), std::nullopt);

  // Nothing was there: restoring that lets go of the marker.
  ASSERT_TRUE(off_main([&] { return clipboard->set_text("\u200bmarker\u200b"); }).ok());
  ASSERT_TRUE(off_main([&] { return clipboard->restore(Snapshot{}); }).ok());
  int status = 0;
  xclip("-o", &status);
  EXPECT_NE(status, 0);
  EXPECT_TRUE(off_main([&] { return reader->snapshot({}); }).items.empty());

  // A large text from this process is read in pieces.
  const std::string big(3 << 20, 'q');
  ASSERT_TRUE(off_main([&] { return clipboard->set_text(big); }).ok());
  EXPECT_TRUE(off_main([&] { return reader->read_text(); }) == big);
}

}  // namespace
