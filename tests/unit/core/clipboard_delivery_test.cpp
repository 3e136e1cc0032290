// Clipboard copies, desktop notifications and the page commands over them, on the fake clipboard,
// the fake notifier and a manual runtime whose clock times the writes.
#include <gtest/gtest.h>

#include <array>
#include <thread>

#include "platform/clipboard/fake_clipboard.hpp"
#include "platform/notifications/fake_notifier.hpp"
#include "screenshot/clipboard_commands.hpp"
#include "screenshot/clipboard_copy.hpp"
#include "screenshot/desktop_notifications.hpp"
#include "screenshot/screenshots.hpp"
#include "shell/fake_app.hpp"
#include "support/base64.hpp"
#include "support/log.hpp"

namespace {

using namespace std::chrono_literals;
using vx::log::Level;
using vx::platform::clipboard::ClipContent;
using vx::platform::clipboard::ClipImage;
using vx::platform::clipboard::FakeClipboard;
using vx::platform::notifications::FakeNotifier;
using vx::platform::notifications::Shown;
using vx::screenshot::CopyMember;

constexpr const char* kTarget = "vexamora_lib::screenshot";
// Compared in full, title and body, so a change of wording in the code shows up in these tests.
const Shown kCopied{"Screenshot Copied", "The screenshot has been copied to your clipboard"};
const Shown kCopyFailed{"Copy Failed", "Failed to copy screenshot to clipboard"};

// One log record without its target, comparable as a whole so that tests can match an entire
// expected list, levels and order included.
struct Line {
  Level level;
  std::string message;
  bool operator==(const Line&) const = default;
};

// Lets gtest print a failed comparison as readable records instead of raw bytes.
std::ostream& operator<<(std::ostream& out, const Line& line) {
  return out << vx::log::level_name(line.level) << " " << line.message;
}

// ---- independent PNG files: stored (uncompressed) deflate blocks, our own checksums ----

uint32_t crc32(const std::vector<uint8_t>& bytes, std::size_t from) {
  uint32_t crc = 0xffffffffu;
  for (std::size_t i = from; i < bytes.size(); ++i) {
    crc ^= bytes[i];
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

// Most significant byte first, as PNG and the zlib trailer need it: 1 becomes 0, 0, 0, 1.
void put32(std::vector<uint8_t>& out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(uint8_t(v >> shift));
}

// Appends length, type, data and checksum. The length counts the data alone, while the checksum
// covers type and data, so start is taken after the length has been written.
void chunk(std::vector<uint8_t>& png, const char* type, const std::vector<uint8_t>& data) {
  put32(png, uint32_t(data.size()));
  const std::size_t start = png.size();
  png.insert(png.end(), type, type + 4);
  png.insert(png.end(), data.begin(), data.end());
  put32(png, crc32(png, start));
}

// A PNG of the given header whose rows (each with its filter byte) are stored as they are.
std::vector<uint8_t> png_file(uint32_t width, uint32_t height, uint8_t depth, uint8_t colour,
                              const std::vector<uint8_t>& raw_rows) {
  // Nothing compares raw_rows with the header, so a caller can announce a huge image and supply a
  // single byte.
  std::vector<uint8_t> png = {0x89, 'P', 'N', 'G', 0x0d, 0x0a, 0x1a, 0x0a};
  std::vector<uint8_t> header;
  put32(header, width);
  put32(header, height);
  // Bit depth and colour type, then zeros for the compression method, the filter method and no
  // interlacing.
  header.insert(header.end(), {depth, colour, 0, 0, 0});
  chunk(png, "IHDR", header);
  std::vector<uint8_t> z = {0x78, 0x01};
  std::size_t at = 0;
  // A do-while so that empty input still yields one block marked as last; a deflate stream without
  // a final block would be invalid.
  do {
    const std::size_t n = std::min<std::size_t>(65535, raw_rows.size() - at);
    const bool last = at + n == raw_rows.size();
    // The first byte is the last-block flag with block type 0, stored. Then come the length and
    // its complement, low byte first, which caps a block at 65535 bytes. For the 9 bytes of the
    // two-pixel image this is 01 09 00 F6 FF.
    z.insert(z.end(), {uint8_t(last), uint8_t(n), uint8_t(n >> 8), uint8_t(~n), uint8_t(~n >> 8)});
    z.insert(z.end(), raw_rows.begin() + long(at), raw_rows.begin() + long(at + n));
    at += n;
  } while (at < raw_rows.size());
  // Adler-32 over the uncompressed bytes, kept modulo the prime 65521. The trailer holds b in its
  // upper half and a in its lower half.
  uint32_t a = 1, b = 0;
  for (uint8_t byte : raw_rows) {
    a = (a + byte) % 65521;
    b = (b + a) % 65521;
  }
  put32(z, b << 16 | a);
  chunk(png, "IDAT", z);
  chunk(png, "IEND", {});
  return png;
}

std::string base64_of(const std::vector<uint8_t>& bytes) { return vx::base64::encode(bytes); }

// 2×1 RGBA: opaque red, half-transparent blue.
const std::vector<uint8_t> kTwoPixels = {255, 0, 0, 255, 0, 0, 255, 128};
// The leading 0 is the row's filter byte, meaning no filter, so the decoded pixels have to equal
// kTwoPixels exactly.
std::vector<uint8_t> two_pixel_png() {
  std::vector<uint8_t> rows = {0};
  rows.insert(rows.end(), kTwoPixels.begin(), kTwoPixels.end());
  return png_file(2, 1, 8, 6, rows);
}

struct Delivery : testing::Test {
  // Shared by the runtime and the screenshot services. It moves only when a test advances it,
  // which makes the logged durations exact.
  std::shared_ptr<vx::ManualClock> clock = std::make_shared<vx::ManualClock>();
  vx::ManualRuntime rt{clock};
  vx::shell::FakeApp app;
  std::shared_ptr<FakeClipboard> clipboard = std::make_shared<FakeClipboard>();
  std::shared_ptr<FakeNotifier> notifier = std::make_shared<FakeNotifier>();
  std::shared_ptr<vx::log::CapturingSink> logs = std::make_shared<vx::log::CapturingSink>();
  // Guards reports inside the callback. The tests read reports after the runtime has gone idle,
  // without taking the lock.
  std::mutex mu;
  std::vector<std::string> reports;

  // Registers the services and both fakes with the app, which is where the code under test looks
  // them up.
  void SetUp() override {
    rt.set_panic_handler([](std::string_view) {});  // a job that throws is a case of its own here
    vx::log::reset_logger_for_tests();
    vx::log::install_logger(logs);
    vx::screenshot::ScreenshotServices services;
    services.clock = clock;
    services.report_error = [this](const std::string& m) {
      std::lock_guard lock(mu);
      reports.push_back(m);
    };
    app.manage(std::make_shared<vx::screenshot::Screenshots>(std::move(services)));
    // Managed under the interface type named in the template argument, not as FakeClipboard, so
    // that code asking for a Clipboard finds it.
    app.manage<vx::platform::clipboard::Clipboard>(clipboard);
    app.manage<vx::platform::notifications::Notifier>(notifier);
  }
  void TearDown() override { vx::log::reset_logger_for_tests(); }

  // Records of other targets are left out, so an empty result says that the screenshot code logged
  // nothing, not that the log is empty.
  std::vector<Line> lines() const {
    std::vector<Line> out;
    for (const auto& r : logs->records()) {
      if (r.target == kTarget) out.push_back({r.level, r.message});
    }
    return out;
  }

  // Runs a command body as the dispatcher would: a task on the runtime, answered when it ends.
  template <class F>
  vx::lib::CommandResult call(F body) {
    // Runs the body as a task and returns once that task has ended. Jobs that the body started
    // without waiting for them may still be queued afterwards, and several tests depend on that.
    return rt.block_on(rt.spawn_task(std::move(body)));
  }

  // Starts the copy from inside a runtime task, because without a current runtime the notification
  // takes another path. Draining the runtime then completes the write as well as the notification.
  void copy(CopyMember member, vx::image::Rgba image) {
    rt.spawn([this, member, image = std::move(image)]() mutable {
      vx::screenshot::copy_image_in_background(app, member, std::move(image));
    });
    rt.run_until_idle();
  }
};

vx::image::Rgba small_image() { return {2, 1, kTwoPixels}; }

// ---- the background image copy ----

struct MemberCase {
  // What one way of copying is expected to log and report. The three members share the write but
  // differ in wording, timing and handling of errors.
  CopyMember member;
  std::string copied;  // the success record
  std::string failed;  // the failure record
  bool reported;       // failure also sent to error reporting
  bool refusal_logged;
};

// The failure texts contain "held by another program", so a test that uses the failed column has
// to make the clipboard fail with just that message. The two capture members log the time taken;
// the page image logs no time but sends its failure to error reporting.
const std::vector<MemberCase> kMembers = {
    {CopyMember::FullMonitor, "⏱️ [BG] Copied to clipboard in 37ms",
     "❌ [BG] Failed to set clipboard image: held by another program", false, true},
    {CopyMember::Area, "⏱️ [BG] Copied to clipboard in 37ms",
     "❌ [BG] Failed to set clipboard image: held by another program", false, true},
    {CopyMember::PageImage, "📋 Image copied to clipboard", "❌ Failed to set clipboard image: held by another program",
     true, false},
};

TEST_F(Delivery, EachMemberWritesTimesAndNotifies) {
  for (const auto& c : kMembers) {
    SCOPED_TRACE(int(c.member));
    logs->clear();
    // The clock moves inside the write itself, so the 37 ms in the record can come only from
    // timing that spans the write.
    clipboard->during_write([this] { clock->advance(37ms); });
    // The notifier keeps its list through the loop, unlike the log, so the count is taken relative
    // to this.
    const auto before = notifier->shown().size();
    copy(c.member, small_image());
    EXPECT_EQ(clipboard->contents(), ClipContent(ClipImage{2, 1, kTwoPixels}));
    EXPECT_EQ(lines(), (std::vector<Line>{{Level::Info, c.copied}}));
    ASSERT_EQ(notifier->shown().size(), before + 1);
    EXPECT_EQ(notifier->shown().back(), kCopied);
  }
  EXPECT_TRUE(reports.empty());
}

// The mend: the page has already been told the copy worked, so the user hears of the failure.
TEST_F(Delivery, AFailedWriteIsRecordedAndShownAsCopyFailed) {
  for (const auto& c : kMembers) {
    SCOPED_TRACE(int(c.member));
    logs->clear();
    reports.clear();
    clipboard->fail_next("held by another program");
    copy(c.member, small_image());
    EXPECT_EQ(lines(), (std::vector<Line>{{Level::Error, c.failed}}));
    // The reported text is the logged one without its leading cross mark.
    EXPECT_EQ(reports, c.reported ? std::vector<std::string>{"Failed to set clipboard image: held by another program"}
                                  : std::vector<std::string>{});
    EXPECT_EQ(notifier->shown().back(), kCopyFailed);
  }
  // No failed write may leave anything on the clipboard, not even an empty image.
  EXPECT_FALSE(clipboard->contents().has_value());
  // Not a single "Screenshot Copied" for a write that failed.
  for (const auto& shown : notifier->shown()) EXPECT_EQ(shown, kCopyFailed);
}

TEST_F(Delivery, AWarningMarkInTheErrorLowersTheRecordToWarn) {
  // The mark inside the clipboard's own error text lowers the level. The message is still passed
  // on unchanged behind the usual failure prefix.
  clipboard->fail_next("⚠ clipboard busy");
  copy(CopyMember::Area, small_image());
  EXPECT_EQ(lines(), (std::vector<Line>{{Level::Warn, "❌ [BG] Failed to set clipboard image: ⚠ clipboard busy"}}));
}

TEST_F(Delivery, AWriteUnderAMillisecondIsLoggedAsZero) {
  // Durations are cut down to whole milliseconds, not rounded: 999 µs gives 0ms, where rounding
  // would give 1ms.
  clipboard->during_write([this] { clock->advance(999us); });
  copy(CopyMember::FullMonitor, small_image());
  EXPECT_EQ(lines(), (std::vector<Line>{{Level::Info, "⏱️ [BG] Copied to clipboard in 0ms"}}));
}

TEST_F(Delivery, ARefusedNotificationIsLoggedByCaptureCopiesOnly) {
  for (const auto& c : kMembers) {
    SCOPED_TRACE(int(c.member));
    logs->clear();
    notifier->fail_next("Too many notifications");
    copy(c.member, small_image());
    // The clock stands still here, so the capture members log 0ms in place of the 37ms in the
    // table. The page image text has no time and can be used as it is.
    std::vector<Line> expected = {
        {Level::Info, c.member == CopyMember::PageImage ? c.copied : "⏱️ [BG] Copied to clipboard in 0ms"}};
    if (c.refusal_logged) {
      // The phrase appears twice on purpose: once from the log line and once from the error that
      // the notification call returns.
      expected.push_back(
          {Level::Error, "❌ Failed to show notification: Failed to show notification: Too many notifications"});
    }
    EXPECT_EQ(lines(), expected);
    // The image stays on the clipboard.
    EXPECT_EQ(clipboard->contents(), ClipContent(ClipImage{2, 1, kTwoPixels}));
  }
}

TEST_F(Delivery, TheCallerGoesOnBeforeTheWriteAndTwoCopiesBothLand) {
  rt.spawn([this] {
    vx::screenshot::copy_image_in_background(app, CopyMember::Area, {1, 1, {1, 2, 3, 4}});
    vx::screenshot::copy_image_in_background(app, CopyMember::Area, {1, 1, {5, 6, 7, 8}});
    // Both jobs are queued, neither has written.
    EXPECT_FALSE(clipboard->contents().has_value());
  });
  rt.run_until_idle();
  // Both writes are carried out, in the order they were started, so the second image is the one
  // left on the clipboard. Neither copy replaces or cancels the other while queued.
  EXPECT_EQ(clipboard->writes().size(), 2u);
  EXPECT_EQ(clipboard->contents(), ClipContent(ClipImage{1, 1, {5, 6, 7, 8}}));
  EXPECT_EQ(notifier->shown(), (std::vector<Shown>{kCopied, kCopied}));
}

// A job run where no runtime is: only the full-monitor member notifies, on a thread of its own.
TEST_F(Delivery, WithoutARuntimeOnlyTheFullMonitorCopyNotifies) {
  for (const auto& c : kMembers) {
    SCOPED_TRACE(int(c.member));
    logs->clear();
    // run_image_copy is called straight from the test's thread, outside any task of rt, and that
    // is what makes this the case without a runtime.
    auto services = vx::screenshot::CopyServices::of(app);
    int threads = 0;
    // Stands in for the function that starts a real thread: it counts the calls and notifies at
    // once, so the result can be checked without waiting.
    services.notification_thread = [&threads](vx::screenshot::NotifierPtr n) {
      ++threads;
      vx::screenshot::notify_screenshot_copied(n, vx::screenshot::WhenRefused::Log);
    };
    const bool full = c.member == CopyMember::FullMonitor;
    const auto before = notifier->shown().size();
    vx::screenshot::run_image_copy(services, c.member, small_image());
    EXPECT_EQ(threads, full ? 1 : 0);
    EXPECT_EQ(notifier->shown().size(), before + (full ? 1 : 0));
    // The other two members must not queue a notification on a runtime they are not running on.
    EXPECT_EQ(rt.pending(), 0u);
  }
  // The thread's notification logs its refusal like the task's.
  auto services = vx::screenshot::CopyServices::of(app);
  services.notification_thread = [](vx::screenshot::NotifierPtr n) {
    vx::screenshot::notify_screenshot_copied(n, vx::screenshot::WhenRefused::Log);
  };
  notifier->fail_next("no server");
  vx::screenshot::run_image_copy(services, CopyMember::FullMonitor, small_image());
  EXPECT_TRUE(logs->contains(Level::Error, kTarget,
                             "❌ Failed to show notification: Failed to show notification: no server"));
}

TEST_F(Delivery, TheDefaultNotificationThreadShowsTheCopiedNotification) {
  vx::screenshot::copied_notification_thread(notifier);
  // The thread is never joined; its one notification is what the test waits for.
  for (int i = 0; i < 500 && notifier->shown().empty(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(notifier->shown(), (std::vector<Shown>{kCopied}));
}

// ---- notifications ----

TEST_F(Delivery, SavedNotificationDropsItsRefusal) {
  // The refusal hits the first of the two notifications. The second gets through, so one entry is
  // shown, and the empty log proves that the refusal was dropped silently.
  notifier->fail_next("Too many notifications");
  rt.spawn([this] { vx::screenshot::start_notify_screenshot_saved(app); });
  rt.spawn([this] { vx::screenshot::start_notify_screenshot_saved(app); });
  rt.run_until_idle();
  EXPECT_EQ(notifier->shown(), (std::vector<Shown>{{"Screenshot Saved", "Screenshot saved successfully"}}));
  EXPECT_TRUE(lines().empty());
}

TEST_F(Delivery, ShowNotificationPassesThePageTextsUnchanged) {
  // Empty texts, markup characters, quotes and a line break all have to reach the notifier as they
  // are, neither escaped nor trimmed.
  const std::vector<Shown> cases = {{"Copy Failed", "Failed to copy screenshot to clipboard"},
                                    {"", ""},
                                    {"Profile Updated", "a < b & \"c\"\nnext line"}};
  for (const auto& c : cases) {
    auto answer = call([&] { return vx::screenshot::show_notification(app, c.title, c.body); });
    ASSERT_TRUE(answer.ok()) << answer.error();
    EXPECT_EQ(*answer, vx::json::Value());
  }
  EXPECT_EQ(notifier->shown(), cases);
  notifier->fail_next("Server is busy");
  auto refused = call([&] { return vx::screenshot::show_notification(app, "t", "b"); });
  ASSERT_FALSE(refused.ok());
  // Unlike the background notifications, this command hands the refusal back to the page as its
  // error and logs nothing.
  EXPECT_EQ(refused.error(), "Failed to show notification: Server is busy");
  EXPECT_TRUE(lines().empty());
}

// ---- copy_image_to_clipboard ----

TEST_F(Delivery, ImageCommandAnswersBeforeTheWriteAndTheWriteHoldsThePixels) {
  const std::string text = base64_of(two_pixel_png());
  auto answer = call([&] { return vx::screenshot::copy_image_to_clipboard(app, text); });
  ASSERT_TRUE(answer.ok()) << answer.error();
  EXPECT_EQ(*answer, vx::json::Value("Screenshot copied to clipboard."));
  // The command has decoded the image and answered, but its write is still a queued job. A bad
  // image can therefore be answered with an error, whereas a failed write can no longer reach the
  // answer.
  EXPECT_FALSE(clipboard->contents().has_value());
  EXPECT_EQ(rt.pending(), 1u);  // the job, not yet run
  rt.run_until_idle();
  EXPECT_EQ(clipboard->contents(), ClipContent(ClipImage{2, 1, kTwoPixels}));
  EXPECT_EQ(notifier->shown(), (std::vector<Shown>{kCopied}));
  EXPECT_EQ(lines(), (std::vector<Line>{{Level::Info, "📋 Image copied to clipboard"}}));
}

TEST_F(Delivery, ImageCommandRefusesWhatIsNotStrictBase64OfAPng) {
  const std::string png = base64_of(two_pixel_png());
  const std::string unpadded = base64_of({1, 2, 3, 4});  // "AQIDBA=="
  const std::vector<uint8_t> jpeg = {0xFF, 0xD8, 0xFF, 0xE0, 0, 0x10, 'J', 'F', 'I', 'F', 0, 1, 1, 0, 0, 1, 0, 1, 0, 0};
  struct Case {
    std::string input;
    std::string error;  // exact, or the prefix when it ends in ": "
  };
  // ":" is byte 58 at offset 4 of "data:". QUJDR has five symbols, and the one left over carries 6
  // bits, too few for a byte. In QR== the R stands for 010001, whose low four bits would be thrown
  // away and must be zero, so symbol 82 at offset 1 is refused. The empty string is valid base64
  // of nothing and fails as a PNG instead, as does a JPEG header.
  const std::vector<Case> cases = {
      {"data:image/png;base64," + png, "Failed to decode base64: Invalid symbol 58, offset 4."},
      {unpadded.substr(0, unpadded.size() - 2), "Failed to decode base64: Invalid padding"},
      {"QUJD\nREVG", "Failed to decode base64: Invalid symbol 10, offset 4."},
      {"QUJDR", "Failed to decode base64: Invalid input length: 5"},
      {"QR==", "Failed to decode base64: Invalid last symbol 82, offset 1."},
      {"", "Failed to decode PNG image: "},
      {base64_of(jpeg), "Failed to decode PNG image: "},
      {base64_of({1, 2, 3}), "Failed to decode PNG image: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input.substr(0, 40));
    auto answer = call([&] { return vx::screenshot::copy_image_to_clipboard(app, c.input); });
    ASSERT_FALSE(answer.ok());
    // An entry that ends in ": " is a prefix, as the rest is the decoder's own wording. The size
    // check makes sure that some reason does follow.
    if (c.error.ends_with(": ")) {
      EXPECT_TRUE(answer.error().starts_with(c.error)) << answer.error();
      EXPECT_GT(answer.error().size(), c.error.size()) << "the decoder says why";
    } else {
      EXPECT_EQ(answer.error(), c.error);
    }
    EXPECT_EQ(rt.pending(), 0u) << "no job for a refused image";
  }
  rt.run_until_idle();
  EXPECT_TRUE(clipboard->writes().empty());
  EXPECT_TRUE(notifier->shown().empty());
  EXPECT_TRUE(lines().empty());
}

TEST_F(Delivery, SixteenBitGreyBecomesEightBitRgba) {
  // 1×3 grey, 16 bits a sample, big-endian: 65535, 129, 128.
  const std::vector<uint8_t> rows = {0, 0xFF, 0xFF, 0, 0x00, 0x81, 0, 0x00, 0x80};
  // Each row is a filter byte and one sample. Samples are scaled by 1/257 and rounded: 129 gives
  // 0.502 and becomes 1, 128 gives 0.498 and becomes 0. Keeping just the high byte would turn both
  // into 0. Grey is repeated over the three colours with alpha 255.
  auto answer = call([&] { return vx::screenshot::copy_image_to_clipboard(app, base64_of(png_file(1, 3, 16, 0, rows))); });
  ASSERT_TRUE(answer.ok()) << answer.error();
  rt.run_until_idle();
  EXPECT_EQ(clipboard->contents(), ClipContent(ClipImage{1, 3, {255, 255, 255, 255, 1, 1, 1, 255, 0, 0, 0, 255}}));
}

// The limit is on the decoded pixels and is met from the header: the pixel data here is a stub.
TEST_F(Delivery, ImageCommandRefusesPixelsOverTheLimitBeforeReadingThem) {
  const uint32_t width = 16384, height = 8193;  // 536,936,448 bytes of RGBA
  // Keeps the test meaningful if the limit is raised. An image below the limit would fail too, for
  // its missing rows, and with the same prefix, so the check would pass for the wrong reason.
  static_assert(uint64_t{16384} * 8193 * 4 > vx::screenshot::kPageImageMemoryLimit);
  auto answer = call([&] { return vx::screenshot::copy_image_to_clipboard(app, base64_of(png_file(width, height, 8, 6, {0}))); });
  ASSERT_FALSE(answer.ok());
  EXPECT_TRUE(answer.error().starts_with("Failed to decode PNG image: ")) << answer.error();
  EXPECT_EQ(rt.pending(), 0u);
}

// ---- copy_text_to_clipboard ----

TEST_F(Delivery, TextCommandWaitsForItsWriteAndAnswersItsOutcome) {
  // Three characters, five bytes.
  auto answer = call([&] { return vx::screenshot::copy_text_to_clipboard(app, "añ€"); });
  ASSERT_TRUE(answer.ok()) << answer.error();
  EXPECT_EQ(*answer, vx::json::Value("Text copied to clipboard."));
  // Checked without draining the runtime first: the write has to be finished by the time the
  // command answers, unlike the image command. The log counts characters, not bytes.
  EXPECT_EQ(clipboard->contents(), ClipContent(std::string("añ€")));
  EXPECT_EQ(lines(), (std::vector<Line>{{Level::Info, "📋 Copied 3 characters to clipboard"}}));

  // Empty text is a real write: the clipboard then holds an empty string, which is different from
  // holding nothing.
  answer = call([&] { return vx::screenshot::copy_text_to_clipboard(app, ""); });
  ASSERT_TRUE(answer.ok()) << answer.error();
  EXPECT_EQ(clipboard->contents(), ClipContent(std::string()));

  logs->clear();
  clipboard->fail_next("The clipboard refused ownership");
  answer = call([&] { return vx::screenshot::copy_text_to_clipboard(app, "lost"); });
  ASSERT_FALSE(answer.ok());
  // Since the command waits, the failure goes back as its answer, and it is neither logged nor
  // shown as a notification.
  EXPECT_EQ(answer.error(), "Failed to set clipboard text: The clipboard refused ownership");
  EXPECT_TRUE(lines().empty());
  EXPECT_TRUE(notifier->shown().empty());  // text copies never notify
}

TEST_F(Delivery, TextJobEndingWithoutAResultIsAClipboardTaskFailure) {
  // The exception ends the job before it has a result. The waiting command has to turn that into
  // an error answer of its own, distinct from a write that the clipboard refused.
  clipboard->during_write([] { throw std::runtime_error("display went away"); });
  auto answer = call([&] { return vx::screenshot::copy_text_to_clipboard(app, "x"); });
  ASSERT_FALSE(answer.ok());
  EXPECT_EQ(answer.error(), "Clipboard task failed: display went away");
}

// On the real runtime the text job runs on a blocking thread, not on the command's worker.
TEST(TextCopyOnThePool, RunsOnTheBlockingPool) {
  // With a single worker, a thread other than the command's cannot be a second worker, so
  // differing ids show that the write left the worker threads.
  vx::PoolRuntime pool(vx::PoolOptions{.workers = 1});
  vx::shell::FakeApp app;
  auto clipboard = std::make_shared<FakeClipboard>();
  app.manage<vx::platform::clipboard::Clipboard>(clipboard);
  // Set on two other threads and read here after get(). That order holds because the command
  // answers only once its write is done.
  std::thread::id writer, command;
  clipboard->during_write([&] { writer = std::this_thread::get_id(); });
  auto answer = pool.spawn_task([&] {
                      command = std::this_thread::get_id();
                      return vx::screenshot::copy_text_to_clipboard(app, "pooled");
                    }).get();
  ASSERT_TRUE(answer.ok()) << answer.error();
  EXPECT_NE(writer, command);
  EXPECT_EQ(clipboard->contents(), ClipContent(std::string("pooled")));
}

}  // namespace
