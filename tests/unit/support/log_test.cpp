/*
 * Checks placeholder formatting, the record filter, the path of a log call from level to sink, and
 * the quoted form of paths. The logger is one process-wide slot that takes the first install and
 * refuses later ones until it is reset, so the fixture empties it around each test. A call must
 * get past both a level limit and the installed filter; what survives lands in a CapturingSink,
 * which the test reads back.
 */
#include "support/log.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "support/text.hpp"

namespace {

using vx::log::CapturingSink;
using vx::log::FilterDecision;
using vx::log::Level;

TEST(Fmt, FillsPlaceholdersInOrder) {
  EXPECT_EQ(vx::fmt("{} + {} = {}", 1, 2.5, "3.5"), "1 + 2.5 = 3.5");
  EXPECT_EQ(vx::fmt("no placeholders"), "no placeholders");
}

struct FilterCase {
  Level level;
  std::string target;
  FilterDecision want;
};

// The tick target is matched whole: "vexamora::tracker::tick" is ignored even at Error, while
// "tick::inner" and "ticks" pass, so a prefix match would break this. For other targets Info is
// the lowest level sent.
TEST(LogFilter, DropsTheTickTargetAndLowLevels) {
  const std::vector<FilterCase> cases = {
      {Level::Error, "vexamora::tracker::tick", FilterDecision::Ignore},
      {Level::Info, "vexamora::tracker::tick", FilterDecision::Ignore},
      {Level::Error, "vexamora::tracker::tick::inner", FilterDecision::Send},
      {Level::Warn, "vexamora::tracker::ticks", FilterDecision::Send},
      {Level::Info, "vexamora::tracker", FilterDecision::Send},
      {Level::Error, "vexamora_lib::tokens", FilterDecision::Send},
      {Level::Warn, "vexamora_lib", FilterDecision::Send},
      {Level::Info, "vexamora_lib::tracker::sync", FilterDecision::Send},
      {Level::Debug, "vexamora_lib", FilterDecision::Ignore},
      {Level::Trace, "vexamora_lib::auth", FilterDecision::Ignore},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(vx::log::log_record_filter(c.level, c.target), c.want)
        << vx::log::level_name(c.level) << " " << c.target;
  }
}

// Streams count how often they were written, to show a disabled level formats nothing.
struct Probe {
  // Points at the test's own counter, so copies of a Probe still count in one place.
  int* streamed;
};
std::ostream& operator<<(std::ostream& os, const Probe& p) {
  ++*p.streamed;
  return os << "probe";
}

class Logging : public testing::Test {
 protected:
  // Reset before as well as after, because a logger left installed would make install() fail.
  void SetUp() override { vx::log::reset_logger_for_tests(); }
  void TearDown() override { vx::log::reset_logger_for_tests(); }

  // The test keeps a share of the sink so it can read it after handing it over. A refused install
  // fails the test but still returns a sink, which then stays empty.
  std::shared_ptr<CapturingSink> install(vx::log::Filter filter = vx::log::log_record_filter) {
    auto sink = std::make_shared<CapturingSink>();
    EXPECT_TRUE(vx::log::install_logger(sink, std::move(filter)));
    return sink;
  }
};

TEST_F(Logging, RecordCarriesLevelTargetMessageAndTime) {
  auto sink = install();
  const auto before = std::chrono::system_clock::now();
  vx::log::info("vexamora_lib::tokens", "\u2705 Tokens saved to: {}",
                vx::log::quoted(std::filesystem::path("/data/com.vexamora.app/tokens.json")));
  const auto after = std::chrono::system_clock::now();

  const auto records = sink->records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, Level::Info);
  EXPECT_EQ(records[0].target, "vexamora_lib::tokens");
  EXPECT_EQ(records[0].message,
            "\u2705 Tokens saved to: \"/data/com.vexamora.app/tokens.json\"");
  // Not strict, since neighbouring clock readings may be equal.
  EXPECT_LE(before, records[0].time);
  EXPECT_LE(records[0].time, after);
}

TEST_F(Logging, InstalledFilterDecidesWhatReachesTheSink) {
  auto sink = install();
  vx::log::error("vexamora::tracker::tick", "tick failed");
  vx::log::info("vexamora::tracker::tick", "sample taken");
  vx::log::warn("vexamora::tracker::tick::x", "sent");
  vx::log::debug("vexamora_lib", "never");
  EXPECT_EQ(sink->messages(), std::vector<std::string>{"sent"});
}

TEST_F(Logging, DebugAndTraceAreNeverFormedEvenWhenTheFilterWouldSend) {
  // This filter sends everything, so only the level limit can hold the records back.
  auto sink = install([](Level, std::string_view) { return FilterDecision::Send; });
  int streamed = 0;
  // fmt::streamed runs operator<< only when the text is formatted, so the counter shows whether
  // formatting happened.
  vx::log::debug("vexamora_lib", "{}", fmt::streamed(Probe{&streamed}));
  vx::log::trace("vexamora_lib", "{}", fmt::streamed(Probe{&streamed}));
  // emit gets finished text, so the limit has to hold here too, not just in debug() and trace().
  vx::log::emit(Level::Debug, "vexamora_lib", "direct");
  EXPECT_EQ(streamed, 0);
  EXPECT_TRUE(sink->records().empty());

  // Proves the probe does count: without this step, the zero above could come from a probe that
  // never works.
  vx::log::info("vexamora_lib", "{}", fmt::streamed(Probe{&streamed}));
  EXPECT_EQ(streamed, 1);
  EXPECT_EQ(sink->messages(), std::vector<std::string>{"probe"});
}

// The mark is looked for in the finished message, not just the pattern: "plain {}" becomes a
// warning through its argument. U+26A0 is enough without the variation selector, and U+2757 leaves
// the level at Error.
TEST_F(Logging, ErrorWithAWarningMarkIsLoggedAsWarning) {
  struct Case {
    fmt::format_string<const std::string&> pattern;
    std::string arg;
    Level want;
  };
  const std::vector<Case> cases = {
      {"\u274c Failed to read session file: {}", "gone", Level::Error},
      {"\u26a0\ufe0f No User ID found: {}", "x", Level::Warn},
      {"plain {}", "with \u26a0 inside the argument", Level::Warn},
      {"\u2757 not the warning sign {}", "", Level::Error},
  };
  auto sink = install();
  for (const auto& c : cases) {
    // Emptied for each case, so the size of 1 below counts this call alone.
    sink->clear();
    vx::log::error("vexamora_lib::auth", c.pattern, c.arg);
    const auto records = sink->records();
    ASSERT_EQ(records.size(), 1u) << c.arg;
    EXPECT_EQ(records[0].level, c.want) << c.arg;
    EXPECT_EQ(records[0].message, vx::fmt(c.pattern, c.arg));
  }
}

TEST_F(Logging, OnlyTheFirstLoggerIsInstalled) {
  vx::log::info("vexamora_lib", "before any logger");  // dropped, and no crash

  auto first = install();
  auto second = std::make_shared<CapturingSink>();
  EXPECT_FALSE(vx::log::install_logger(second, [](Level, std::string_view) {
    return FilterDecision::Send;
  }));
  // The refused logger's filter would send this, so its absence shows that the first filter stayed
  // in place too.
  vx::log::info("vexamora::tracker::tick", "still filtered by the first");
  vx::log::warn("vexamora_lib", "to the first");
  EXPECT_EQ(first->messages(), std::vector<std::string>{"to the first"});
  EXPECT_TRUE(second->records().empty());

  vx::log::reset_logger_for_tests();
  EXPECT_TRUE(vx::log::install_logger(second));
  vx::log::warn("vexamora_lib", "to the second");
  EXPECT_EQ(second->messages(), std::vector<std::string>{"to the second"});
  // Still 1: after the reset the first sink receives nothing more.
  EXPECT_EQ(first->records().size(), 1u);
}

TEST_F(Logging, ThreadsLogAtTheSameTime) {
  auto sink = install();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 50; ++i) vx::log::info("vexamora_lib::tracker::sync", "{}-{}", t, i);
    });
  }
  for (auto& th : threads) th.join();
  const auto messages = sink->messages();
  // 4 threads times 50 messages. Their order across threads is not fixed, so only the count and
  // one known message are checked.
  EXPECT_EQ(messages.size(), 200u);
  EXPECT_NE(std::find(messages.begin(), messages.end(), "3-49"), messages.end());
}

TEST(Quoted, EscapesLikeAPathsDebugForm) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/home/u/.local/share/com.vexamora.app/tokens.json",
       "\"/home/u/.local/share/com.vexamora.app/tokens.json\""},
      {R"(C:\Users\a\AppData)", R"("C:\\Users\\a\\AppData")"},
      {R"(say "hi")", R"("say \"hi\"")"},
      {"it's", R"("it\'s")"},
      {"a\tb\r\nc", R"("a\tb\r\nc")"},
      {std::string("nul\0", 4), R"("nul\0")"},
      {"\x01\x7f", R"("\u{1}\u{7f}")"},
      {"caf\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x93\xb8", "\"caf\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x93\xb8\""},
      {"e\xcc\x81", R"("e\u{301}")"},                   // combining mark
      {"\xe2\x9a\xa0\xef\xb8\x8f", "\"\xe2\x9a\xa0\\u{fe0f}\""},  // variation selector
      {"a\xc2\xa0" "b\xe2\x80\xa8", R"("a\u{a0}b\u{2028}")"},
      {"\xe2\x80\x8b", R"("\u{200b}")"},
      {"bad\xff\xc3", R"("bad\xFF\xC3")"},
      {"", "\"\""},
  };
  for (const auto& [in, want] : cases) {
    EXPECT_EQ(vx::log::quoted(std::filesystem::path(in)), want) << testing::PrintToString(in);
  }
}

}  // namespace
