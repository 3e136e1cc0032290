// Daily reports: validation table, reports built from uploaded samples, the seeded generator,
// editing and approval, manual reports and the overview statistics.
#include "service_fixture.hpp"

namespace vx::service::testing {
namespace {

using nlohmann::json;

// One day before the fixture's clock, which starts on 2026-01-31 at 09:00 UTC, so the reports in
// these tests are about a day already over.
const std::string kDay = "2026-01-30";

// A minimal valid activity record. Its user_id is deliberately not the signed-in user: the reports
// below still find these samples, so the owner comes from the token and not from the record.
json sample(std::int64_t ts, const std::string& app, bool idle = false) {
  return {{"ts", ts},
          {"active_window", {{"app", app}, {"title", app + " window"}, {"bounds", {{"x", 0}, {"y", 0}, {"w", 1}, {"h", 1}}}}},
          {"system", {{"cpu", 1}, {"ram", 2}}},
          {"idle", idle},
          {"input_score", 0.5},
          {"screens", json::array()},
          {"user_id", "ignored"}};
}

class ReportsTest : public ServiceTest {
 protected:
  // The base SetUp has to run first, because login_demo() needs a service that is already
  // listening.
  void SetUp() override {
    ServiceTest::SetUp();
    auto tokens = login_demo();
    token_ = tokens["access_token"];
    user_ = tokens["user_id"];
  }

  // `count` samples 30 s apart from `start` (seconds after 09:00 of kDay).
  void upload(int start, int count, const std::string& app, bool idle = false, bool twice = false) {
    // start is an offset from 09:00, so upload(300, ...) begins at 09:05:00.
    auto t0 = day_start(kDay) + 9 * 3600 + start;
    // With `twice` the identical record goes out two times under one ts, and both must be answered
    // with 201: sync accepts repeats, and building the report has to cope with them.
    for (int i = 0; i < count; ++i)
      for (int k = 0; k < (twice ? 2 : 1); ++k) post_json("/api/v1/sync/log", sample(t0 + 30 * i, app, idle), 201, bearer(token_));
  }

  // Requests the report for one day and returns the parsed reply. The status is checked here, so a
  // caller expecting a refusal passes it in, as the approval test does with 409.
  json generate(const std::string& date, int expect = 200) {
    return post_json("/api/v1/activity/generate-report", {{"date_str", date}, {"regenerate_sessions", true}}, expect,
                     bearer(token_));
  }

  // Covers what the fixture's post_json and get_json do not. Any method other than "PUT" is sent
  // as DELETE, and the body is then ignored. Inside this class the name hides the fixture's free
  // function send(), which takes an Exchange.
  json send(const std::string& method, const std::string& path, const json& body, int expect) {
    auto c = client();
    auto res = method == "PUT" ? c.Put(path.c_str(), bearer(token_), body.dump(), "application/json")
                               : c.Delete(path.c_str(), bearer(token_));
    EXPECT_TRUE(res);
    EXPECT_EQ(res->status, expect) << method << " " << path << ": " << res->body;
    // With exceptions turned off, a reply that is not JSON becomes a discarded value instead of
    // throwing.
    return json::parse(res->body, nullptr, false);
  }

  std::string token_, user_;
};

TEST_F(ReportsTest, RequestTable) {
  // Complete except for the title, so the missing title is the one thing the server can object to.
  json no_title = {{"sessions", {{{"id", 1}, {"type", "development"}, {"start_time", "2026-01-30T09:00:00.000Z"},
                                  {"end_time", "2026-01-30T10:00:00.000Z"}, {"duration_minutes", 60}, {"apps", json::array()}}}}};
  json duplicate = no_title;
  duplicate["sessions"][0]["title"] = "Work";
  // Copied before the session is doubled below. Taken after the push_back, it would carry two
  // sessions with id 1 and get 422 instead of the 404 its row expects.
  json valid = duplicate;
  duplicate["sessions"].push_back(duplicate["sessions"][0]);
  // No report exists for any day in this test. The PUT rows for 2026-01-30 still expect 422, so
  // the body is validated before the report is looked up; only the valid body gets as far as the
  // 404. 2026-02-30 has the right form but is no calendar day, which a check of the digits alone
  // would let through.
  const std::vector<Exchange> table = {
      {"generate without token", "POST", "/api/v1/activity/generate-report", R"({"date_str":"2026-01-30"})", false, 401,
       "Not authenticated"},
      {"generate an impossible day", "POST", "/api/v1/activity/generate-report", R"({"date_str":"2026-02-30"})", true,
       422, "date_str must be a date of the form YYYY-MM-DD"},
      {"generate without a date", "POST", "/api/v1/activity/generate-report", R"({"regenerate_sessions":true})", true,
       422, "date_str is required"},
      {"report of a malformed date", "GET", "/api/v1/activity/report/2026-13-01", "", true, 422,
       "date must be a date of the form YYYY-MM-DD"},
      {"report that does not exist", "GET", "/api/v1/activity/report/2026-01-01", "", true, 404,
       "No report found for 2026-01-01"},
      {"sessions not a list", "PUT", "/api/v1/activity/report/2026-01-30", R"({"sessions":{}})", true, 422,
       "sessions must be a list"},
      {"session without title", "PUT", "/api/v1/activity/report/2026-01-30", no_title.dump(), true, 422,
       "title is required"},
      {"duplicate session ids", "PUT", "/api/v1/activity/report/2026-01-30", duplicate.dump(), true, 422,
       "session ids must be unique"},
      {"update of a missing report", "PUT", "/api/v1/activity/report/2026-01-29", valid.dump(), true, 404,
       "No report found for 2026-01-29"},
      {"approve a missing report", "POST", "/api/v1/activity/report/2026-01-01/approve", "", true, 404,
       "No report found for 2026-01-01"},
      {"delete a missing report", "DELETE", "/api/v1/activity/report/2026-01-01", "", true, 404,
       "No report found for 2026-01-01"},
      {"overview without date", "GET", "/api/v1/activity/overview-stats?user_id=" + user_, "", true, 422,
       "date must be a date of the form YYYY-MM-DD"},
      {"overview of another user", "GET", "/api/v1/activity/overview-stats?user_id=someone&date=2026-01-31", "", true,
       403, "user_id does not match the signed-in user"},
  };
  auto c = client();
  // A failed ASSERT inside expect_exchange leaves just that helper, so the remaining rows still
  // run.
  for (const auto& e : table) expect_exchange(c, e, token_);
}

// The samples form four runs: Code 09:00-09:05, Slack 09:05-09:07, Code 09:07-09:10 and idle
// 09:10-09:11. A sample stands for 30 s, so a run ends 30 s after its last sample. The two Code
// runs become one session with two time blocks.
TEST_F(ReportsTest, ReportIsBuiltFromUploadedSamples) {
  upload(0, 10, "Code", false, /*twice=*/true);  // 5 min; each tick arrives once per screenshot
  upload(300, 4, "Slack");                       // 2 min
  upload(420, 6, "Code");                        // 3 min, a second block of the same work
  upload(600, 2, "Code", /*idle=*/true);         // 1 min
  auto r = generate(kDay);
  EXPECT_EQ(r["status"], "pending");
  EXPECT_EQ(r["source"], "auto");
  // 5 + 2 + 3 + 1 minutes. Counting the repeated samples of the first run twice would give 16.
  EXPECT_EQ(r["total_minutes"], 11);
  // Development (8) and management (2) count as productive, the idle minute does not.
  EXPECT_EQ(r["productive_minutes"], 10);
  // The productive share of the total as a rounded percentage: 10 / 11 = 90.9, so 91.
  EXPECT_EQ(r["focus_score"], 91);
  ASSERT_EQ(r["sessions"].size(), 3u);
  const auto& dev = r["sessions"][0];
  EXPECT_EQ(dev["type"], "development");
  EXPECT_EQ(dev["title"], "Development: Code");
  // The sum of the blocks, 5 + 3. The session spans ten minutes from start to end, but the Slack
  // time between the blocks is not part of it.
  EXPECT_EQ(dev["duration_minutes"], 8);
  EXPECT_EQ(dev["start_time"], "2026-01-30T09:00:00.000Z");
  EXPECT_EQ(dev["end_time"], "2026-01-30T09:10:00.000Z");
  ASSERT_EQ(dev["time_blocks"].size(), 2u);
  // Six samples from 09:07:00, the last at 09:09:30, give an end of 09:10:00.
  EXPECT_EQ(dev["time_blocks"][1], json({{"start_time", "2026-01-30T09:07:00.000Z"},
                                         {"end_time", "2026-01-30T09:10:00.000Z"}, {"duration_minutes", 3}}));
  EXPECT_EQ(r["sessions"][1]["type"], "management");
  // A session made of a single run has null here, not a list with one block.
  EXPECT_TRUE(r["sessions"][1]["time_blocks"].is_null());
  // The idle samples name Code as their app too; the idle flag outweighs the app.
  EXPECT_EQ(r["sessions"][2]["type"], "break");
  EXPECT_EQ(r["category_breakdown"][0], json({{"category", "Development"}, {"minutes", 8}, {"color", "#3b82f6"}}));
  EXPECT_EQ(r["insights"]["peak_productivity_start"], "2026-01-30T09:00:00.000Z");
  // The peak is the first unbroken Code run, not the whole development session, which lasts until
  // 09:10.
  EXPECT_EQ(r["insights"]["peak_productivity_end"], "2026-01-30T09:05:00.000Z");
  // Unlike the peak, this counts the merged session: 8 minutes, not the 5 of its longer block.
  EXPECT_EQ(r["insights"]["longest_session_minutes"], 8);
  // The day changes activity three times: Code to Slack, Slack to Code, Code to idle.
  EXPECT_EQ(r["insights"]["focus_interruptions"], 3);
  // The stored report must equal the reply to the generate call, field by field.
  EXPECT_EQ(get_json("/api/v1/activity/report/" + kDay, token_), r);

  auto dates = get_json("/api/v1/activity/available-dates", token_);
  EXPECT_EQ(dates, json({{"dates", {kDay}}, {"dates_with_reports", {kDay}}}));
}

// Without samples the sessions are generated from a seed that depends on the date: the same day
// repeats them even when regenerated, and another day differs.
TEST_F(ReportsTest, DaysWithoutSamplesGetTheSameSeededReport) {
  auto first = generate("2026-01-20");
  auto again = generate("2026-01-20");
  auto other = generate("2026-01-21");
  EXPECT_FALSE(first["sessions"].empty());
  EXPECT_GT(first["total_minutes"].get<double>(), 60);
  EXPECT_EQ(first["sessions"], again["sessions"]);
  EXPECT_NE(first["sessions"], other["sessions"]);
  // "dates" lists days that have samples, so generating a report does not add its day.
  EXPECT_TRUE(get_json("/api/v1/activity/available-dates", token_)["dates"].empty());
}

TEST_F(ReportsTest, EditedReportIsRecomputedAndApprovalFreezesIt) {
  // The edit below needs an existing report, since a PUT for a day without one gets 404. With no
  // samples uploaded, this one is seeded, and the edit replaces its sessions.
  generate(kDay);
  json sessions = {{{"id", 1}, {"type", "development"}, {"title", "Coding"}, {"start_time", "2026-01-30T09:00:00.000Z"},
                    {"end_time", "2026-01-30T10:00:00.000Z"}, {"duration_minutes", 60}, {"apps", {"Code"}},
                    {"unknown_field", "dropped"}},
                   {{"id", 2}, {"type", "distraction"}, {"title", "Video"}, {"start_time", "2026-01-30T10:00:00Z"},
                    {"end_time", "2026-01-30T10:30:00Z"}, {"duration_minutes", 30}, {"apps", {"YouTube"}}},
                   // Saved as the page sends it: an end before the start and 0 minutes.
                   {{"id", 3}, {"type", "research"}, {"title", "Backwards"}, {"start_time", "2026-01-30T11:00:00Z"},
                    {"end_time", "2026-01-30T08:00:00Z"}, {"duration_minutes", 0}, {"apps", json::array()}}};
  auto r = send("PUT", "/api/v1/activity/report/" + kDay, {{"sessions", sessions}}, 200);
  ASSERT_EQ(r["sessions"].size(), 3u);
  // Times come back exactly as sent, neither swapped nor rewritten with milliseconds.
  EXPECT_EQ(r["sessions"][2]["end_time"], "2026-01-30T08:00:00Z");
  EXPECT_EQ(r["sessions"][2]["duration_minutes"], 0);
  // 60 + 30 + 0; the backwards session takes nothing away from the total.
  EXPECT_EQ(r["total_minutes"], 90);
  EXPECT_EQ(r["productive_minutes"], 60);
  // Only the development hour is productive: 60 / 90 = 66.7, rounded to 67.
  EXPECT_EQ(r["focus_score"], 67);
  EXPECT_FALSE(r["sessions"][0].contains("unknown_field"));
  EXPECT_EQ(r["category_breakdown"][1]["category"], "Distraction");

  auto approved = post_json("/api/v1/activity/report/" + kDay + "/approve", json::object(), 200, bearer(token_));
  EXPECT_EQ(approved["status"], "approved");
  auto frozen = "The report for " + kDay + " is approved and can no longer be changed";
  EXPECT_EQ(send("PUT", "/api/v1/activity/report/" + kDay, {{"sessions", sessions}}, 409)["detail"], frozen);
  // Asking for regenerated sessions does not get round an approval.
  EXPECT_EQ(generate(kDay, 409)["detail"], frozen);
  EXPECT_EQ(send("DELETE", "/api/v1/activity/report/" + kDay, json(), 409)["detail"], frozen);
}

TEST_F(ReportsTest, ManualReportsAndDeletion) {
  auto manual = post_json("/api/v1/activity/report/create-manual", {{"date_str", "2026-01-25"}}, 201, bearer(token_));
  EXPECT_EQ(manual["source"], "manual");
  EXPECT_EQ(manual["status"], "pending");
  EXPECT_TRUE(manual["sessions"].empty());
  EXPECT_EQ(manual["total_minutes"], 0);
  // A second manual report for the same day is refused rather than replacing the first.
  post_json("/api/v1/activity/report/create-manual", {{"date_str", "2026-01-25"}}, 409, bearer(token_));
  send("DELETE", "/api/v1/activity/report/2026-01-25", json(), 200);
  get_json("/api/v1/activity/report/2026-01-25", token_, 404);
}

TEST_F(ReportsTest, ReportsBelongToTheirUser) {
  generate(kDay);
  auto other = sign_up("other@example.com")["access_token"].get<std::string>();
  // Another user gets the same 404 as for a day without a report, so the reply does not reveal
  // that one exists.
  get_json("/api/v1/activity/report/" + kDay, other, 404);
  EXPECT_TRUE(get_json("/api/v1/activity/available-dates", other)["dates_with_reports"].empty());
}

// Covers the reply before any report exists, the fallback from 2026-01-31 to the report of the day
// before, and a date too early for any report. The last request leaves out user_id, which is
// optional.
TEST_F(ReportsTest, OverviewStatsUseTheLatestReportUpToTheDate) {
  auto empty = get_json("/api/v1/activity/overview-stats?user_id=" + user_ + "&date=2026-01-31", token_);
  EXPECT_TRUE(empty["report"].is_null());
  EXPECT_TRUE(empty["report_date"].is_null());
  EXPECT_TRUE(empty["average_session_duration_minutes"].is_null());

  upload(0, 20, "Code");
  upload(600, 10, "Slack");
  auto shot = sample(day_start(kDay) + 12 * 3600, "Code");
  // No object is stored under this address; the screenshot count rests on the record naming an
  // image.
  shot["image_url"] = service_->base_url() + "/files/activity/x.webp";
  post_json("/api/v1/sync/log", shot, 201, bearer(token_));
  generate(kDay);
  auto stats = get_json("/api/v1/activity/overview-stats?user_id=" + user_ + "&date=2026-01-31", token_);
  EXPECT_EQ(stats["report_date"], kDay);
  EXPECT_EQ(stats["report"]["date"], kDay);
  EXPECT_EQ(stats["screenshot_date"], kDay);
  EXPECT_EQ(stats["screenshot_count"], 1);
  // Twenty samples are 10 minutes, and the single one at 12:00 adds 0.5. It joins the same session
  // despite the gap of almost three hours.
  EXPECT_EQ(stats["top_apps"][0], json({{"app", "Code"}, {"minutes", 10.5}, {"sessions", 1}}));
  EXPECT_EQ(stats["active_vs_idle"], json({{"active_minutes", 15.5}, {"idle_minutes", 0}}));
  // 15.5 active minutes over two sessions, development (10.5) and management (5).
  EXPECT_EQ(stats["average_session_duration_minutes"], 7.75);
  // A date before every report finds none.
  EXPECT_TRUE(get_json("/api/v1/activity/overview-stats?date=2026-01-29", token_)["report"].is_null());
}

}  // namespace
}  // namespace vx::service::testing
