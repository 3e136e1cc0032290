// Saving where the user chooses, on the fake dialog and a manual clock: the request each command
// makes, the texts of a cancel and of each failure, and the bytes on disk.
#include "support/zone.hpp"
#include "screenshot/save_dialogs.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <thread>

#include "lib/commands.hpp"
#include "lib/dispatcher.hpp"
#include "platform/notifications/fake_notifier.hpp"
#include "platform/save_dialog/fake_save_dialog.hpp"
#include "platform/screen/fake_screen.hpp"
#include "shell/fake_app.hpp"
#include "support/base64.hpp"
#include "support/log.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using vx::platform::notifications::FakeNotifier;
using vx::platform::notifications::Shown;
using vx::platform::save_dialog::FakeSaveDialog;
using vx::platform::save_dialog::FileFilter;
using vx::platform::save_dialog::Request;

// The log target that logged() looks under; a message logged under another target would not
// satisfy those checks.
constexpr const char* kTarget = "vexamora_lib::screenshot";

// The order is part of what is tested: Request equality compares the whole list, and a list that
// starts with the wrong format would fail it.
const std::vector<FileFilter> kPngFirst = {
    {"PNG Files", {"png"}}, {"JPEG Files", {"jpg", "jpeg"}}, {"All Files", {"*"}}};
const std::vector<FileFilter> kJpegFirst = {
    {"JPEG Files", {"jpg", "jpeg"}}, {"PNG Files", {"png"}}, {"All Files", {"*"}}};

// A UTC calendar time, independent of the zone under test.
std::chrono::system_clock::time_point utc(int y, int mo, int d, int h, int mi, int s) {
  using namespace std::chrono;
  // sys_days counts from the epoch in UTC, so TZ has no part in the result. The casts are there
  // because month and day are built from unsigned values.
  return sys_days{year{y} / month{unsigned(mo)} / day{unsigned(d)}} + hours{h} + minutes{mi} + seconds{s};
}

// POSIX zone strings need no zone database.
using Zone = vxtest::ZoneScope;

// Binary mode and the stream-buffer iterator keep whitespace, NUL and line-end bytes as they are.
// A file that cannot be opened reads as an empty string.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// An existing file is truncated. The stream closes on return, so the bytes have been handed to the
// system before the code under test looks at the file.
void write_file(const fs::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary);
  out << bytes;
}

// The dispatcher as start-up wires it, over the fake dialog, notifier and screen.
struct Harness {
  // Members are built in the order declared: the runtime needs the clock, and the dispatcher needs
  // both the app and the runtime, so these must stay above their users.
  std::shared_ptr<vx::ManualClock> clock = std::make_shared<vx::ManualClock>();
  vx::shell::FakeApp app;
  vx::ManualRuntime runtime{clock};
  vx::lib::Dispatcher dispatcher{app, runtime};
  std::shared_ptr<FakeSaveDialog> dialog = std::make_shared<FakeSaveDialog>();
  std::shared_ptr<FakeNotifier> notifier = std::make_shared<FakeNotifier>();
  std::shared_ptr<vx::log::CapturingSink> logs = std::make_shared<vx::log::CapturingSink>();
  std::shared_ptr<vx::screenshot::Screenshots> s;
  std::vector<vx::shell::Reply> replies;
  fs::path dir;
  // With a zero offset the default names show the same hour as the clock. A test for another zone
  // makes its own Zone after the harness.
  Zone zone{"UTC0"};

  Harness() {
    // Several tests build a new harness per case in one process, so the earlier logger is dropped
    // before this harness's sink goes in. Otherwise lines from one case could answer the checks of
    // the next.
    vx::log::reset_logger_for_tests();
    vx::log::install_logger(logs);
    vx::lib::register_commands(dispatcher);
    app.manage<vx::platform::save_dialog::SaveDialog>(dialog);
    app.manage<vx::platform::notifications::Notifier>(notifier);
    vx::screenshot::ScreenshotServices services;
    services.screen = std::make_shared<vx::platform::screen::FakeScreen>();
    services.clock = clock;
    // Delayed work goes to the manual runtime, so it depends on the test's clock and not on real
    // time.
    services.later = [this](vx::Clock::duration d, std::function<void()> work) { runtime.after(d, std::move(work)); };
    s = std::make_shared<vx::screenshot::Screenshots>(std::move(services));
    app.manage(s);
    // mkdtemp writes the final name over the X characters, so it needs this mutable string. Each
    // harness gets a directory of its own, which lets tests count the entries in it.
    std::string tmpl = (fs::temp_directory_path() / "vx-save-XXXXXX").string();
    dir = ::mkdtemp(tmpl.data());
    // Under UTC0 this instant is what appears as "2025-03-07_14-05-09" in the expected names.
    clock->set_wall(utc(2025, 3, 7, 14, 5, 9));
  }
  ~Harness() {
    vx::log::reset_logger_for_tests();
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    fs::remove_all(dir, ec);
  }

  // Runs one command through the dispatcher as a page would call it and returns its reply. Old
  // replies are cleared first, so the count of exactly one belongs to this command: none and two
  // are both failures.
  vx::shell::Reply answer(const std::string& command, std::string_view args_json) {
    replies.clear();
    auto args = vx::json::parse(args_json);
    EXPECT_TRUE(args.ok()) << args_json;
    EXPECT_TRUE(dispatcher.handle(
        vx::shell::Call{command, *args, "main", [this](vx::shell::Reply r) { replies.push_back(std::move(r)); }}));
    // The reply may come from work the dispatcher has queued, so the runtime is drained before the
    // replies are counted.
    runtime.run_until_idle();
    EXPECT_EQ(replies.size(), 1u) << command;
    return replies.empty() ? vx::shell::Reply{vx::shell::FailureReply{"no reply"}} : replies.front();
  }
  // The reply as JSON text, or "error: " and the failure text.
  std::string reply(const std::string& command, std::string_view args_json = "{}") {
    auto r = answer(command, args_json);
    if (auto* f = std::get_if<vx::shell::FailureReply>(&r)) return "error: " + f->message;
    if (auto* j = std::get_if<vx::shell::JsonReply>(&r)) return vx::json::write_compact(j->value);
    return "<raw>";
  }
  // Without a format the key is left out altogether, which is a different request from one with an
  // empty format. Going through the JSON writer escapes data such as the line break in the
  // bad-data cases.
  std::string save(std::string_view base64, std::optional<std::string> format = std::nullopt) {
    vx::json::Value args = vx::json::Value::object({{"base64Data", std::string(base64)}});
    std::string text = vx::json::write_compact(args);
    // The pair is inserted just before the closing brace: {"base64Data":"QUJD"} with "jpg" becomes
    // {"base64Data":"QUJD","format":"jpg"}.
    if (format) text.insert(text.size() - 1, ",\"format\":" + vx::json::write_compact(vx::json::Value(*format)));
    return reply("save_screenshot_with_dialog", text);
  }
  bool logged(std::string_view message) { return logs->contains(vx::log::Level::Info, kTarget, message); }
  // Matching by prefix lets a test show that a line is absent without knowing its tail, such as
  // the path after "User selected save path". Each match adds one, as the bool converts to 1.
  size_t lines_starting(std::string_view prefix) {
    size_t n = 0;
    for (const auto& m : logs->messages()) n += m.starts_with(prefix);
    return n;
  }
};

// String replies arrive as JSON text, so an expected path or message needs the same quotes and
// escapes before it is compared.
std::string quoted(const std::string& text) { return vx::json::write_compact(vx::json::Value(text)); }

TEST(SaveDialogs, DefaultNamesReadTheLocalTimeZone) {
  struct Case {
    const char* tz;
    std::chrono::system_clock::time_point when;
    const char* extension;
    const char* expected;
  };
  // The sign in a POSIX zone is what is added to local time to reach UTC, so "JST-9" is nine hours
  // ahead: 14:59:59 becomes 23:59:59. "EST+5" turns 03:00 on 1 January 2026 into 22:00 on 31
  // December 2025, moving day, month and year. "NPT-5:45" turns 08:20:09 into 14:05:09. The first
  // case shows single digits padded with a zero.
  const Case cases[] = {
      {"UTC0", utc(2025, 3, 3, 9, 5, 7), "png", "screenshot_2025-03-03_09-05-07.png"},
      {"JST-9", utc(2025, 12, 31, 14, 59, 59), "png", "screenshot_2025-12-31_23-59-59.png"},
      {"EST+5", utc(2026, 1, 1, 3, 0, 0), "jpg", "screenshot_2025-12-31_22-00-00.jpg"},
      {"NPT-5:45", utc(2025, 3, 7, 8, 20, 9), "png", "screenshot_2025-03-07_14-05-09.png"},
  };
  for (const auto& c : cases) {
    // The scope ends with each pass, so two zones are not held at the same time.
    Zone zone(c.tz);
    EXPECT_EQ(vx::screenshot::default_screenshot_name(c.when, c.extension), c.expected) << c.tz;
  }
}

// One reading of the clock names the file, in the zone of the machine, with the PNG filter first.
TEST(SaveDialogs, OpenSaveDialogAsksOnceAndAnswersThePathUnchanged) {
  Harness h;
  // Made after the harness, whose own zone is UTC0, so that this one is in force when the name is
  // formed.
  Zone zone("JST-9");
  h.clock->set_wall(utc(2025, 12, 31, 14, 59, 59));
  // The path has non-ASCII letters, a folder that was not created and a name without an extension.
  // It must come back as it is, with no ".png" added and no folder made.
  const std::string chosen = (h.dir / "Bildschirmfotos – ünïcødé" / "shot").string();
  h.dialog->choose(chosen);
  EXPECT_EQ(h.reply("open_save_dialog"), quoted(chosen));
  EXPECT_EQ(h.dialog->requests(),
            (std::vector<Request>{{"screenshot_2025-12-31_23-59-59.png", kPngFirst, "Save Screenshot As"}}));
  EXPECT_FALSE(fs::exists(chosen)) << "the dialog only asks";
}

// Only the exact text "jpg" switches both the extension and the filter order. "jpeg", "JPG" and
// the empty string get the PNG name and filters, while the log shows the format as it was sent; a
// missing format is logged as "png".
TEST(SaveDialogs, FormatShapesOnlyTheNameTheFiltersAndTheLog) {
  struct Case {
    std::optional<std::string> format;
    const char* logged_format;
    const char* name;
    const std::vector<FileFilter>* filters;
  };
  const Case cases[] = {
      {std::nullopt, "png", "screenshot_2025-03-07_14-05-09.png", &kPngFirst},
      {"png", "png", "screenshot_2025-03-07_14-05-09.png", &kPngFirst},
      {"jpg", "jpg", "screenshot_2025-03-07_14-05-09.jpg", &kJpegFirst},
      {"jpeg", "jpeg", "screenshot_2025-03-07_14-05-09.png", &kPngFirst},
      {"JPG", "JPG", "screenshot_2025-03-07_14-05-09.png", &kPngFirst},
      {"", "", "screenshot_2025-03-07_14-05-09.png", &kPngFirst},
  };
  for (const auto& c : cases) {
    // A new harness per case keeps the request count at one and the log free of earlier cases.
    Harness h;
    h.dialog->cancel();
    // "QUJD" is base64 for "ABC" and has four characters, which is the length the log line must
    // show. Cancelling ends the command once the request has been recorded, and nothing is
    // written.
    EXPECT_EQ(h.save("QUJD", c.format), "error: Save cancelled by user");
    ASSERT_EQ(h.dialog->requests().size(), 1u);
    EXPECT_EQ(h.dialog->requests()[0], (Request{c.name, *c.filters, "Save Screenshot As"})) << c.logged_format;
    EXPECT_TRUE(h.logged(std::string("save_screenshot_with_dialog called (base64 length: 4, format: ") +
                         c.logged_format + ")"));
  }
}

// The same cancel from the dialog gives a different text and log line in each command, so the
// wording belongs to the command and not to the dialog.
TEST(SaveDialogs, CancelsAnswerEachCallersTextAndLeaveEverythingAsItWas) {
  Harness h;
  h.dialog->cancel();
  EXPECT_EQ(h.reply("open_save_dialog"), "error: No file selected");
  EXPECT_EQ(h.lines_starting("No file selected"), 1u);
  EXPECT_TRUE(h.logged("No file selected"));

  const fs::path existing = h.dir / "keep.png";
  write_file(existing, "old");
  h.dialog->cancel();
  EXPECT_EQ(h.save("QUJD"), "error: Save cancelled by user");
  EXPECT_TRUE(h.logged("User cancelled save dialog"));
  // This line is logged once a path is known, so a cancel must not produce it.
  EXPECT_EQ(h.lines_starting("User selected save path"), 0u);
  EXPECT_EQ(read_file(existing), "old");
  EXPECT_TRUE(h.notifier->shown().empty());
}

// The page chose the encoding: PNG bytes under a ".jpg" name stay PNG bytes, replacing the old file.
TEST(SaveDialogs, WritesTheDecodedBytesVerbatimAndNotifiesAfterTheReply) {
  Harness h;
  // The length is given because the string holds NUL bytes; without it the text would stop at the
  // first one. It covers 8 signature bytes, 4 length bytes and the 4 letters of IHDR.
  std::string png("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16);
  // Stepping by 7 modulo 256 reaches all 256 byte values within the first 256 steps, so a write
  // that altered line ends, NULs or high bytes would show. The data is 316 bytes in all.
  for (int i = 0; i < 300; ++i) png += static_cast<char>(i * 7);
  const fs::path target = h.dir / "chosen.jpg";
  write_file(target, "an older and longer file that must be replaced whole");
  h.dialog->choose(target);
  EXPECT_EQ(h.save(vx::base64::encode(png), "jpg"), quoted("Screenshot saved to: " + target.string()));
  EXPECT_EQ(read_file(target), png);
  EXPECT_TRUE(h.logged("User selected save path: " + target.string()));
  EXPECT_TRUE(h.logged("✅ Screenshot saved to: " + target.string()));
  EXPECT_EQ(h.notifier->shown(), (std::vector<Shown>{{"Screenshot Saved", "Screenshot saved successfully"}}));
  // The directory holds the target alone, so a file written beside it for the replacement would
  // raise the count to 2.
  EXPECT_EQ(std::distance(fs::directory_iterator(h.dir), fs::directory_iterator()), 1) << "no temp file left";
}

// The data is decoded after the user has chosen, so the chosen path is logged even though the save
// then fails. Decoding must finish before the target is opened for writing, or the old file would
// be lost.
TEST(SaveDialogs, BadDataFailsAfterTheDialogAndWritesNothing) {
  struct Case {
    const char* data;
    const char* expected;
  };
  // The symbol is the byte's decimal value and the offset counts from zero: 58 is the colon after
  // "data", and 10 is the line break after "QUJD". "QUI" has 3 characters and "QUJDRA" has 6;
  // neither is a multiple of four and neither is padded.
  const Case cases[] = {
      {"data:image/png;base64,QUJD", "error: Failed to decode base64: Invalid symbol 58, offset 4."},
      {"QUI", "error: Failed to decode base64: Invalid padding"},
      {"QUJDRA", "error: Failed to decode base64: Invalid padding"},
      {"QUJD\nRA==", "error: Failed to decode base64: Invalid symbol 10, offset 4."},
      // Nothing to save is not an empty image: the file the user chose stays as it was.
      {"", "error: Failed to decode base64: Invalid input length: 0"},
  };
  for (const auto& c : cases) {
    Harness h;
    const fs::path target = h.dir / "keep.png";
    write_file(target, "old");
    h.dialog->choose(target);
    EXPECT_EQ(h.save(c.data), c.expected) << c.data;
    EXPECT_EQ(read_file(target), "old") << c.data;
    EXPECT_TRUE(h.logged("User selected save path: " + target.string())) << c.data;
    EXPECT_TRUE(h.notifier->shown().empty()) << c.data;
  }
}

TEST(SaveDialogs, AWriteThatFailsNamesTheSystemsErrorAndLeavesNoTempFile) {
  Harness h;
  const fs::path folder = h.dir / "a folder";
  fs::create_directories(folder);
  h.dialog->choose(folder);
  // A folder cannot be replaced by a file, and Linux reports that as error 21. The number and
  // wording come from the system, so this text is tied to the platform.
  EXPECT_EQ(h.save("QUJD"), "error: Failed to write file: Is a directory (os error 21)");
  EXPECT_TRUE(fs::is_directory(folder));
  // The one entry is the folder itself.
  EXPECT_EQ(std::distance(fs::directory_iterator(h.dir), fs::directory_iterator()), 1) << "no temp file left";
  EXPECT_TRUE(h.notifier->shown().empty());
  // The success line starts with this mark, so none may be logged for a failed write.
  EXPECT_EQ(h.lines_starting("✅"), 0u);
}

TEST(SaveDialogs, ADialogThatCannotBeShownFailsBothCommandsWithoutACancel) {
  Harness h;
  h.dialog->fail("No display to show the save dialog on");
  EXPECT_EQ(h.reply("open_save_dialog"), "error: Failed to show save dialog: No display to show the save dialog on");
  // An answer is used up by one ask, so the failure is queued again for the second command.
  h.dialog->fail("No display to show the save dialog on");
  EXPECT_EQ(h.save("QUJD"), "error: Failed to show save dialog: No display to show the save dialog on");
  // A dialog that could not be shown must not look like a user who declined, either in the reply
  // or in the log.
  EXPECT_EQ(h.lines_starting("No file selected"), 0u);
  EXPECT_EQ(h.lines_starting("User cancelled"), 0u);
}

// A main loop that has ended drops what is posted to it.
class EndedApp final : public vx::shell::FakeApp {
 public:
  // The work is destroyed without being run, so no answer will ever arrive. The asking side has to
  // notice that instead of waiting on.
  void run_on_main(std::function<void()>) override {}
};

TEST(SaveDialogs, AMainLoopThatHasEndedFailsTheWaitInsteadOfHangingIt) {
  EndedApp app;
  auto dialog = std::make_shared<FakeSaveDialog>();
  app.manage<vx::platform::save_dialog::SaveDialog>(dialog);
  auto answer = vx::screenshot::ask_save_path(app, "a.png", kPngFirst);
  ASSERT_FALSE(answer.ok());
  EXPECT_EQ(answer.error(), "Failed to show save dialog: the main thread runs no more work");
  // The request did not reach the dialog: the failure comes from the posting step.
  EXPECT_TRUE(dialog->requests().empty());

  // This app can run work but manages no dialog. The lookup must fail with the same prefix as
  // other dialog failures.
  vx::shell::FakeApp bare;
  auto none = vx::screenshot::ask_save_path(bare, "a.png", kPngFirst);
  ASSERT_FALSE(none.ok());
  EXPECT_TRUE(none.error().starts_with("Failed to show save dialog: ")) << none.error();
}

// The dialog belongs to the main thread; the asking thread waits for it there.
class ThreadNotingDialog final : public vx::platform::save_dialog::SaveDialog {
 public:
  vx::Result<std::optional<fs::path>> ask(std::string, std::vector<FileFilter>, std::string) override {
    // Noted inside the call, so it shows where the dialog ran and not where it was asked for.
    asked_on = std::this_thread::get_id();
    return std::optional<fs::path>(path);
  }
  fs::path path;
  std::thread::id asked_on;
};

TEST(SaveDialogs, TheDialogRunsOnTheMainThreadWhileTheTaskWaits) {
  Harness h;
  auto dialog = std::make_shared<ThreadNotingDialog>();
  dialog->path = h.dir / "from-main.png";
  // A separate app from the harness's, so that this dialog is the one found. The harness still
  // supplies the screenshot state and the directory.
  vx::shell::FakeApp app;  // its main thread is this one
  app.manage<vx::platform::save_dialog::SaveDialog>(dialog);
  // Set after the result is stored, so the loop cannot end before the result is complete.
  std::atomic<bool> done = false;
  vx::Result<std::string> result = std::string();
  std::thread task([&] {
    result = vx::screenshot::save_screenshot_with_dialog(app, *h.s, "QUJD", std::nullopt);
    done = true;
  });
  // The task blocks until its dialog has run here, so this thread has to keep pumping. Joining
  // straight away would leave both threads waiting for each other.
  while (!done) {
    // With nothing posted yet, a short sleep keeps the loop from spinning.
    if (app.pump() == 0) std::this_thread::sleep_for(1ms);
  }
  task.join();
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_EQ(dialog->asked_on, std::this_thread::get_id());
  EXPECT_EQ(read_file(dialog->path), "ABC");
}

// A replacement that renames a new file over the given path would turn the link into a plain file
// and lose the 0640 mode. Both have to survive.
TEST(SaveDialogs, ReplacingKeepsTheFilesPermissionsAndWritesThroughALink) {
  Harness h;
  const fs::path real = h.dir / "real.png";
  write_file(real, "old");
  ::chmod(real.c_str(), 0640);
  const fs::path link = h.dir / "link.png";
  fs::create_symlink(real, link);
  const std::string bytes = "new bytes";
  // The link is passed, not the file it points to; the bytes must land in the real file.
  ASSERT_TRUE(vx::screenshot::write_file_replacing(
      link, std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size())));
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(read_file(real), bytes);
  struct stat st {};
  ASSERT_EQ(::stat(real.c_str(), &st), 0);
  // The mask drops the file-type bits, leaving the permission and special bits.
  EXPECT_EQ(st.st_mode & 07777, 0640u);

  // The mode of a new file depends on the umask, which belongs to the whole process. Setting 022
  // makes it predictable: 0666 without 022 is 0644. The previous value is put back right after the
  // write.
  const mode_t mask = ::umask(022);
  const fs::path fresh = h.dir / "fresh.png";
  ASSERT_TRUE(vx::screenshot::write_file_replacing(
      fresh, std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size())));
  ::umask(mask);
  ASSERT_EQ(::stat(fresh.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
}

}  // namespace
