// The overview and reports tabs of the real program against the local stand-in, signed in by typing
// the demo account: the overview asks for its figures once and, after a restart, paints them from
// the cache the web view keeps in the application data folder; a day with uploaded activity is
// chosen in the reports tab with the keyboard. Both tabs are saved as pictures for a person to see.
#include <signal.h>

#include <ctime>
#include <regex>
#include <string>
#include <vector>

#include "integration/desktop.hpp"
#include "integration/keyboard_user.hpp"
#include "integration/stand_in.hpp"
#include "integration/stand_in_watermarks.hpp"

namespace vxtest {
namespace {

namespace a11y = vxtest::accessible;
using namespace std::chrono_literals;

constexpr const char* kApplication = "com.vexamora.app";
constexpr const char* kOverviewStats = "/api/v1/activity/overview-stats";

std::string utc_date(std::time_t at) {
  std::tm parts{};
  gmtime_r(&at, &parts);
  char text[16];
  std::strftime(text, sizeof text, "%Y-%m-%d", &parts);
  return text;
}

// A working day of activity samples, 30 s apart, as the tracker uploads them: runs of one
// application each, from `midnight` (seconds).
::testing::AssertionResult upload_day(const StandIn& service, const DemoSession& session, std::int64_t midnight) {
  struct Run {
    int minute;  // of the day
    int samples;
    const char* app;
    const char* title;
  };
  static constexpr Run kRuns[] = {
      {9 * 60, 100, "Code", "reports.cpp - Code"},     {9 * 60 + 55, 40, "Slack", "Slack | team"},
      {10 * 60 + 20, 60, "Zoom", "Zoom Meeting"},        {11 * 60, 140, "Code", "timeline.ts - Code"},
      {13 * 60, 60, "Figma", "Figma - timeline"},        {13 * 60 + 40, 80, "Firefox", "Chart options - Firefox"},
      {14 * 60 + 30, 120, "Terminal", "build - Terminal"},
  };
  const vx::http::Headers auth = {{"Authorization", "Bearer " + session.access_token}};
  for (const Run& run : kRuns) {
    for (int i = 0; i < run.samples; ++i) {
      const auto sample = vx::json::Value::object({
          {"ts", midnight + run.minute * 60 + 30 * i},
          {"idle", false},
          {"input_score", 0.5},
          {"screens", vx::json::Value::array()},
          {"system", vx::json::Value::object({{"cpu", 1}, {"ram", 2}})},
          {"active_window", vx::json::Value::object({{"app", run.app},
                                                     {"title", run.title},
                                                     {"bounds", vx::json::Value::object({{"x", 0}, {"y", 0}, {"w", 1}, {"h", 1}})}})},
      });
      auto reply = vx::http::post_json(vx::http::Client(), service.origin() + "/api/v1/sync/log",
                                       vx::json::write_compact(sample), auth);
      if (!reply || reply->status != 201)
        return ::testing::AssertionFailure() << "sample refused: " << (reply ? reply->body : "no reply");
    }
  }
  return ::testing::AssertionSuccess();
}

::testing::AssertionResult generate_report(const StandIn& service, const DemoSession& session, const std::string& date) {
  auto reply = vx::http::post_json(
      vx::http::Client(), service.origin() + "/api/v1/activity/generate-report",
      vx::json::write_compact(vx::json::Value::object({{"date_str", date}, {"regenerate_sessions", true}})),
      {{"Authorization", "Bearer " + session.access_token}});
  if (!reply || reply->status != 200)
    return ::testing::AssertionFailure() << "report not generated: " << (reply ? reply->body : "no reply");
  return ::testing::AssertionSuccess();
}

// Whether a file under `dir` holds `text`, as UTF-8 or UTF-16 (the web view's storage keeps both).
bool stored_under(const std::filesystem::path& dir, const std::string& text) {
  std::string wide;
  for (char c : text) wide += std::string{c, '\0'};
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(dir, ec); !ec && it != std::filesystem::end(it);
       it.increment(ec)) {
    if (!it->is_regular_file()) continue;
    const std::string bytes = read_file(it->path());
    if (bytes.find(text) != std::string::npos || bytes.find(wide) != std::string::npos) return true;
  }
  return false;
}

a11y::Ref find_in_program(const std::string& name) {
  a11y::Ref app = a11y::application(kApplication);
  return app ? a11y::find_named(app.node, name) : a11y::Ref();
}

// What the window shows, once what it waits for has been drawn.
void save_picture(const std::string& window, const std::string& name) {
  std::this_thread::sleep_for(500ms);
  run_capture("import -window " + window + " '" VEXAMORA_ARTIFACTS "/" + name + "'");
}

TEST(OverviewAndReports, SignedInByKeyboardTheOverviewIsCachedAndADayIsChosenByKeyboard) {
  ASSERT_TRUE(has_display()) << "integration tests need a display: run tools/test";
  AccessibleSession session_bus;
  ASSERT_EQ(session_bus.problem(), "");
  const auto home = fresh_dir("vx-reports");
  StandIn service(home, /*test_controls=*/true);
  ASSERT_FALSE(service.origin().empty()) << service.output();

  // Yesterday's activity, uploaded and made into a report, as a day of tracking leaves it.
  const DemoSession demo = demo_sign_in(service);
  ASSERT_FALSE(demo.access_token.empty()) << service.output();
  const std::time_t now = std::time(nullptr);
  const std::time_t midnight = now - now % 86400 - 86400;
  const std::string day = utc_date(midnight);
  ASSERT_TRUE(upload_day(service, demo, midnight));
  ASSERT_TRUE(generate_report(service, demo, day));
  std::smatch account;
  const std::string out = service.output();
  ASSERT_TRUE(std::regex_search(out, account, std::regex("demo account: (\\S+) password: (\\S+)")));
  const std::string email = account[1], password = account[2];

  // The program's local day is the stand-in's (UTC), so "yesterday" is the same day for both.
  const auto log = home / "program.txt";
  const auto program = with_env({"VEXAMORA_SERVICE_URL=" + service.origin(), "TZ=UTC"}, program_in(home, log));
  auto app = std::make_unique<Process>(program);

  std::string window;
  ASSERT_TRUE(a11y::sign_in_by_keyboard(kApplication, "Vexamora", email, password, window)) << read_file(log);

  // Signed in, the overview shows yesterday's report, asked for once.
  ASSERT_TRUE(wait_until([&] { return bool(find_in_program("Yesterday's Overview")); }, 30s))
      << "the overview did not show yesterday's report\n" << read_file(log);
  EXPECT_EQ(service.requests_to(kOverviewStats, "GET"), 1u);
  save_picture(window, "overview.png");

  // The reports tab: the date button opens the calendar on the one day with activity, focused.
  ASSERT_TRUE(a11y::press(kApplication, "Reports"));
  ASSERT_TRUE(a11y::press(kApplication, "Select a date"));
  const std::string day_of_month = std::to_string(std::stoi(day.substr(8)));
  std::string focused;
  ASSERT_TRUE(wait_until([&] {
    a11y::Ref root = a11y::application(kApplication);
    a11y::Ref node = root ? a11y::find_focused(root.node) : a11y::Ref();
    focused = node ? a11y::name_of(node.node) : "";
    return focused.find(day.substr(0, 4)) != std::string::npos &&
           std::regex_search(focused, std::regex("\\b" + day_of_month + "(st|nd|rd|th)?\\b"));
  }, 10s)) << "the calendar did not focus " << day << "; the focus is on \"" << focused << "\"";
  run_capture("xdotool key Return");
  ASSERT_TRUE(wait_until([&] { return bool(find_in_program("Edit Timeline")); }, 30s))
      << "the chosen day's report did not show\n" << read_file(log);
  EXPECT_TRUE(find_in_program("Focus & Productivity Insights"));
  save_picture(window, "reports.png");

  // The figures are kept by the web view under the data folder: a restart shows them unasked.
  app->signal(SIGTERM);
  ASSERT_EQ(app->wait(), 0) << read_file(log);
  EXPECT_TRUE(stored_under(home / "data" / "com.vexamora.app" / "webview", "overview_stats_"));
  app = std::make_unique<Process>(program);
  EXPECT_TRUE(wait_until([&] { return bool(find_in_program("Yesterday's Overview")); }, 60s))
      << "the overview did not show after a restart\n" << read_file(log);
  // Asked for at the tab's activation, so it would be in the journal by the time the page is idle.
  wait_until([&] { return bool(find_in_program("Reload app")); });
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(service.requests_to(kOverviewStats, "GET"), 1u);

  app->signal(SIGTERM);
  EXPECT_EQ(app->wait(), 0);
  service.stop();
  std::error_code ec;
  std::filesystem::remove_all(home, ec);
}

}  // namespace
}  // namespace vxtest
