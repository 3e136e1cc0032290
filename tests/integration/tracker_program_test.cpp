// The real program signed in to the stand-in with "start logging on startup" on: the main page
// starts logging by itself, the tracker samples the program's own window, a picture is taken,
// uploaded with its record and removed, the tray offers "Stop Logging" and the page "Pause
// Logging" (build/test-artifacts/logging-on.png shows it). Then, with a record upload held by the
// stand-in, SIGTERM ends the program within a second.
#include <fcntl.h>

#include <algorithm>
#include <chrono>
#include <regex>
#include <string>

#include "integration/desktop.hpp"
#include "integration/shell_test_support.hpp"
#include "integration/stand_in.hpp"
#include "integration/stand_in_watermarks.hpp"
#include "integration/tray_watcher.hpp"
#include "shell/fake_app.hpp"
#include "support/http.hpp"
#include "support/json.hpp"
#include "tokens/session.hpp"
#include "tokens/storage.hpp"

namespace vxtest {
namespace {

namespace fs = std::filesystem;

constexpr const char* kRecordPath = "/api/v1/sync/log";
constexpr auto kExitBound = 1s;
// This test looks at the process every 50 ms.
constexpr auto kPollSlack = 100ms;

// The labels of the tray icon's menu, as a panel reads them.
std::vector<std::string> tray_labels(const std::string& bus_address, const std::string& item) {
  std::vector<std::string> labels;
  GDBusConnection* bus = connect_to(bus_address);
  if (!bus) return labels;
  const auto slash = item.find('/');
  const std::string name = item.substr(0, slash);
  const std::string path = slash == std::string::npos ? "/StatusNotifierItem" : item.substr(slash);
  if (GVariant* reply = call_on(bus, name, path.c_str(), "org.freedesktop.DBus.Properties", "Get",
                                g_variant_new("(ss)", "org.kde.StatusNotifierItem", "Menu"), "(v)")) {
    GVariant* value = nullptr;
    g_variant_get(reply, "(v)", &value);
    const std::string menu = g_variant_get_string(value, nullptr);
    g_variant_unref(value);
    g_variant_unref(reply);
    for (const MenuEntry& entry : read_menu(bus, name, menu.c_str())) labels.push_back(entry.label);
  }
  g_dbus_connection_close_sync(bus, nullptr, nullptr);
  g_object_unref(bus);
  return labels;
}

TEST(TrackerProgram, LoggingOnStartupSamplesUploadsAndAnInFlightUploadDoesNotHoldTheExit) {
  ASSERT_TRUE(has_display()) << "integration tests need a display: run tools/test";
  const fs::path home = fresh_dir("vx-tracker-program");
  StandIn service(home, /*test_controls=*/true);
  ASSERT_FALSE(service.origin().empty()) << service.output();
  const DemoSession session = demo_sign_in(service);
  ASSERT_FALSE(session.access_token.empty()) << service.output();

  // The account asks for logging to start with the program.
  vx::http::Request patch;
  patch.method = "PATCH";
  patch.url = service.origin() + "/api/v1/users/me";
  patch.headers = {{"Content-Type", "application/json"}, {"Authorization", "Bearer " + session.access_token}};
  patch.body = R"({"settings":{"start_logging_on_startup":true}})";
  auto patched = vx::http::Client().send(patch);
  ASSERT_TRUE(patched && patched->status == 200) << (patched ? patched->body : patched.error().to_string());

  // Signed in, as the sign-in page leaves the data folder.
  const fs::path data = home / "data" / "com.vexamora.app";
  fs::create_directories(data);
  fs::permissions(data, fs::perms::owner_all);
  {
    vx::shell::FakeApp app(data);
    ASSERT_TRUE(vx::tokens::save_user_id(app, session.user_id));
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch()).count();
    ASSERT_TRUE(vx::tokens::save_tokens(
        app, {session.access_token, session.refresh_token, static_cast<std::uint64_t>(now + 900), session.user_id}));
  }

  PrivateBus bus;
  ASSERT_FALSE(bus.address().empty());
  LoopThread panel;
  std::unique_ptr<StatusNotifierWatcher> watcher;
  panel.invoke([&] { watcher = std::make_unique<StatusNotifierWatcher>(bus.address(), true); });
  const fs::path log = home / "program.txt";
  auto argv = program_in(home, log);
  argv[2] = "export DBUS_SESSION_BUS_ADDRESS='" + bus.address() + "' VEXAMORA_SERVICE_URL='" + service.origin() +
            "'; " + argv[2];
  Process app(argv);

  // Logging starts by itself and the first tick names the program's window.
  const fs::path activity = data / "activity_log.jsonl";
  EXPECT_TRUE(wait_until([&] { return read_file(activity).find("Vexamora") != std::string::npos; }, 40s))
      << read_file(activity) << "\n" << read_file(log);

  // Its picture is saved, uploaded with the record and removed.
  std::smatch saved;
  std::string out;
  ASSERT_TRUE(wait_until(
      [&] {
        out = read_file(log);
        return std::regex_search(out, saved, std::regex("Screen 0 screenshot saved: \"([^\"]*screen0_[^\"]*\\.webp)\""));
      },
      40s))
      << out;
  const fs::path picture = saved[1].str();
  EXPECT_TRUE(wait_until([&] { return !fs::exists(picture); }, 40s)) << picture << "\n" << read_file(log);
  EXPECT_TRUE(wait_until(
      [&] {
        for (const std::string& body : service.posted_bodies(kRecordPath)) {
          if (body.find("\"image_url\"") != std::string::npos) return true;
        }
        return false;
      },
      40s))
      << "no record with its picture's address reached the stand-in\n" << read_file(log);

  // The tray and the page both show logging on.
  std::string item;
  ASSERT_TRUE(wait_until([&] { return !(item = watcher->items().empty() ? "" : watcher->items().front()).empty(); }));
  EXPECT_TRUE(wait_until([&] {
    const auto labels = tray_labels(bus.address(), item);
    return std::find(labels.begin(), labels.end(), "Stop Logging") != labels.end();
  }));
  run_capture("import -window root '" VEXAMORA_ARTIFACTS "/logging-on.png'");

  // The next record upload is held by the stand-in; SIGTERM while it waits.
  const std::size_t before = service.posted_bodies(kRecordPath).size();
  auto held = service.post("/_test/faults", vx::json::Value::object(
                                                {{"path", kRecordPath}, {"delay_ms", 120000}, {"count", 10}}));
  ASSERT_TRUE(held && held->status == 201);
  ASSERT_TRUE(wait_until([&] { return service.posted_bodies(kRecordPath).size() > before; }, 75s))
      << "no upload started\n" << read_file(log);
  const auto signalled = std::chrono::steady_clock::now();
  app.signal(SIGTERM);
  const std::optional<int> code = app.wait(kExitBound + 10s);
  const auto exited = std::chrono::steady_clock::now();
  EXPECT_EQ(code, 0) << read_file(log);
  EXPECT_LT(exited - signalled, kExitBound + kPollSlack) << read_file(log);
  std::printf("SIGTERM to exit with an upload in flight: %lld ms\n",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(exited - signalled).count()));

  panel.invoke([&] { watcher.reset(); });
  std::error_code ec;
  fs::remove_all(home, ec);
}

}  // namespace
}  // namespace vxtest
