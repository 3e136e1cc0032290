// The desktop layers' own rules, on their fakes: the key-release wait, the clipboard snapshot's
// size limits and restore, and the PRIMARY selection's change hints.
#include <gtest/gtest.h>

#include <thread>

#include "platform/clipboard/fake_clipboard.hpp"
#include "platform/clipboard/fake_primary.hpp"
#include "platform/input/fake_input.hpp"

namespace {

using namespace std::chrono_literals;
using vx::platform::clipboard::ClipItem;
using vx::platform::clipboard::FakeClipboard;
using vx::platform::clipboard::FakePrimarySelection;
using vx::platform::clipboard::Snapshot;
using vx::platform::clipboard::SnapshotLimits;
using vx::platform::input::FakeInput;
using vx::platform::input::Key;
using vx::platform::input::KeySet;

// A clock whose sleeps pass at once, counted: the wait's pauses are read off it.
class SteppingClock final : public vx::Clock {
 public:
  time_point now() const override { return now_; }
  std::chrono::system_clock::time_point wall() const override { return {}; }
  // Reports a timeout at once without releasing the lock or looking at the condition variable, so
  // it suits code that waits for time alone.
  std::cv_status wait_until(std::unique_lock<std::mutex>&, std::condition_variable&, time_point deadline) override {
    // The larger of the two keeps time from running backwards when the deadline has already
    // passed.
    now_ = std::max(now_, deadline);
    return std::cv_status::timeout;
  }
  void sleep_until(time_point deadline) override { now_ = std::max(now_, deadline); }

 private:
  time_point now_{};
};

// Letters A and S are in the set but V and C are not; the case with a key outside the set relies
// on that.
const KeySet kReleaseKeys{Key::a, Key::s, Key::left_control, Key::right_control, Key::left_shift, Key::right_shift,
                          Key::left_alt, Key::right_alt, Key::left_super, Key::right_super};

TEST(KeyReleaseWait, PausesUntilTheKeysAreUpOrTheLimitIsReached) {
  struct Case {
    const char* name;
    // Each look at the keyboard takes one reading from this queue, and once it is empty held_after
    // is what the fake reports.
    std::vector<KeySet> readings;  // then nothing held
    KeySet held_after;
    // When the keys come up, there is one more read than pauses, since the last look finds them
    // free. When the limit ends the wait the two are equal, because no look follows the last
    // pause.
    int pauses;
    int reads;
  };
  // The limit is tested between pauses, so the wait overshoots it: 46 pauses make 690 ms, still
  // under 700, and the 47th brings it to 705 ms.
  const Case cases[] = {
      {"nothing held: no pause", {}, {}, 0, 1},
      {"Alt let go after two looks", {{Key::left_alt}, {Key::left_alt, Key::s}}, {}, 2, 3},
      {"a key outside the set does not hold it", {{Key::v, Key::c}}, {}, 0, 1},
      {"Alt held for good: 47 pauses, 705 ms", {}, {Key::left_alt}, 47, 47},
      {"right Super held for good", {}, {Key::right_super}, 47, 47},
  };
  for (const Case& c : cases) {
    FakeInput input;
    input.queue_keys(c.readings);
    input.set_keys(c.held_after);
    SteppingClock clock;
    const auto start = clock.now();
    EXPECT_EQ(vx::platform::input::wait_keys_released(input, kReleaseKeys, clock, 15ms, 700ms), c.pauses) << c.name;
    EXPECT_EQ(input.key_reads(), c.reads) << c.name;
    // Shows that time passed only through the counted pauses, each a full 15 ms, with the last one
    // not cut short at the limit.
    EXPECT_EQ(clock.now() - start, c.pauses * std::chrono::duration_cast<vx::Clock::duration>(15ms)) << c.name;
  }
}

TEST(KeySets, ModifiersThatSpoilAChordExcludeControlAndLetters) {
  using vx::platform::input::kHeldModifiers;
  for (Key k : {Key::left_alt, Key::right_alt, Key::left_shift, Key::right_shift, Key::left_super, Key::right_super}) {
    EXPECT_TRUE(kHeldModifiers.has(k));
  }
  // The chord holds Control itself; the user's Control does not change it.
  for (Key k : {Key::left_control, Key::right_control, Key::a, Key::c, Key::s, Key::v}) EXPECT_FALSE(kHeldModifiers.has(k));
}

// The target name fills both of the item's leading fields, and the bytes are all 7, so only the
// size matters to the limits.
ClipItem item(const char* target, size_t size) { return {target, target, std::vector<uint8_t>(size, 7)}; }

TEST(ClipboardSnapshot, KeepsWhatFitsAndSkipsTheRest) {
  struct Case {
    const char* name;
    SnapshotLimits limits;
    std::vector<std::string> kept;
  };
  // The items are offered as 80, 40 and 10 bytes. With a total of 90, the image leaves 10, the 40
  // bytes of HTML are skipped, and the 10 bytes of text fit exactly, so the limit is inclusive and
  // a skipped item uses none of it.
  const Case cases[] = {
      {"all fit", {.per_item = 100, .total = 1000}, {"image/png", "text/html", "UTF8_STRING"}},
      {"one too big for an item", {.per_item = 60, .total = 1000}, {"text/html", "UTF8_STRING"}},
      {"the total runs out: later small ones still fit", {.per_item = 100, .total = 90}, {"image/png", "UTF8_STRING"}},
      {"nothing fits", {.per_item = 5, .total = 1000}, {}},
      {"a total at the very top does not wrap", {.per_item = SIZE_MAX, .total = SIZE_MAX}, {"image/png", "text/html", "UTF8_STRING"}},
  };
  for (const Case& c : cases) {
    FakeClipboard clipboard;
    clipboard.hold(Snapshot{{item("image/png", 80), item("text/html", 40), item("UTF8_STRING", 10)}});
    std::vector<std::string> kept;
    for (const ClipItem& i : clipboard.snapshot(c.limits).items) kept.push_back(i.target);
    EXPECT_EQ(kept, c.kept) << c.name;
  }
}

TEST(ClipboardSnapshot, RestoreGivesBackEveryRepresentationAndAnEmptyOneLeavesNothing) {
  FakeClipboard clipboard;
  const Snapshot before{{item("image/png", 30), item("text/uri-list", 12)}};
  clipboard.hold(before);
  // Empty braces take the default limits, under which these 30 and 12 bytes both fit.
  Snapshot saved = clipboard.snapshot({});
  ASSERT_EQ(saved, before);
  ASSERT_TRUE(clipboard.set_text("marker").ok());
  EXPECT_EQ(clipboard.read_text(), "marker");
  ASSERT_TRUE(clipboard.restore(saved).ok());
  EXPECT_EQ(clipboard.snapshot({}), before);
  EXPECT_EQ(clipboard.read_text(), std::nullopt);  // the marker is gone, no text was there before

  ASSERT_TRUE(clipboard.set_text("marker").ok());
  // Restoring a snapshot without items has to clear the clipboard; doing nothing would leave the
  // marker where the user could paste it.
  ASSERT_TRUE(clipboard.restore(Snapshot{}).ok());
  EXPECT_EQ(clipboard.read_text(), std::nullopt);
  EXPECT_TRUE(clipboard.snapshot({}).items.empty());
}

TEST(ClipboardSnapshot, HtmlIsOfferedWithItsPlainText) {
  FakeClipboard clipboard;
  ASSERT_TRUE(clipboard.set_html("<p>We ship <b>today</b>.</p>", "We ship today.").ok());
  EXPECT_EQ(clipboard.read_text(), "We ship today.");
  const Snapshot s = clipboard.snapshot({});
  // The HTML comes first and the second item is left for the plain text, which read_text already
  // found above.
  ASSERT_EQ(s.items.size(), 2u);
  EXPECT_EQ(s.items[0].target, "text/html");
  EXPECT_EQ(std::string(s.items[0].bytes.begin(), s.items[0].bytes.end()), "<p>We ship <b>today</b>.</p>");
}

TEST(PrimarySelection, ChangesAreHintsAndAKeyboardCollapseSendsNone) {
  auto clock = std::make_shared<vx::ManualClock>();
  FakePrimarySelection primary(clock);
  const uint64_t start = primary.changes();

  // No change within the wait: it gives up at the deadline with the count it had.
  std::thread waiter([&] { EXPECT_EQ(primary.wait_change(start, 120ms), start); });
  // The clock must not move until the thread is waiting on it. If it advanced earlier, the thread
  // would count its 120 ms from the later time and join would never return.
  clock->wait_for_waiters(1);
  clock->advance(120ms);
  waiter.join();

  // A selection wakes a waiter before its deadline.
  std::thread woken([&] { EXPECT_EQ(primary.wait_change(start, 120ms), start + 1); });
  // Time is not advanced in this half, so the new selection is the only thing that can end the
  // wait.
  clock->wait_for_waiters(1);
  primary.select(0x400001, "we ship today");
  woken.join();
  EXPECT_EQ(primary.read_text(), "we ship today");
  EXPECT_EQ(primary.owner(), 0x400001u);

  // With true the text goes but the count and the owner stay, so a reader relying on the count
  // alone would miss this collapse.
  primary.collapse(true);
  EXPECT_EQ(primary.changes(), start + 1);
  EXPECT_EQ(primary.read_text(), std::nullopt);
  EXPECT_EQ(primary.owner(), 0x400001u);

  // With false the collapse is counted and the owner is dropped as well.
  primary.collapse(false);
  EXPECT_EQ(primary.changes(), start + 2);
  EXPECT_EQ(primary.owner(), std::nullopt);
}

}  // namespace
