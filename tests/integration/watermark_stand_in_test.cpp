// The start-up sync against the service stand-in: the demo user's watermark, saved there with its
// picture, arrives in watermark.json; switched off, the next sync removes the file; a picture
// that fails twice still arrives on the third attempt.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>

#include "integration/shell_test_support.hpp"
#include "integration/stand_in_watermarks.hpp"
#include "integration/tray_watcher.hpp"
#include "shell/fake_app.hpp"
#include "support/base64.hpp"
#include "support/image.hpp"
#include "support/web_url.hpp"
#include "watermark/local_store.hpp"
#include "watermark/startup_sync.hpp"

namespace vxtest {
namespace {

namespace fs = std::filesystem;

// Gives each test a fresh folder of its own. mkdtemp overwrites the six X's inside `pattern`
// itself, so the template has to be a writable string; an empty path means the folder could not be
// made, and callers assert on that before using it.
fs::path make_home() {
  std::string pattern = (fs::temp_directory_path() / "vx-watermark-stand-in-XXXXXX").string();
  return ::mkdtemp(pattern.data()) ? fs::path(pattern) : fs::path();
}

TEST(WatermarkStandIn, TheDemoUsersWatermarkSyncsIntoTheFileAndLeavesItWhenSwitchedOff) {
  const fs::path home = make_home();
  ASSERT_FALSE(home.empty());
  StandIn service(home, /*test_controls=*/true);
  ASSERT_FALSE(service.origin().empty()) << service.output();
  const DemoSession session = demo_sign_in(service);
  ASSERT_FALSE(session.access_token.empty()) << service.output();

  // 16 by 8 pixels at four bytes each, 512 bytes in all, every one set to 200.
  std::vector<uint8_t> pixels(16 * 8 * 4, 200);
  const auto encoded = vx::image::encode_png(pixels, 16, 8, 6);
  ASSERT_TRUE(encoded.ok());
  // Kept for the whole test: the same bytes are uploaded here and later compared with the picture
  // in the local file.
  const std::string png(encoded->begin(), encoded->end());
  const vx::json::Value saved = add_watermark(service, session, "Logo", png, /*enabled=*/true);
  ASSERT_TRUE(saved.is_object()) << service.output();
  const std::string id = *saved.find("id")->as_string();
  const std::string image_url = *saved.find("image_url")->as_string();

  const fs::path data = home / "data" / "com.vexamora.app";
  vx::shell::FakeApp app(data);
  vx::watermark::WatermarkServices services;
  services.hosts = {{}, "", /*loopback=*/true};
  std::vector<vx::Clock::duration> pauses;
  // Records each requested wait and returns at once, so the retries take no real time and can be
  // counted below.
  services.pause = [&](vx::Clock::duration d) { pauses.push_back(d); };
  // Hands the sync the signed-in session's token directly, so this test needs no stored tokens.
  services.access_token = [&](vx::shell::App&) { return vx::Result<std::string>(session.access_token); };
  services.api_base = service.origin() + "/api/v1";

  ASSERT_TRUE(vx::watermark::sync_watermark_at_startup(app, services, session.user_id).ok());
  auto stored = vx::watermark::load_local_watermarks(data / "watermark.json");
  ASSERT_EQ(stored.size(), 1u) << service.output();
  EXPECT_EQ(stored[0].id, id);
  EXPECT_EQ(stored[0].user_id, session.user_id);
  EXPECT_EQ(stored[0].name, "Logo");
  EXPECT_TRUE(stored[0].enabled);
  EXPECT_EQ(stored[0].image_url, image_url);
  // The picture is stored inline as a data URL, so this comparison covers every byte that was
  // uploaded.
  EXPECT_EQ(stored[0].image_data, "data:image/png;base64," + vx::base64::encode(png));
  // Masking with perms::all and comparing for equality means one extra group or other bit fails
  // the test, not just a missing owner bit.
  EXPECT_EQ(fs::status(data / "watermark.json").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);

  // The file exists from the first sync, so its absence afterwards shows a removal and not merely
  // that nothing was written.
  ASSERT_TRUE(toggle_watermark(service, session, id, false));
  ASSERT_TRUE(vx::watermark::sync_watermark_at_startup(app, services, session.user_id).ok());
  EXPECT_FALSE(fs::exists(data / "watermark.json"));

  // Two failures of the picture: the third attempt brings it.
  ASSERT_TRUE(toggle_watermark(service, session, id, true));
  const auto url = vx::web_url::parse(image_url);
  ASSERT_TRUE(url);
  std::string path;
  // The fault is set by path alone, so the path is rebuilt from the parsed URL: segments "a" and
  // "b" give "/a/b".
  for (const auto& segment : url->path) path += "/" + segment;
  ASSERT_TRUE(service.post("/_test/faults", vx::json::Value::object({{"path", path}, {"count", 2}, {"status", 503}})).ok());
  // Drops anything the earlier syncs recorded, so the count below belongs to this sync alone.
  pauses.clear();
  ASSERT_TRUE(vx::watermark::sync_watermark_at_startup(app, services, session.user_id).ok());
  stored = vx::watermark::load_local_watermarks(data / "watermark.json");
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].image_data, "data:image/png;base64," + vx::base64::encode(png));
  // One pause between attempts: fail, pause, fail, pause, success.
  EXPECT_EQ(pauses.size(), 2u);

  service.stop();
  std::error_code ec;
  fs::remove_all(home, ec);
}

// The real program, started with stored tokens: its main page signs the user in again and runs the
// sync, which brings the service's watermark into watermark.json.
TEST(WatermarkStandIn, TheProgramSyncsTheSignedInUsersWatermarksAtStart) {
  ASSERT_TRUE(has_display()) << "integration tests need a display: run tools/test";
  const fs::path home = make_home();
  ASSERT_FALSE(home.empty());
  StandIn service(home, /*test_controls=*/false);
  ASSERT_FALSE(service.origin().empty()) << service.output();
  const DemoSession session = demo_sign_in(service);
  ASSERT_FALSE(session.access_token.empty()) << service.output();
  std::vector<uint8_t> pixels(8 * 8 * 4, 90);
  const auto png = vx::image::encode_png(pixels, 8, 8, 6);
  ASSERT_TRUE(png.ok());
  ASSERT_TRUE(add_watermark(service, session, "Logo", std::string(png->begin(), png->end()), true).is_object());

  const fs::path data = home / "data" / "com.vexamora.app";
  fs::create_directories(data);
  fs::permissions(data, fs::perms::owner_all);
  // The expiry is in seconds since the epoch, ten minutes ahead, so the token is still current
  // when the program reads it.
  const std::string record = vx::json::write_compact(vx::json::Value::object(
      {{"access_token", session.access_token},
       {"refresh_token", session.refresh_token},
       {"expires_at", static_cast<std::uint64_t>(std::time(nullptr)) + 600},
       {"user_id", session.user_id}}));
  // Mode 0600 applies only when open creates the file, which it does here because the home folder
  // is new.
  const int fd = ::open((data / "tokens.json").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, record.data(), record.size()), static_cast<ssize_t>(record.size()));
  ::close(fd);

  // A bus of the test's own with a notification area, so start-up takes its usual road.
  PrivateBus bus;
  ASSERT_FALSE(bus.address().empty());
  LoopThread panel;
  std::unique_ptr<StatusNotifierWatcher> watcher;
  // GDBus delivers a served object's calls to the thread-default context it was registered under.
  // Building the watcher on the panel's thread lets that loop answer the program while this thread
  // blocks.
  panel.invoke([&] { watcher = std::make_unique<StatusNotifierWatcher>(bus.address(), true); });
  const auto log = home / "program.txt";
  auto argv = program_in(home, log);
  // The exports go in front of the existing shell command so the program inherits them. The single
  // quotes keep characters in the bus address, such as semicolons, from being read by the shell.
  argv[2] = "export DBUS_SESSION_BUS_ADDRESS='" + bus.address() + "' VEXAMORA_SERVICE_URL='" + service.origin() +
            "'; " + argv[2];
  Process app(argv);

  // The sync happens in another process, so the log line is the signal that watermark.json can be
  // read.
  EXPECT_TRUE(wait_until([&] { return read_file(log).find("✅ Synced 1 watermark(s) from API") != std::string::npos; },
                         std::chrono::seconds(60)))
      << read_file(log);
  const auto stored = vx::watermark::load_local_watermarks(data / "watermark.json");
  ASSERT_EQ(stored.size(), 1u) << read_file(log);
  EXPECT_EQ(stored[0].name, "Logo");
  EXPECT_EQ(stored[0].image_data, "data:image/png;base64," + vx::base64::encode(std::string(png->begin(), png->end())));

  app.signal(SIGTERM);
  EXPECT_EQ(app.wait(), 0) << read_file(log);
  // The watcher goes on the thread that built it, while the panel's loop still runs to carry out
  // the call, and after the program has exited.
  panel.invoke([&] { watcher.reset(); });
  service.stop();
  std::error_code ec;
  fs::remove_all(home, ec);
}

}  // namespace
}  // namespace vxtest
