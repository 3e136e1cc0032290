/*
 * Checks how an autostart entry is worded, located, switched on and off, and enabled at program
 * start. The text functions build on one another: arguments are quoted, the joined value is
 * escaped again, and the entry text takes that value as its Exec line. XdgAutostart is then run on
 * real files in a temporary folder, and ensure_enabled_at_start on a scripted Autostart with a
 * capturing log sink.
 */
#include "platform/autostart/autostart.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support/files.hpp"
#include "support/log.hpp"

namespace {

namespace fs = std::filesystem;
namespace as = vx::platform::autostart;

// Deletes its folder when it goes out of scope. A copy would delete the same folder too, so hold
// it directly and do not copy it.
struct TempDir {
  fs::path path;
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "vx-autostart-XXXXXX").string();
    path = mkdtemp(tmpl.data());
  }
  ~TempDir() { fs::remove_all(path); }
};

TEST(AutostartExec, QuotesArgumentsWithReservedCharactersOnly) {
  // One reserved character puts the whole argument in double quotes, and inside them just the
  // double quote, dollar sign, backtick and backslash get a backslash. An empty argument becomes a
  // pair of quotes, so it still counts as an argument.
  const struct {
    std::string_view arg, quoted;
  } cases[] = {
      {"--minimized", "--minimized"},
      {"/usr/bin/vexamora", "/usr/bin/vexamora"},
      {"a=b,c.d+e", "a=b,c.d+e"},
      {"", "\"\""},
      {"My App", "\"My App\""},
      {"tab\there", "\"tab\there\""},
      {"it's", "\"it's\""},
      {"a\"b", "\"a\\\"b\""},
      {"$HOME", "\"\\$HOME\""},
      {"`id`", "\"\\`id\\`\""},
      {"back\\slash", "\"back\\\\slash\""},
      {"a;b|c&d", "\"a;b|c&d\""},
      {"~/x", "\"~/x\""},
      {"*?#()<>", "\"*?#()<>\""},
  };
  for (const auto& c : cases) EXPECT_EQ(as::quote_exec_arg(c.arg), c.quoted) << c.arg;
}

TEST(AutostartExec, TheFileValueDoublesPercentAndEscapesBackslashesAgain) {
  // Quoting comes first, then the escaping for the file. In a"b quoting gives a\"b, and the second
  // step doubles the backslash to a\\"b. A percent sign is doubled because a single one starts a
  // field code in an Exec line. A line break is written as \n, which keeps the entry on one line.
  const struct {
    std::string program;
    std::vector<std::string> args;
    std::string value;
  } cases[] = {
      {"/opt/vexamora/bin/vexamora", {"--minimized"}, "/opt/vexamora/bin/vexamora --minimized"},
      {"/opt/My Apps/vexamora", {"--minimized"}, "\"/opt/My Apps/vexamora\" --minimized"},
      {"/opt/100%/vexamora", {}, "/opt/100%%/vexamora"},
      // Quoting gives "a\\b"; the string-value escape doubles both backslashes.
      {"/opt/a\\b/vexamora", {}, "\"/opt/a\\\\\\\\b/vexamora\""},
      {"/opt/a\"b/vexamora", {}, "\"/opt/a\\\\\"b/vexamora\""},
      {"/opt/line\nbreak", {}, "\"/opt/line\\nbreak\""},
  };
  for (const auto& c : cases) EXPECT_EQ(as::exec_value(c.program, c.args), c.value) << c.program;
}

TEST(AutostartExec, EntryTextIsAnApplicationEntryStartingMinimized) {
  const std::string text = as::desktop_entry_text({"Vexamora", "/opt/My Apps/vexamora", {"--minimized"}});
  EXPECT_EQ(text,
            "[Desktop Entry]\n"
            "Type=Application\n"
            "Version=1.5\n"
            "Name=Vexamora\n"
            "Exec=\"/opt/My Apps/vexamora\" --minimized\n"
            "Terminal=false\n"
            "X-GNOME-Autostart-enabled=true\n");
}

TEST(AutostartDir, FollowsXdgConfigHomeThenHome) {
  EXPECT_EQ(as::autostart_dir_from("/cfg", "/home/u").value(), "/cfg/autostart");
  // A relative XDG_CONFIG_HOME is ignored as if it were not set.
  EXPECT_EQ(as::autostart_dir_from("cfg", "/home/u").value(), "/home/u/.config/autostart");
  EXPECT_EQ(as::autostart_dir_from(std::nullopt, "/home/u").value(), "/home/u/.config/autostart");
  EXPECT_FALSE(as::autostart_dir_from(std::nullopt, std::nullopt));
}

class XdgAutostartTest : public testing::Test {
 protected:
  // Must stay above autostart, whose initialiser reads dir.path.
  TempDir dir;
  as::XdgAutostart autostart{{"Vexamora", "/opt/vexamora/bin/vexamora", {"--minimized"}},
                             dir.path / "autostart", "com.vexamora.app"};
};

TEST_F(XdgAutostartTest, EnableWritesTheEntryAndDisableRemovesIt) {
  EXPECT_EQ(autostart.file(), dir.path / "autostart" / "com.vexamora.app.desktop");
  EXPECT_FALSE(autostart.is_enabled().value());

  // Nothing in this test has created the autostart folder, so enabling has to work without it.
  ASSERT_TRUE(autostart.enable());
  EXPECT_TRUE(autostart.is_enabled().value());
  EXPECT_EQ(vx::files::read_to_string(autostart.file()).value(),
            as::desktop_entry_text({"Vexamora", "/opt/vexamora/bin/vexamora", {"--minimized"}}));
  struct stat st {};
  ASSERT_EQ(stat(autostart.file().c_str(), &st), 0);
  // The mask drops the file-type bits that st_mode also carries.
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  ASSERT_TRUE(autostart.disable());
  EXPECT_FALSE(autostart.is_enabled().value());
  EXPECT_TRUE(autostart.disable());  // already off
}

TEST_F(XdgAutostartTest, AnEntryTheUserSwitchedOffCountsAsDisabledAndEnableRestoresIt) {
  // Either key alone switches an entry off. The lines end in a carriage return and a line feed, so
  // the value must be recognised with the return behind it.
  for (const char* off : {"Hidden=true", "X-GNOME-Autostart-enabled=false"}) {
    ASSERT_TRUE(vx::files::write_atomic(autostart.file(),
                                        std::string("[Desktop Entry]\nType=Application\n") + off + "\r\n", 0644));
    EXPECT_FALSE(autostart.is_enabled().value()) << off;
    ASSERT_TRUE(autostart.enable());
    EXPECT_TRUE(autostart.is_enabled().value()) << off;
  }
}

TEST_F(XdgAutostartTest, AnUnreadableEntryIsAnErrorForEveryStep) {
  fs::create_directories(autostart.file());  // a folder where the file belongs
  EXPECT_FALSE(autostart.is_enabled());
  EXPECT_FALSE(autostart.enable());
  EXPECT_FALSE(autostart.disable());
}

// Checked at every start on the main thread: a FIFO or a link there must answer at once.
TEST_F(XdgAutostartTest, AFifoOrALinkInPlaceOfTheEntryIsAnErrorNotAWait) {
  fs::create_directories(autostart.file().parent_path());
  // A plain open of a FIFO for reading waits for a writer, and none comes here; without a check of
  // the file type the test would hang.
  ASSERT_EQ(::mkfifo(autostart.file().c_str(), 0600), 0);
  const auto fifo = autostart.is_enabled();
  ASSERT_FALSE(fifo);
  EXPECT_EQ(fifo.error(), "not a regular file");

  fs::remove(autostart.file());
  // /dev/zero has no end, so reading through the link to the end of the file would not finish.
  fs::create_symlink("/dev/zero", autostart.file());
  EXPECT_FALSE(autostart.is_enabled());
}

// Answers the query as told and counts the enable calls.
struct ScriptedAutostart : as::Autostart {
  // Stays as set: a successful enable() does not turn it to true.
  vx::Result<bool> state = false;
  std::optional<std::string> enable_error;
  int enables = 0;
  vx::Result<bool> is_enabled() override { return state; }
  vx::Status enable() override {
    // Counted before the error is looked at, so a failed attempt counts as one too.
    ++enables;
    if (enable_error) return vx::Err{*enable_error};
    return {};
  }
  vx::Status disable() override { return {}; }
};

TEST(AutostartAtStart, TurnsTheEntryOnWheneverItIsOffAndLogsTheOutcome) {
  using vx::log::Level;
  // A failed query logs an error and does not try to enable. When enabling fails, the level
  // depends on the text: one that starts with the warning sign is logged as Warn, the other as
  // Error.
  const struct {
    const char* name;
    vx::Result<bool> state;
    std::optional<std::string> enable_error;
    int enables;
    Level level;
    std::string line;
  } cases[] = {
      {"already on", true, std::nullopt, 0, Level::Info, "✅ Autostart already enabled"},
      {"off", false, std::nullopt, 1, Level::Info, "✅ Autostart enabled for first run"},
      {"enable fails", false, "Permission denied (os error 13)", 1, Level::Error,
       "Failed to enable autostart: Permission denied (os error 13)"},
      {"enable fails with a warning", false, "⚠ read-only", 1, Level::Warn, "Failed to enable autostart: ⚠ read-only"},
      {"query fails", vx::Err{std::string("Is a directory (os error 21)")}, std::nullopt, 0, Level::Error,
       "Failed to check autostart status: Is a directory (os error 21)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto sink = std::make_shared<vx::log::CapturingSink>();
    vx::log::reset_logger_for_tests();
    // The filter lets each line through, so the size check below sees whatever is logged.
    vx::log::install_logger(sink, [](Level, std::string_view) { return vx::log::FilterDecision::Send; });
    ScriptedAutostart autostart;
    autostart.state = c.state;
    autostart.enable_error = c.enable_error;
    as::ensure_enabled_at_start(autostart);
    EXPECT_EQ(autostart.enables, c.enables);
    EXPECT_EQ(sink->records().size(), 1u);
    EXPECT_TRUE(sink->contains(c.level, "vexamora_lib", c.line));
    // Takes the sink out again, so the next row or test starts without it.
    vx::log::reset_logger_for_tests();
  }
}

}  // namespace
