// The hotkey message loop and management thread, driven step by step on the fake hotkeys and a
// manual clock.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "hotkey/management.hpp"
#include "hotkey/message_loop.hpp"
#include "platform/global_hotkeys/fake_global_hotkeys.hpp"
#include "support/log.hpp"

namespace {

using namespace std::chrono_literals;
using vx::hotkey::HotkeyConfig;
namespace gh = vx::platform::global_hotkeys;

// A copy of a shared table, or a change to it, under its lock.
template <class T>
T copy_of(vx::PoisonMutex<T>& table) {
  // The guard lives until the function returns, so the copy is made under the lock and the caller
  // then reads it without one. Of the two dereferences, the first opens what lock() returned and
  // the second reaches the table. Whether lock() succeeded is not checked, so this is meant for a
  // table that is not poisoned.
  auto guard = table.lock();
  return **guard;
}
// Calls f on the table itself while the lock is held, so f must not lock the same table again.
template <class T, class F>
void change(vx::PoisonMutex<T>& table, F f) {
  auto guard = table.lock();
  f(**guard);
}

// The id is used twice, as the id and as the start of the display name ("q" gives "q name"), so it
// is copied while the other arguments are moved.
HotkeyConfig config(std::string id, std::string key, std::vector<std::string> modifiers, std::string action,
                    bool enabled = true) {
  return {id, id + " name", std::move(key), std::move(modifiers), std::move(action), enabled};
}

// Digits and letters have the code of their upper-case character, so "q" and "Q" both give 0x51.
// Function keys count up from F1 at 0x70, which puts F12 at 0x70 + 11 = 0x7B. The three spellings
// of escape show that letter case does not matter.
TEST(HotkeyKeys, KeyNamesMapToVirtualKeys) {
  const std::pair<const char*, uint32_t> rows[] = {
      {"0", 0x30},        {"9", 0x39},       {"A", 0x41},        {"q", 0x51},         {"Q", 0x51},
      {"z", 0x5A},        {"F1", 0x70},      {"f5", 0x74},       {"F9", 0x78},        {"F10", 0x79},
      {"F11", 0x7A},      {"F12", 0x7B},     {"Tab", 0x09},      {"End", 0x23},       {"Home", 0x24},
      {"Space", 0x20},    {"Enter", 0x0D},   {"Print", 0x2C},    {"Pause", 0x13},     {"escape", 0x1B},
      {"Escape", 0x1B},   {"ESCAPE", 0x1B},  {"Delete", 0x2E},   {"PageUp", 0x21},    {"Insert", 0x2D},
      {"NumLock", 0x90},  {"PageDown", 0x22}, {"CapsLock", 0x14}, {"Backspace", 0x08}, {"ScrollLock", 0x91},
      {"PrintScreen", 0x2C},
  };
  for (const auto& [key, code] : rows) {
    auto vk = vx::hotkey::key_to_virtual_key(key);
    // An error holds no code to compare, so the test stops here before the result is dereferenced.
    ASSERT_TRUE(vk.ok()) << key;
    EXPECT_EQ(*vk, code) << key;
  }
}

// Common short forms are not aliases: "Delete" is a key but "DEL" is not, and "Escape" is one but
// "Esc" is not. The message must repeat the caller's spelling, not an upper-cased form used for
// the lookup.
TEST(HotkeyKeys, KeysOutsideTheTableAreRefusedWithTheNameAsGiven) {
  // "ß" grows to "SS" when upper-cased and is no key; "F0" and "F01" are no function keys.
  for (const char* key : {"Esc", "Return", "Up", "F13", "F0", "F01", "Num0", "+", "", "ß", "é", "DEL", "PgUp"}) {
    auto vk = vx::hotkey::key_to_virtual_key(key);
    ASSERT_FALSE(vk.ok()) << key;
    EXPECT_EQ(vk.error(), std::string("Unsupported key: ") + key);
  }
}

// The flags are combined by OR on top of 0x4000: Alt is 1, Ctrl 2, Shift 4, and Cmd or Meta 8.
// Ctrl with Shift gives 0x4000 | 2 | 4 = 0x4006, and a repeated Ctrl stays 0x4002. Names that do
// not match exactly, such as "alt" or "Hyper", add nothing and raise no error.
TEST(HotkeyKeys, ModifierNamesAreExactAndNoRepeatIsAlwaysSet) {
  const std::pair<std::vector<std::string>, uint32_t> rows[] = {
      {{"Alt"}, 0x4001},          {{"Ctrl", "Shift"}, 0x4006}, {{}, 0x4000},
      {{"alt"}, 0x4000},          {{"CTRL"}, 0x4000},          {{"Cmd"}, 0x4008},
      {{"Meta"}, 0x4008},         {{"Ctrl", "Ctrl"}, 0x4002},  {{"Alt", "Ctrl", "Shift", "Meta", "Hyper"}, 0x400F},
  };
  for (const auto& [mods, flags] : rows) EXPECT_EQ(vx::hotkey::modifiers_to_flags(mods), flags) << mods.size();
}

TEST(HotkeyDebounce, DroppedPressesDoNotMoveTheLastAcceptedTime) {
  const vx::Clock::time_point t0{};
  // Plays the presses, given as offsets from t0, against one stored time and returns the offsets
  // that were accepted. accept_press moves `last` itself, so an accepted press affects the ones
  // after it.
  auto accepted_at = [&](std::vector<std::chrono::milliseconds> presses) {
    vx::Clock::time_point last = t0;
    std::vector<long> out;
    for (auto p : presses) {
      if (vx::hotkey::accept_press(last, t0 + p)) out.push_back(long(p.count()));
    }
    return out;
  };
  // The stored time starts at setup: a press within 300 ms of it is dropped.
  EXPECT_EQ(accepted_at({299ms, 300ms}), (std::vector<long>{300}));
  // After 300 is accepted, 599 is 299 ms later and dropped, while 600 is exactly 300 ms later and
  // accepted: the limit itself counts as long enough.
  EXPECT_EQ(accepted_at({300ms, 599ms, 600ms}), (std::vector<long>{300, 600}));
  // 0 and 200 are dropped, 400 is accepted, 600 is 200 ms after that and dropped, 800 is accepted
  // and 1000 dropped. If dropped presses moved the stored time, no press in this 200 ms series
  // would get through.
  EXPECT_EQ(accepted_at({0ms, 200ms, 400ms, 600ms, 800ms, 1000ms}), (std::vector<long>{400, 800}));
  // A stored time later than the press counts as too recent.
  vx::Clock::time_point later = t0 + 1s;
  EXPECT_FALSE(vx::hotkey::accept_press(later, t0 + 500ms));
  EXPECT_EQ(later, t0 + 1s);
}

// A message loop and a management thread wired as setup wires them, each driven by the test.
struct Threads {
  std::shared_ptr<vx::log::CapturingSink> logs = std::make_shared<vx::log::CapturingSink>();
  std::shared_ptr<gh::FakeGlobalHotkeys> keys = std::make_shared<gh::FakeGlobalHotkeys>();
  // Declared before `last`, which takes its starting value from this clock, because members are
  // initialized in declaration order.
  vx::ManualClock clock;
  // Maps a registration id to the id of its config, for example 2 to "k". Both the loop and the
  // management thread hold this same table.
  std::shared_ptr<vx::hotkey::IdTable> ids = std::make_shared<vx::hotkey::IdTable>();
  // Configs by their own id, also shared by both sides. The loop looks here when a hotkey fires,
  // so a change to an action or to the enabled flag takes effect without a new registration.
  std::shared_ptr<vx::hotkey::ConfigTable> configs = std::make_shared<vx::hotkey::ConfigTable>();
  // The time the debounce measures from. It starts at the clock's time during setup, not at zero
  // presses, so an early first press can be dropped.
  std::shared_ptr<vx::hotkey::LastTrigger> last = std::make_shared<vx::hotkey::LastTrigger>(clock.now());
  // These members are optional because they are filled in the constructor's body, and because a
  // test can reset one to play the end of that side of a channel.
  std::optional<vx::Receiver<vx::hotkey::Ready>> ready;
  std::optional<vx::Receiver<std::string>> actions;
  std::optional<vx::hotkey::MessageLoop> loop;
  std::optional<vx::hotkey::Management> management;

  // Requests run from management to the loop, while the ready signal and the actions run from the
  // loop to the test, which stands in for their receivers. Moving each end into its owner matters:
  // destroying that owner is what closes the channel.
  Threads() {
    // The installed logger outlives a single fixture, so it is reset before this one's sink goes
    // in and again in the destructor. Otherwise lines could reach a sink from another test.
    vx::log::reset_logger_for_tests();
    vx::log::install_logger(logs);
    auto [ready_tx, ready_rx] = vx::channel<vx::hotkey::Ready>();
    auto [action_tx, action_rx] = vx::channel<std::string>();
    auto [request_tx, request_rx] = vx::channel<vx::hotkey::LoopRequest>();
    // The sending end is dropped when the constructor returns. Tests pass commands straight to
    // handle(), so nothing travels through this channel.
    auto [command_tx, command_rx] = vx::channel<vx::hotkey::HotkeyCommand>();
    ready.emplace(std::move(ready_rx));
    actions.emplace(std::move(action_rx));
    loop.emplace(keys, clock,
                 vx::hotkey::MessageLoopArgs{std::move(ready_tx), std::move(action_tx), std::move(request_rx), ids,
                                             last, configs});
    management.emplace(vx::hotkey::ManagementArgs{std::move(command_rx), std::move(request_tx), ids, configs});
  }
  ~Threads() { vx::log::reset_logger_for_tests(); }

  // Runs a command through both sides: handle() updates the tables and queues requests, then one
  // pass lets the loop carry them out. The order matters, since a pass can act only on requests
  // already waiting. It needs a live loop; a test that has reset it must call handle() directly.
  void send(vx::hotkey::HotkeyCommand c) {
    management->handle(c);
    loop->pass();
  }
  // A press after the debounce has long passed, handled by one pass.
  void press(gh::Combination c, std::chrono::milliseconds after = 1s) {
    // The clock moves before the press, so the press is judged at the new time. The default of 1 s
    // is well above the 300 ms limit; debounce tests give a shorter step.
    clock.advance(after);
    keys->press(c);
    loop->pass();
  }
  // Takes the actions waiting now without blocking for more. They are removed as they are read, so
  // a second call returns what was sent since the first. It must not be called once `actions` has
  // been reset.
  std::vector<std::string> sent_actions() {
    std::vector<std::string> out;
    while (auto a = actions->try_recv()) out.push_back(*a);
    return out;
  }
  std::vector<std::string> lines() { return logs->messages(); }
  bool logged(vx::log::Level level, std::string_view text) {
    return logs->contains(level, vx::hotkey::kLogTarget, text);
  }
};

// 0x4001 is Alt with the no-repeat flag, the value a config with modifier "Alt" is turned into, so
// these match the registrations made from such configs.
constexpr gh::Combination kAltQ{0x4001, 0x51};
constexpr gh::Combination kAltA{0x4001, 0x41};

// The management lines come first because they are written while the fixture is built. The loop
// logs nothing until start().
TEST(HotkeyLoop, StartsWithItsWindowAndReportsReady) {
  Threads t;
  ASSERT_TRUE(t.loop->start());
  // try_recv does not wait, so the ready signal must already have been sent when start() returns.
  EXPECT_TRUE(t.ready->try_recv().ok());
  EXPECT_EQ(t.lines(), (std::vector<std::string>{
                           "🎧 Starting hotkey management thread...",
                           "✅ Hotkey management thread ready, waiting for commands...",
                           "🎧 Starting Windows hotkey message loop thread...",
                           "✅ Message-only window created: HWND(0x1a2b3c)",
                           "🔄 Starting Windows message loop...",
                       }));
}

TEST(HotkeyLoop, WithoutAWindowTheLoopEndsAndEveryLaterRegistrationFails) {
  Threads t;
  t.keys->fail_window("no display");
  // Drops the lines management wrote during construction, so the exact list below covers the
  // failed start alone.
  t.logs->clear();
  ASSERT_FALSE(t.loop->start());
  // Destroying the loop drops both of its channel ends in use here: the ready sender and the
  // request receiver. The second is why the sends below find a closed channel.
  t.loop.reset();
  // The loop's end releases the ready sender, which ends setup's wait.
  EXPECT_EQ(t.ready->try_recv().error(), vx::RecvError::Disconnected);
  EXPECT_EQ(t.lines(), (std::vector<std::string>{"🎧 Starting Windows hotkey message loop thread...",
                                                 "❌ Failed to create message-only window: no display"}));
  // Ids are still used up, one per attempted send.
  t.logs->clear();
  // handle() is called directly because send() would go on to use the loop, which is gone.
  t.management->handle(vx::hotkey::Register{config("a", "Q", {"Alt"}, "x")});
  t.management->handle(vx::hotkey::Update{config("b", "A", {"Alt"}, "y")});
  t.management->handle(vx::hotkey::Register{config("c", "S", {"Alt"}, "z")});
  EXPECT_TRUE(t.logged(vx::log::Level::Error, "❌ Failed to send registration request: sending on a closed channel"));
  EXPECT_TRUE(
      t.logged(vx::log::Level::Error, "❌ Failed to send update registration request: sending on a closed channel"));
  EXPECT_TRUE(copy_of(*t.ids).empty());
  // Three attempts used ids 1, 2 and 3 although none was sent, so the next is 4.
  EXPECT_EQ(t.management->next_id(), 4);
}

// Follows four registrations from command to platform, then one press back to its action. Ids are
// given out in the order of the commands, starting at 1.
TEST(HotkeyLoop, TheDefaultsGetIdsOneToFourAndFireTheirActions) {
  Threads t;
  ASSERT_TRUE(t.loop->start());
  t.send(vx::hotkey::Register{config("screenshot-area", "Q", {"Alt"}, "take_screenshot_area")});
  t.send(vx::hotkey::Register{config("screenshot-full", "A", {"Alt"}, "take_screenshot_full")});
  t.send(vx::hotkey::Register{config("emergency-close-overlay", "Escape", {"Ctrl", "Shift"}, "close_all_overlays")});
  t.send(vx::hotkey::Register{config("text-assistant", "S", {"Alt"}, "trigger_text_assistant")});
  EXPECT_EQ(t.keys->registered(), (std::map<int32_t, gh::Combination>{
                                      {1, {0x4001, 0x51}}, {2, {0x4001, 0x41}}, {3, {0x4006, 0x1B}}, {4, {0x4001, 0x53}}}));
  EXPECT_TRUE(t.logged(vx::log::Level::Info, "📝 Mapping: 3 -> emergency-close-overlay"));
  EXPECT_TRUE(t.logged(vx::log::Level::Info, "✅ Registration request sent for: text-assistant (ID: 4)"));
  EXPECT_TRUE(t.logged(vx::log::Level::Info, "🔧 Registering hotkey in message loop thread: screenshot-full -> ID: 2"));
  EXPECT_TRUE(t.logged(vx::log::Level::Info, "✅ Successfully registered: screenshot-full (ID: 2)"));

  t.logs->clear();
  // Ctrl + Shift + Escape is registered under id 3. The id leads to the config id, the config to
  // its action, and each of those steps leaves one line in the log.
  t.press({0x4006, 0x1B});
  EXPECT_EQ(t.sent_actions(), (std::vector<std::string>{"close_all_overlays"}));
  EXPECT_EQ(t.lines(), (std::vector<std::string>{"📨 WM_HOTKEY received: ID=3", "✅ Found config: emergency-close-overlay",
                                                 "🚀 Triggering action: close_all_overlays",
                                                 "✅ Action sent successfully"}));
}

TEST(HotkeyLoop, OneDebounceForAllHotkeysFromSetupsTime) {
  Threads t;
  ASSERT_TRUE(t.loop->start());
  t.send(vx::hotkey::Register{config("q", "Q", {"Alt"}, "area")});
  t.send(vx::hotkey::Register{config("a", "A", {"Alt"}, "full")});
  // The test's times, counted from setup: this press comes at 299 ms and is dropped, the next at
  // 300 is accepted, and Alt+A at 400 is dropped as 100 ms after the last accepted one.
  t.press(kAltQ, 299ms);  // within 300 ms of setup
  EXPECT_TRUE(t.sent_actions().empty());
  t.press(kAltQ, 1ms);
  t.press(kAltA, 100ms);  // another hotkey, same debounce
  EXPECT_EQ(t.sent_actions(), (std::vector<std::string>{"area"}));
  // A press without a mapping still counts as accepted.
  t.clock.advance(1s);
  // Delivers a bare id at 1400 ms. It passes the debounce before the mapping is looked up, so
  // Alt+A at 1500 is dropped and Alt+A at 1700, exactly 300 ms later, is accepted.
  t.keys->press_id(77);
  t.loop->pass();
  EXPECT_TRUE(t.logged(vx::log::Level::Info, "❌ No mapping found for hotkey ID: 77"));
  t.press(kAltA, 100ms);
  EXPECT_TRUE(t.sent_actions().empty());
  t.press(kAltA, 200ms);
  EXPECT_EQ(t.sent_actions(), (std::vector<std::string>{"full"}));
}

TEST(HotkeyLoop, RefusedRegistrationsAreLoggedAndLeaveNothingToUnregister) {
  Threads t;
  ASSERT_TRUE(t.loop->start());
  // Makes the platform refuse Alt+A. The two registrations below thus fail at different points:
  // "Esc" when its name is converted, before the platform is asked, and "full" at the platform
  // itself.
  t.keys->hold_elsewhere(kAltA);
  t.send(vx::hotkey::Register{config("esc", "Esc", {"Ctrl"}, "x")});
  t.send(vx::hotkey::Register{config("full", "A", {"Alt"}, "y")});
  EXPECT_TRUE(t.logged(vx::log::Level::Error, "❌ Failed to convert key Esc: Unsupported key: Esc"));
  EXPECT_TRUE(t.logged(vx::log::Level::Error, "❌ Registration failed for full: WIN32_ERROR(1409)"));
  EXPECT_TRUE(t.keys->registered().empty());
  // The management thread believes both registered; giving them up calls nothing on the platform.
  t.send(vx::hotkey::Unregister{"full"});
  // The loop keeps track of what it really registered and skips an id that is not there. The
  // "request sent" line reports the queued request, not its outcome.
  EXPECT_EQ(t.keys->unregister_calls(), 0);
  EXPECT_FALSE(t.logged(vx::log::Level::Info, "✅ Unregistered: full"));
  EXPECT_TRUE(t.logged(vx::log::Level::Info, "✅ Unregistration request sent for: full"));
}

TEST(HotkeyLoop, MissingAndDisabledConfigsFireNothing) {
  Threads t;
  ASSERT_TRUE(t.loop->start());
  t.send(vx::hotkey::Register{config("q", "Q", {"Alt"}, "area")});
  // An update for an id that was never registered works as a first registration.
  t.send(vx::hotkey::Update{config("a", "A", {"Alt"}, "full")});
  // Tables changed behind the loop's back: a config gone, a config turned off.
  change(*t.configs, [](auto& m) {
    // The id table still maps to "q", so the press gets past the mapping and fails at the config
    // lookup.
    m.erase("q");
    m.at("a").enabled = false;
  });
  t.press(kAltQ);
  t.press(kAltA);
  EXPECT_TRUE(t.sent_actions().empty());
  EXPECT_TRUE(t.logged(vx::log::Level::Info, "❌ Config not found for ID: q"));
  EXPECT_TRUE(t.logged(vx::log::Level::Info, "⚠️ Hotkey a is disabled"));
  // Without the action thread the send fails and the loop goes on.
  change(*t.configs, [](auto& m) { m.at("a").enabled = true; });
  // Dropping the receiver closes the action channel. The config is enabled again first, as a
  // disabled one would stop before the send.
  t.actions.reset();
  t.press(kAltA);
  EXPECT_TRUE(t.logged(vx::log::Level::Error, "❌ Failed to send action: sending on a closed channel"));
}

TEST(HotkeyLoop, QuitEndsTheLoopWithItsClosingLines) {
  Threads t;
  ASSERT_TRUE(t.loop->start());
  t.keys->quit();
  // A false return tells the caller to stop making passes. The last closing line comes from end(),
  // which has to be called after that.
  EXPECT_FALSE(t.loop->pass());
  t.loop->end();
  auto lines = t.lines();
  // Guards the index below: with fewer than two lines, size() - 2 would wrap around.
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[lines.size() - 2], "🛑 WM_QUIT received, exiting message loop");
  EXPECT_EQ(lines.back(), "❌ Message loop exited! Hotkeys will no longer work!");
}

TEST(HotkeyManagement, DisabledConfigsAreStoredButUseNoId) {
  Threads t;
  ASSERT_TRUE(t.loop->start());
  t.send(vx::hotkey::Register{config("off", "Q", {"Alt"}, "x", false)});
  // Getting id 1 here proves that the disabled config before it took none.
  t.send(vx::hotkey::Register{config("on", "A", {"Alt"}, "y")});
  EXPECT_TRUE(t.logged(vx::log::Level::Info, "⏸️ Skipping disabled hotkey: off"));
  EXPECT_TRUE(t.logged(vx::log::Level::Info, "✅ Registration request sent for: on (ID: 1)"));
  EXPECT_EQ(copy_of(*t.configs).count("off"), 1u);
  // Disabling by update gives the registration up.
  t.send(vx::hotkey::Update{config("on", "A", {"Alt"}, "y", false)});
  EXPECT_TRUE(t.logged(vx::log::Level::Info, "⏸️ Hotkey on is disabled, unregistered"));
  EXPECT_TRUE(t.keys->registered().empty());
  EXPECT_TRUE(copy_of(*t.ids).empty());
}

TEST(HotkeyManagement, AnUpdateKeepingItsCombinationStillFires) {
  Threads t;
  ASSERT_TRUE(t.loop->start());
  t.management->handle(vx::hotkey::Register{config("q", "Q", {"Alt"}, "old")});
  t.loop->pass();
  // The unregistration and the registration of the update wait together for one pass.
  t.management->handle(vx::hotkey::Update{config("q", "Q", {"Alt"}, "new")});
  t.loop->pass();
  EXPECT_EQ(t.keys->registered(), (std::map<int32_t, gh::Combination>{{2, kAltQ}}));
  t.press(kAltQ);
  EXPECT_EQ(t.sent_actions(), (std::vector<std::string>{"new"}));
}

// Registering a known id again replaces its config and its registration. Without giving up id 1,
// Alt+Q would stay registered with no later command able to reach it by the id "k".
TEST(HotkeyManagement, ASecondRegisterOfAnIdGivesTheFirstUp) {
  Threads t;
  ASSERT_TRUE(t.loop->start());
  t.send(vx::hotkey::Register{config("k", "Q", {"Alt"}, "first")});
  t.send(vx::hotkey::Register{config("k", "A", {"Alt"}, "second")});
  EXPECT_EQ(t.keys->registered(), (std::map<int32_t, gh::Combination>{{2, kAltA}}));
  EXPECT_EQ(copy_of(*t.ids), (std::unordered_map<int32_t, std::string>{{2, "k"}}));
  // Alt+Q is no longer registered, so this press yields no action.
  t.press(kAltQ);
  t.press(kAltA);
  EXPECT_EQ(t.sent_actions(), (std::vector<std::string>{"second"}));
  // The one registration left is the one an unregister removes.
  t.send(vx::hotkey::Unregister{"k"});
  EXPECT_TRUE(t.keys->registered().empty());
}

TEST(HotkeyManagement, APoisonedTableSkipsOnlyItsOwnChange) {
  Threads t;
  ASSERT_TRUE(t.loop->start());
  // The exception destroys the guard while unwinding, which poisons the table. The guard is
  // declared inside the try block so that the lock is released before the test goes on.
  try {
    auto held = t.ids->lock();
    throw std::runtime_error("fails inside");
  } catch (const std::runtime_error&) {
  }
  ASSERT_TRUE(t.ids->is_poisoned());
  t.send(vx::hotkey::Register{config("q", "Q", {"Alt"}, "area")});
  // Registered and sent, but neither thread could write the id table: no mapping line either.
  EXPECT_EQ(t.keys->registered().size(), 1u);
  // The config table has its own lock and is not poisoned, so its change went through. Only this
  // table is copied here, as copy_of does not handle a poisoned one.
  EXPECT_EQ(copy_of(*t.configs).count("q"), 1u);
  EXPECT_TRUE(t.logged(vx::log::Level::Info, "✅ Registration request sent for: q (ID: 1)"));
  EXPECT_TRUE(t.logged(vx::log::Level::Info, "✅ Successfully registered: q (ID: 1)"));
  // Looks through the whole log, whatever the level, because the point is that no mapping line
  // exists at all.
  for (const auto& line : t.lines()) EXPECT_EQ(line.find("📝 Mapping"), std::string::npos) << line;
}

}  // namespace
