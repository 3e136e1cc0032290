// The hotkey threads on the X11 hotkeys, against an X server of the test's own: key presses come
// from xdotool, so they travel the same way as a person's.
#include <gtest/gtest.h>
#include <xcb/xcb.h>
#include <xcb/xcb_keysyms.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "hotkey/management.hpp"
#include "hotkey/message_loop.hpp"
#include "platform/global_hotkeys/x11_global_hotkeys.hpp"
#include "support/log.hpp"
#include "support/xvfb_server.hpp"

namespace {

using namespace std::chrono_literals;
using vx::hotkey::HotkeyConfig;
namespace gh = vx::platform::global_hotkeys;

constexpr uint32_t kKeysymQ = 0x71;

// Polls every 5 ms for up to 2000 rounds, about ten seconds, then asks once more for the
// assertion, so `done` must bear repeated calls. A failed ASSERT leaves only this helper; the
// calling test goes on.
void eventually(const std::function<bool()>& done, const std::string& what) {
  for (int i = 0; i < 2000 && !done(); ++i) std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(done()) << what;
}

// The message loop and the management thread on their threads, as setup starts them.
class GlobalHotkeysTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(xvfb.display().empty());
    // The capturing sink goes in before either thread starts, because the fixture learns the
    // window's handle and each registration's outcome from the logged lines.
    vx::log::reset_logger_for_tests();
    vx::log::install_logger(logs);
    auto [ready_tx, ready_rx] = vx::channel<vx::hotkey::Ready>();
    auto [action_tx, action_rx] = vx::channel<std::string>();
    auto [request_tx, request_rx] = vx::channel<vx::hotkey::LoopRequest>();
    auto [command_tx, command_rx] = vx::channel<vx::hotkey::HotkeyCommand>();
    actions.emplace(std::move(action_rx));
    commands = std::move(command_tx);
    // Both threads share these two tables; the trigger time goes to the loop alone.
    auto ids = std::make_shared<vx::hotkey::IdTable>();
    auto configs = std::make_shared<vx::hotkey::ConfigTable>();
    auto last = std::make_shared<vx::hotkey::LastTrigger>(clock.now());
    // The lambda is not mutable, so it could not move from members it held directly. Behind the
    // shared_ptr the channel ends can still be moved out.
    loop_thread = std::thread(
        [this, args = std::make_shared<vx::hotkey::MessageLoopArgs>(vx::hotkey::MessageLoopArgs{
                   std::move(ready_tx), std::move(action_tx), std::move(request_rx), ids, last, configs})] {
          vx::hotkey::run_hotkey_message_loop(std::make_shared<gh::X11GlobalHotkeys>(xvfb.display()), clock,
                                              std::move(*args));
        });
    // Blocks until the loop reports ready, so the management thread starts only once there is a
    // loop to take its requests.
    ASSERT_TRUE(ready_rx.recv().has_value()) << "no hotkey window";
    management_thread = std::thread(
        [args = std::make_shared<vx::hotkey::ManagementArgs>(
             vx::hotkey::ManagementArgs{std::move(command_rx), std::move(request_tx), ids, configs})] {
          vx::hotkey::run_hotkey_manager_thread(std::move(*args));
        });
  }

  // Runs even when SetUp stopped at a failed assertion, hence the joinable checks. Both threads
  // are joined before the fixture's members go, since the loop thread reaches the clock and the
  // display through `this`.
  void TearDown() override {
    if (loop_thread.joinable()) {
      if (auto w = window()) EXPECT_TRUE(gh::post_quit(*w, xvfb.display()).ok());
      loop_thread.join();
      EXPECT_TRUE(logged("❌ Message loop exited! Hotkeys will no longer work!"));
    }
    // Assigning an empty sender drops the test's end of the command channel; the join below counts
    // on the manager thread ending once no command can come.
    commands = vx::Sender<vx::hotkey::HotkeyCommand>();
    if (management_thread.joinable()) management_thread.join();
    vx::log::reset_logger_for_tests();
  }

  // The handle is known only from the log. A line ending in HWND(0x200001) gives 2097153, as
  // stoull accepts the 0x prefix in base 16; without such a line there is no window.
  std::optional<uint64_t> window() {
    static const std::regex created("✅ Message-only window created: HWND\\((0x[0-9a-f]+)\\)");
    for (const auto& line : logs->messages()) {
      std::smatch m;
      if (std::regex_match(line, m, created)) return std::stoull(m[1].str(), nullptr, 16);
    }
    return std::nullopt;
  }

  // Compares whole lines over everything captured since SetUp, so a line from an earlier step also
  // counts. A verdict to wait for must therefore differ from those before it.
  bool logged(const std::string& line) {
    for (const auto& l : logs->messages()) {
      if (l == line) return true;
    }
    return false;
  }

  // Registers and waits for the loop's verdict on it.
  void add(vx::hotkey::HotkeyCommand command, const std::string& verdict) {
    ASSERT_TRUE(commands.send(std::move(command)).ok());
    eventually([&] { return logged(verdict); }, verdict);
  }
  // `n` is the number the loop is expected to give. Numbers rise with each attempt and are not
  // reused: an update or a refused registration uses one up too. The id doubles as the action,
  // which is what next_action() then returns.
  void register_ok(const std::string& id, std::string key, int32_t n, std::vector<std::string> mods = {"Alt"}) {
    add(vx::hotkey::Register{HotkeyConfig{id, id, std::move(key), std::move(mods), id, true}},
        "✅ Successfully registered: " + id + " (ID: " + std::to_string(n) + ")");
  }

  // xdotool on the test's display; the debounce has long passed before each call.
  void xdotool(const std::string& args) {
    clock.advance(1s);
    const std::string command = "DISPLAY=" + xvfb.display() + " xdotool " + args;
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
  }

  std::string next_action() {
    auto a = actions->recv_timeout(10s);
    return a ? *a : "<none>";
  }

  vxtest::Xvfb xvfb{{"-screen", "0", "640x480x24"}, false};
  std::shared_ptr<vx::log::CapturingSink> logs = std::make_shared<vx::log::CapturingSink>();
  vx::ManualClock clock;
  std::optional<vx::Receiver<std::string>> actions;
  vx::Sender<vx::hotkey::HotkeyCommand> commands;
  std::thread loop_thread;
  std::thread management_thread;
};

// A connection of the test's own, as another program on the desktop.
struct OtherClient {
  xcb_connection_t* conn;
  xcb_window_t root;
  xcb_key_symbols_t* syms;
  explicit OtherClient(const std::string& display) : conn(xcb_connect(display.c_str(), nullptr)) {
    root = xcb_setup_roots_iterator(xcb_get_setup(conn)).data->root;
    syms = xcb_key_symbols_alloc(conn);
  }
  // The symbol table was made on this connection, so it is freed first.
  ~OtherClient() {
    xcb_key_symbols_free(syms);
    xcb_disconnect(conn);
  }
  // Gives the first keycode that carries the keysym, or 0 if none does; 0 is not a valid keycode,
  // so callers can test for it.
  xcb_keycode_t keycode(uint32_t keysym) {
    xcb_keycode_t* codes = xcb_key_symbols_get_keycode(syms, keysym);
    const xcb_keycode_t k = codes ? codes[0] : 0;
    free(codes);
    return k;
  }
  // The mask covers locked modifiers as well as held ones, and is 0 if the query fails.
  uint16_t modifier_state() {
    auto* r = xcb_query_pointer_reply(conn, xcb_query_pointer(conn, root), nullptr);
    const uint16_t mask = r ? r->mask : 0;
    free(r);
    return mask;
  }
};

TEST_F(GlobalHotkeysTest, ExactCombinationsFireAndHeldKeysFireOnce) {
  register_ok("area", "Q", 1);
  register_ok("sentinel", "W", 2);
  xdotool("key alt+q");
  EXPECT_EQ(next_action(), "area");
  // Shift too: no hotkey of ours.
  xdotool("key alt+shift+q");
  // The proof that nothing fired: had Alt+Shift+Q counted, "area" would be queued ahead of
  // "sentinel".
  xdotool("key alt+w");
  EXPECT_EQ(next_action(), "sentinel");
  // A second press of a key that is still down is a repeat.
  xdotool("keydown alt+q");
  EXPECT_EQ(next_action(), "area");
  // Alt is still down from the keydown before. The clock has moved on a second, so the debounce
  // cannot be what swallows this press.
  xdotool("keydown q");
  xdotool("keyup q keyup alt");
  xdotool("key alt+w");
  EXPECT_EQ(next_action(), "sentinel");
}

TEST_F(GlobalHotkeysTest, NumLockAndCapsLockDoNotStopAHotkey) {
  register_ok("area", "Q", 1);
  OtherClient other(xvfb.display());
  xdotool("key Num_Lock");
  xdotool("key Caps_Lock");
  // Without these two checks the test would pass even if the locks had never engaged.
  ASSERT_NE(other.modifier_state() & XCB_MOD_MASK_LOCK, 0) << "Caps Lock did not lock";
  // Num Lock's modifier bit depends on the keyboard mapping, so any bit besides Lock and Shift
  // will do. With Num Lock on Mod2 the mask is 0x12, and 0x10 remains.
  ASSERT_NE(other.modifier_state() & ~(XCB_MOD_MASK_LOCK | XCB_MOD_MASK_SHIFT), 0) << "Num Lock did not lock";
  xdotool("key alt+q");
  EXPECT_EQ(next_action(), "area");
}

TEST_F(GlobalHotkeysTest, ACombinationHeldElsewhereIsRefusedWholly) {
  OtherClient other(xvfb.display());
  const xcb_keycode_t a = other.keycode(0x61);
  ASSERT_NE(a, 0);
  // Only plain Alt+A is taken, without the lock variants. Waiting for the check puts the grab in
  // force before the registration is sent.
  auto* error = xcb_request_check(
      other.conn, xcb_grab_key_checked(other.conn, 0, other.root, XCB_MOD_MASK_1, a, XCB_GRAB_MODE_ASYNC,
                                       XCB_GRAB_MODE_ASYNC));
  ASSERT_EQ(error, nullptr);
  add(vx::hotkey::Register{HotkeyConfig{"screenshot-full", "Full", "A", {"Alt"}, "full", true}},
      "❌ Registration failed for screenshot-full: WIN32_ERROR(1409)");
  // The variants that were free were given back: the other client can take them all.
  auto* again = xcb_request_check(other.conn, xcb_grab_key_checked(other.conn, 0, other.root,
                                                                   XCB_MOD_MASK_1 | XCB_MOD_MASK_LOCK, a,
                                                                   XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC));
  EXPECT_EQ(again, nullptr);
  free(again);
  // A combination of ours under another id is refused as well.
  register_ok("first", "Q", 2);
  // The lower-case q names the same key as the Q already registered.
  add(vx::hotkey::Register{HotkeyConfig{"second", "Second", "q", {"Alt"}, "second", true}},
      "❌ Registration failed for second: WIN32_ERROR(1409)");
}

TEST_F(GlobalHotkeysTest, AnUpdateKeepingItsCombinationStillFires) {
  register_ok("area", "Q", 1);
  // The old combination has to be released before the new registration, or the program would be
  // refused by its own grab. The new number, 2, sets this verdict apart from the first.
  add(vx::hotkey::Update{HotkeyConfig{"area", "area", "Q", {"Alt"}, "updated", true}},
      "✅ Successfully registered: area (ID: 2)");
  EXPECT_TRUE(logged("✅ Unregistered: area"));
  xdotool("key alt+q");
  // The same keys now yield the new configuration's action, so the stored configuration was
  // replaced too.
  EXPECT_EQ(next_action(), "updated");
}

TEST_F(GlobalHotkeysTest, AKeyboardMappingChangeIsGrabbedAgain) {
  register_ok("area", "Q", 1);
  register_ok("sentinel", "W", 2);
  OtherClient other(xvfb.display());
  // Looked up before the mapping changes, while q is still on its own key.
  const xcb_keycode_t old_q = other.keycode(kKeysymQ);
  ASSERT_NE(old_q, 0);
  // Move q to a keycode that carries nothing, and take it off its own.
  const xcb_setup_t* setup = xcb_get_setup(other.conn);
  auto* map = xcb_get_keyboard_mapping_reply(
      other.conn, xcb_get_keyboard_mapping(other.conn, setup->min_keycode, setup->max_keycode - setup->min_keycode + 1),
      nullptr);
  ASSERT_NE(map, nullptr);
  const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(map);
  const int per = map->keysyms_per_keycode;
  xcb_keycode_t spare = 0;
  // The keysyms lie in one flat array, `per` to a keycode. With a minimum of 8 and 7 per keycode,
  // keycode 10 has entries 14 to 20. The search runs from the top and stops at the first row of
  // zeros.
  for (int k = setup->max_keycode; k >= setup->min_keycode && !spare; --k) {
    bool empty = true;
    for (int i = 0; i < per; ++i) empty = empty && syms[(k - setup->min_keycode) * per + i] == 0;
    if (empty) spare = xcb_keycode_t(k);
  }
  ASSERT_NE(spare, 0);
  std::vector<xcb_keysym_t> row(per, 0);
  row[0] = kKeysymQ;
  row[1] = 0x51;
  xcb_change_keyboard_mapping(other.conn, 1, spare, uint8_t(per), row.data());
  // Clearing the old key matters: if q stayed there as well, the press below could use it and pass
  // on the old grab.
  std::vector<xcb_keysym_t> none(per, 0);
  xcb_change_keyboard_mapping(other.conn, 1, old_q, uint8_t(per), none.data());
  // The changes are sent without waiting for an answer. Asking for any reply flushes them and
  // returns only after the server has handled them, so xdotool starts with the new mapping.
  free(xcb_get_input_focus_reply(other.conn, xcb_get_input_focus(other.conn), nullptr));
  free(map);
  // The sentinel's press comes after the mapping's notice, so the loop has grabbed anew by then.
  xdotool("key alt+w");
  EXPECT_EQ(next_action(), "sentinel");
  xdotool("key alt+q");
  // q now exists only on the spare keycode, so this action can only come from a grab made after
  // the change.
  EXPECT_EQ(next_action(), "area");
}

}  // namespace
