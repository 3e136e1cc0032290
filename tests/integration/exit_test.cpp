// Ending the program while it waits on the service: with a token refresh held by the stand-in,
// the tray's Quit and SIGTERM both end the process with 0 within a second of its event loop's
// end, instead of waiting for the reply.
#include <fcntl.h>
#include <sys/stat.h>

#include <regex>

#include "integration/desktop.hpp"
#include "integration/shell_test_support.hpp"
#include "integration/stand_in.hpp"
#include "integration/tray_watcher.hpp"
#include "support/http.hpp"
#include "support/json.hpp"

namespace vxtest {
namespace {

// The program's own line for the end of its event loop; the time from it to the exit is what
// is measured.
constexpr std::string_view kLoopEnded = "Event loop ended";
constexpr auto kExitBound = 1s;
// This test looks at the log and at the process every 50 ms.
constexpr auto kPollSlack = 100ms;
constexpr std::string_view kRefreshPath = "/api/v1/auth/refresh";

// A signed-in user whose access token has expired: the main page's start refreshes it.
void store_expired_tokens(const std::filesystem::path& home) {
  const auto dir = home / "data" / "com.vexamora.app";
  std::filesystem::create_directories(dir);
  std::filesystem::permissions(dir, std::filesystem::perms::owner_all);
  const std::string record = vx::json::write_compact(vx::json::Value::object(
      {{"access_token", "expired"}, {"refresh_token", "held"}, {"expires_at", 0}, {"user_id", "user-1"}}));
  const int fd = ::open((dir / "tokens.json").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, record.data(), record.size()), static_cast<ssize_t>(record.size()));
  ::close(fd);
}

TEST(Exit, QuitAndSigtermEndTheProgramWithinASecondWhileARefreshHangs) {
  ASSERT_TRUE(has_display()) << "integration tests need a display: run tools/test";
  struct Case {
    const char* how;
    bool from_tray;
  };
  for (const Case c : {Case{"Quit from the tray", true}, Case{"SIGTERM", false}}) {
    SCOPED_TRACE(c.how);
    const auto home = fresh_dir("vx-exit");
    StandIn service(home, /*test_controls=*/true);
    ASSERT_FALSE(service.origin().empty()) << service.output();
    // The reply to every refresh is held for two minutes.
    auto held = service.post("/_test/faults", vx::json::Value::object({{"path", std::string(kRefreshPath)},
                                                                       {"delay_ms", 120000},
                                                                       {"count", 10}}));
    ASSERT_TRUE(held && held->status == 201);
    store_expired_tokens(home);

    // A bus of the test's own with a notification area on it, so the tray has its menu.
    PrivateBus bus;
    ASSERT_FALSE(bus.address().empty());
    LoopThread panel;
    std::unique_ptr<StatusNotifierWatcher> watcher;
    panel.invoke([&] { watcher = std::make_unique<StatusNotifierWatcher>(bus.address(), true); });

    const auto log = home / "program.txt";
    auto argv = program_in(home, log);
    argv[2] = "export DBUS_SESSION_BUS_ADDRESS='" + bus.address() + "' VEXAMORA_SERVICE_URL='" + service.origin() +
              "'; " + argv[2];
    Process app(argv);
    ASSERT_TRUE(wait_until([&] { return service.requests_to(kRefreshPath) > 0; }))
        << "no refresh reached the stand-in\n" << read_file(log);
    ASSERT_TRUE(wait_until([&] { return !watcher->items().empty(); })) << read_file(log);

    if (c.from_tray) {
      click_tray_menu(bus.address(), watcher->items().front(), "Quit Vexamora");
    } else {
      app.signal(SIGTERM);
    }
    std::chrono::steady_clock::time_point loop_ended;
    ASSERT_TRUE(wait_until(
        [&] {
          if (read_file(log).find(kLoopEnded) == std::string::npos) return false;
          loop_ended = std::chrono::steady_clock::now();
          return true;
        },
        20s))
        << read_file(log);
    const std::optional<int> code = app.wait(kExitBound + 10s);
    const auto exited = std::chrono::steady_clock::now();
    EXPECT_EQ(code, 0) << read_file(log);
    EXPECT_LT(exited - loop_ended, kExitBound + kPollSlack) << read_file(log);
    EXPECT_EQ(service.requests_to(kRefreshPath), 1u) << "the refresh was sent again";

    panel.invoke([&] { watcher.reset(); });
    std::error_code ec;
    std::filesystem::remove_all(home, ec);
  }
}

}  // namespace
}  // namespace vxtest
