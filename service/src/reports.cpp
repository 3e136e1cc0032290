// Daily activity reports, built from the activity samples that the program uploads. A day
// without samples gets a report from a generator seeded by the user and the date, so the same
// day always reads the same.
#include <algorithm>
#include <cmath>
#include <map>
#include <random>
#include <set>

#include "routes.hpp"

namespace vx::service {
namespace {

constexpr std::int64_t kSampleSeconds = 30;
constexpr double kSampleMinutes = kSampleSeconds / 60.0;
// A pause longer than this between two samples ends a block of work.
constexpr std::int64_t kMaxGapSeconds = 5 * 60;
constexpr std::size_t kMaxSessions = 200;
constexpr std::size_t kTopApps = 5;

struct Category {
  const char* type;
  const char* label;
  const char* color;
};
constexpr Category kCategories[] = {
    {"development", "Development", "#3b82f6"}, {"design", "Design", "#a855f7"},
    {"content_creation", "Content Creation", "#f59e0b"}, {"management", "Management", "#14b8a6"},
    {"meetings", "Meetings", "#ef4444"}, {"testing", "Testing", "#22c55e"},
    {"research", "Research", "#6366f1"}, {"break", "Break", "#94a3b8"},
    {"distraction", "Distraction", "#f97316"},
};

const Category* category_of(const std::string& type) {
  for (const auto& c : kCategories)
    if (type == c.type) return &c;
  return nullptr;
}

bool productive(const std::string& type) { return type != "break" && type != "distraction"; }

// Words in the application or window title that decide a sample's category, first match wins.
const std::vector<std::pair<const char*, std::vector<const char*>>>& rules() {
  static const std::vector<std::pair<const char*, std::vector<const char*>>> r = {
      {"meetings", {"zoom", "teams", "meet", "webex", "call"}},
      {"distraction", {"youtube", "netflix", "reddit", "twitter", "facebook", "instagram", "tiktok", "steam", "game"}},
      {"design", {"figma", "gimp", "inkscape", "photoshop", "illustrator", "sketch", "krita", "blender"}},
      {"testing", {"postman", "insomnia", "test run"}},
      {"development", {"code", "vim", "terminal", "konsole", "idea", "pycharm", "clion", "xcode", "studio", "emacs", "git"}},
      {"content_creation", {"word", "writer", "docs", "notion", "obsidian", "libreoffice", "markdown"}},
      {"management", {"slack", "outlook", "mail", "thunderbird", "jira", "trello", "asana", "linear", "calendar"}},
  };
  return r;
}

std::string classify(const std::string& app, const std::string& title) {
  std::string text = app + " " + title;
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  for (const auto& [type, words] : rules())
    for (const char* w : words)
      if (text.find(w) != std::string::npos) return type;
  return "research";
}

struct Sample {
  std::int64_t ts;
  std::string app, title;
  bool idle;
};

std::vector<Sample> uploaded_samples(Env& env, const std::string& user, const std::string& date) {
  auto lk = env.db.lock();
  // A tick with several screenshots arrives once per screenshot: one sample per timestamp.
  auto rows = env.db.query(
      "SELECT ts, app, title, idle FROM activity WHERE id IN "
      "(SELECT MIN(id) FROM activity WHERE user_id = ? AND date = ? GROUP BY ts) ORDER BY ts",
      {user, date});
  std::vector<Sample> out;
  for (const auto& r : rows) out.push_back({r.integer(0), r.text(1), r.text(2), r.integer(3) != 0});
  return out;
}

std::vector<Sample> seeded_samples(const std::string& user, const std::string& date) {
  std::uint32_t seed = 2166136261u;  // FNV-1a of user and date
  for (char c : user + "|" + date) seed = (seed ^ static_cast<unsigned char>(c)) * 16777619u;
  std::mt19937 rng(seed);
  auto pick = [&](int lo, int hi) { return lo + static_cast<int>(rng() % static_cast<std::uint32_t>(hi - lo + 1)); };
  static const std::vector<std::pair<const char*, const char*>> apps = {
      {"Code", "service.cpp - vexamora - Visual Studio Code"}, {"Terminal", "build - bash"},
      {"Firefox", "cpp-httplib documentation - Mozilla Firefox"}, {"Slack", "#team - Slack"},
      {"Zoom", "Daily stand-up - Zoom Meeting"}, {"Figma", "Dashboard mock-ups - Figma"},
      {"LibreOffice Writer", "Quarterly notes.odt - LibreOffice Writer"}, {"Postman", "Sync API - Postman"},
      {"YouTube", "Music for focus - YouTube"},
  };
  std::vector<Sample> out;
  std::int64_t t = day_start(date) + 9 * 3600 + pick(0, 30) * 60;
  const std::int64_t end = day_start(date) + 17 * 3600 + pick(0, 60) * 60;
  while (t < end) {
    bool idle = pick(0, 6) == 0;
    const auto& [app, title] = apps[static_cast<std::size_t>(pick(0, static_cast<int>(apps.size()) - 1))];
    int minutes = idle ? pick(5, 15) : pick(10, 55);
    for (std::int64_t s = 0; s < minutes * 60 && t < end; s += kSampleSeconds, t += kSampleSeconds)
      out.push_back({t, app, title, idle});
  }
  return out;
}

double round2(double v) { return std::round(v * 100) / 100; }

// The derived parts of a report (totals, categories, insights, summary) from its sessions.
Json build_report(const std::string& date, const std::string& status, const std::string& source, Json sessions,
                  std::int64_t now) {
  double total = 0, prod = 0, longest = 0;
  std::map<std::string, double> per_type;
  std::vector<std::string> type_order;
  struct Block {
    std::int64_t start, end;
    double minutes;
    bool productive;
  };
  std::vector<Block> blocks;
  for (const auto& s : sessions) {
    auto type = s["type"].get<std::string>();
    double minutes = s["duration_minutes"].get<double>();
    total += minutes;
    if (productive(type)) prod += minutes;
    if (!per_type.count(type)) type_order.push_back(type);
    per_type[type] += minutes;
    longest = std::max(longest, minutes);
    const auto& tb = s.value("time_blocks", Json());
    if (tb.is_array() && !tb.empty()) {
      for (const auto& b : tb)
        blocks.push_back({*parse_iso_time(b["start_time"]), *parse_iso_time(b["end_time"]),
                          b["duration_minutes"].get<double>(), productive(type)});
    } else {
      blocks.push_back({*parse_iso_time(s["start_time"]), *parse_iso_time(s["end_time"]), minutes, productive(type)});
    }
  }
  std::stable_sort(type_order.begin(), type_order.end(),
                   [&](const auto& a, const auto& b) { return per_type[a] > per_type[b]; });
  Json breakdown = Json::array();
  for (const auto& type : type_order) {
    auto* c = category_of(type);
    breakdown.push_back({{"category", c ? c->label : type}, {"minutes", round2(per_type[type])},
                         {"color", c ? c->color : "#64748b"}});
  }
  const Block* peak = nullptr;
  for (const auto& b : blocks)
    if (b.productive && (!peak || b.minutes > peak->minutes)) peak = &b;
  Json insights = {{"peak_productivity_start", peak ? Json(iso_time(peak->start)) : Json()},
                   {"peak_productivity_end", peak ? Json(iso_time(peak->end)) : Json()},
                   {"longest_session_minutes", round2(longest)},
                   {"focus_interruptions", blocks.empty() ? 0 : static_cast<int>(blocks.size()) - 1}};
  auto hm = [](double m) {
    int whole = static_cast<int>(std::lround(m));
    return std::to_string(whole / 60) + " h " + std::to_string(whole % 60) + " min";
  };
  std::string summary = sessions.empty()
                            ? "No activity was recorded for this day."
                            : "Tracked " + hm(total) + ", " + hm(prod) + " of it productive, across " +
                                  std::to_string(sessions.size()) + " sessions. Most time went to " +
                                  breakdown[0]["category"].get<std::string>() + ".";
  return {{"date", date},
          {"status", status},
          {"source", source},
          {"total_minutes", round2(total)},
          {"productive_minutes", round2(prod)},
          {"focus_score", total > 0 ? static_cast<int>(std::lround(100 * prod / total)) : 0},
          {"day_summary", summary},
          {"sessions", std::move(sessions)},
          {"category_breakdown", std::move(breakdown)},
          {"insights", std::move(insights)},
          {"updated_at", iso_time(now)}};
}

// Sessions from samples: consecutive samples of one category form a block; the blocks of a
// category form one session, its time blocks when there are several.
Json sessions_from(const std::vector<Sample>& samples) {
  struct Run {
    std::string type;
    std::int64_t start, end;
    std::map<std::string, int> apps, titles;
  };
  std::vector<Run> runs;
  for (const auto& s : samples) {
    auto type = s.idle ? std::string("break") : classify(s.app, s.title);
    if (runs.empty() || runs.back().type != type || s.ts - (runs.back().end - kSampleSeconds) > kMaxGapSeconds)
      runs.push_back({type, s.ts, s.ts, {}, {}});
    auto& r = runs.back();
    r.end = s.ts + kSampleSeconds;
    ++r.apps[s.app];
    ++r.titles[s.title];
  }
  std::vector<std::string> order;
  std::map<std::string, std::vector<const Run*>> by_type;
  for (const auto& r : runs) {
    if (!by_type.count(r.type)) order.push_back(r.type);
    by_type[r.type].push_back(&r);
  }
  Json sessions = Json::array();
  int id = 1;
  for (const auto& type : order) {
    const auto& list = by_type[type];
    std::map<std::string, int> apps, titles;
    Json blocks = Json::array();
    double minutes = 0;
    for (const auto* r : list) {
      double m = 0;
      for (const auto& [app, n] : r->apps) {
        apps[app] += n;
        m += n * kSampleMinutes;
      }
      for (const auto& [t, n] : r->titles) titles[t] += n;
      minutes += m;
      blocks.push_back({{"start_time", iso_time(r->start)}, {"end_time", iso_time(r->end)},
                        {"duration_minutes", round2(m)}});
    }
    auto by_count = [](const std::map<std::string, int>& m) {
      std::vector<std::pair<std::string, int>> v(m.begin(), m.end());
      std::stable_sort(v.begin(), v.end(), [](auto& a, auto& b) { return a.second > b.second; });
      return v;
    };
    Json app_list = Json::array(), activities = Json::array();
    for (const auto& [app, n] : by_count(apps)) app_list.push_back(app);
    for (const auto& [t, n] : by_count(titles))
      if (activities.size() < 3) activities.push_back(t);
    auto* c = category_of(type);
    std::string label = c ? c->label : type;
    sessions.push_back({{"id", id++},
                        {"type", type},
                        {"title", label + ": " + app_list[0].get<std::string>()},
                        {"start_time", iso_time(list.front()->start)},
                        {"end_time", iso_time(list.back()->end)},
                        {"duration_minutes", round2(minutes)},
                        {"apps", app_list},
                        {"description", label + " in " + std::to_string(list.size()) +
                                            (list.size() == 1 ? " block, " : " blocks, ") + "mostly " +
                                            app_list[0].get<std::string>() + "."},
                        {"key_activities", activities},
                        {"time_blocks", list.size() > 1 ? blocks : Json()}});
  }
  std::stable_sort(sessions.begin(), sessions.end(),
                   [](const Json& a, const Json& b) { return a["start_time"] < b["start_time"]; });
  return sessions;
}

std::optional<Json> load_report(Env& env, const std::string& user, const std::string& date) {
  auto lk = env.db.lock();
  auto row = env.db.query_one("SELECT report FROM reports WHERE user_id = ? AND date = ?", {user, date});
  if (!row) return std::nullopt;
  return Json::parse(row->text(0));
}

void save_report(Env& env, const std::string& user, const Json& report) {
  auto lk = env.db.lock();
  env.db.exec("INSERT OR REPLACE INTO reports(user_id, date, report) VALUES(?,?,?)",
              {user, report["date"].get<std::string>(), report.dump()});
}

std::string path_date(const httplib::Request& req) {
  std::string date = req.matches[1];
  if (!valid_date(date)) fail(422, "date must be a date of the form YYYY-MM-DD");
  return date;
}

Json existing_report(Env& env, const std::string& user, const std::string& date) {
  auto report = load_report(env, user, date);
  if (!report) fail(404, "No report found for " + date);
  return *report;
}

void refuse_if_approved(const Json& report) {
  if (report.value("status", "") == "approved")
    fail(409, "The report for " + report["date"].get<std::string>() + " is approved and can no longer be changed");
}

Json checked_time(const Json& o, const char* key) {
  auto text = need_string(o, key, 40);
  if (!parse_iso_time(text)) fail(422, std::string(key) + " must be an ISO 8601 date-time");
  return text;
}

Json checked_strings(const Json& o, const char* key, bool required) {
  if (!required && (!o.contains(key) || o[key].is_null())) return Json();
  const auto& list = need_array(o, key);
  if (list.size() > 50) fail(422, std::string(key) + " has too many entries");
  for (const auto& v : list)
    if (!v.is_string() || v.get<std::string>().size() > kMaxShortText)
      fail(422, std::string(key) + " must be a list of short texts");
  return list;
}

// A session as the page sends it, checked field by field and copied without unknown keys.
Json checked_session(const Json& s) {
  if (!s.is_object()) fail(422, "sessions must be a list of objects");
  Json out = {{"id", need_integer(s, "id")}, {"type", need_string(s, "type", 40)}, {"title", need_string(s, "title")},
              {"start_time", checked_time(s, "start_time")}, {"end_time", checked_time(s, "end_time")}};
  double minutes = need_number(s, "duration_minutes");
  if (minutes < 0 || minutes > 24 * 60) fail(422, "duration_minutes must be between 0 and 1440");
  // An end at or before the start is kept: the page saves such a session with 0 minutes and only
  // hints at it while editing.
  out["duration_minutes"] = minutes;
  out["apps"] = checked_strings(s, "apps", true);
  if (auto d = opt_string(s, "description", 2000)) out["description"] = *d;
  if (auto k = checked_strings(s, "key_activities", false); !k.is_null()) out["key_activities"] = k;
  if (s.contains("time_blocks")) {
    if (s["time_blocks"].is_null()) {
      out["time_blocks"] = nullptr;
    } else {
      Json blocks = Json::array();
      for (const auto& b : need_array(s, "time_blocks")) {
        if (!b.is_object()) fail(422, "time_blocks must be a list of objects");
        double m = need_number(b, "duration_minutes");
        if (m < 0 || m > 24 * 60) fail(422, "duration_minutes must be between 0 and 1440");
        blocks.push_back({{"start_time", checked_time(b, "start_time")}, {"end_time", checked_time(b, "end_time")},
                          {"duration_minutes", m}});
      }
      out["time_blocks"] = blocks;
    }
  }
  return out;
}

}  // namespace

void add_reports(Api& api) {
  auto& env = api.env();
  api.post("/api/v1/activity/generate-report", [&env](const httplib::Request& req, httplib::Response& res) {
    auto user = require_user(env, req).user_id;
    auto body = json_body(req);
    auto date = need_date(body, "date_str");
    opt_bool(body, "regenerate_sessions");  // sessions are always built afresh
    auto lk = env.db.lock();
    if (auto old = load_report(env, user, date)) refuse_if_approved(*old);
    auto samples = uploaded_samples(env, user, date);
    if (samples.empty()) samples = seeded_samples(user, date);
    auto report = build_report(date, "pending", "auto", sessions_from(samples), env.clock.now());
    save_report(env, user, report);
    reply_json(res, 200, report);
  });

  api.get("/api/v1/activity/available-dates", [&env](const httplib::Request& req, httplib::Response& res) {
    auto user = require_user(env, req).user_id;
    auto lk = env.db.lock();
    Json dates = Json::array(), with_reports = Json::array();
    for (const auto& r : env.db.query("SELECT DISTINCT date FROM activity WHERE user_id = ? ORDER BY date DESC", {user}))
      dates.push_back(r.text(0));
    for (const auto& r : env.db.query("SELECT date FROM reports WHERE user_id = ? ORDER BY date DESC", {user}))
      with_reports.push_back(r.text(0));
    reply_json(res, 200, {{"dates", dates}, {"dates_with_reports", with_reports}});
  });

  api.post("/api/v1/activity/report/create-manual", [&env](const httplib::Request& req, httplib::Response& res) {
    auto user = require_user(env, req).user_id;
    auto date = need_date(json_body(req), "date_str");
    auto lk = env.db.lock();
    if (load_report(env, user, date)) fail(409, "A report for " + date + " already exists");
    auto report = build_report(date, "pending", "manual", Json::array(), env.clock.now());
    save_report(env, user, report);
    reply_json(res, 201, report);
  });

  api.get(R"(/api/v1/activity/report/([^/]+))", [&env](const httplib::Request& req, httplib::Response& res) {
    auto user = require_user(env, req).user_id;
    reply_json(res, 200, existing_report(env, user, path_date(req)));
  });

  api.put(R"(/api/v1/activity/report/([^/]+))", [&env](const httplib::Request& req, httplib::Response& res) {
    auto user = require_user(env, req).user_id;
    auto date = path_date(req);
    const auto body = json_body(req);
    const auto& list = need_array(body, "sessions");
    if (list.size() > kMaxSessions) fail(422, "sessions has too many entries");
    Json sessions = Json::array();
    std::set<std::int64_t> ids;
    for (const auto& s : list) {
      sessions.push_back(checked_session(s));
      if (!ids.insert(sessions.back()["id"].get<std::int64_t>()).second) fail(422, "session ids must be unique");
    }
    auto lk = env.db.lock();
    auto old = existing_report(env, user, date);
    refuse_if_approved(old);
    auto report = build_report(date, old["status"], old.value("source", "auto"), sessions, env.clock.now());
    save_report(env, user, report);
    reply_json(res, 200, report);
  });

  api.post(R"(/api/v1/activity/report/([^/]+)/approve)", [&env](const httplib::Request& req, httplib::Response& res) {
    auto user = require_user(env, req).user_id;
    auto date = path_date(req);
    auto lk = env.db.lock();
    auto report = existing_report(env, user, date);
    report["status"] = "approved";
    report["updated_at"] = iso_time(env.clock.now());
    save_report(env, user, report);
    reply_json(res, 200, report);
  });

  api.del(R"(/api/v1/activity/report/([^/]+))", [&env](const httplib::Request& req, httplib::Response& res) {
    auto user = require_user(env, req).user_id;
    auto date = path_date(req);
    auto lk = env.db.lock();
    refuse_if_approved(existing_report(env, user, date));
    env.db.exec("DELETE FROM reports WHERE user_id = ? AND date = ?", {user, date});
    reply_json(res, 200, {{"message", "Report deleted"}});
  });

  api.get("/api/v1/activity/overview-stats", [&env](const httplib::Request& req, httplib::Response& res) {
    auto user = require_user(env, req).user_id;
    // The query names the user too; it must be the token's own.
    if (req.has_param("user_id") && req.get_param_value("user_id") != user)
      fail(403, "user_id does not match the signed-in user");
    auto date = req.get_param_value("date");
    if (!valid_date(date)) fail(422, "date must be a date of the form YYYY-MM-DD");
    auto lk = env.db.lock();
    auto row = env.db.query_one(
        "SELECT report FROM reports WHERE user_id = ? AND date <= ? ORDER BY date DESC LIMIT 1", {user, date});
    auto screenshot_date = add_days(date, -1);
    auto shots = env.db.query_one(
        "SELECT COUNT(*) FROM activity WHERE user_id = ? AND date = ? AND image_url IS NOT NULL", {user, screenshot_date});
    Json report = row ? Json::parse(row->text(0)) : Json();
    std::map<std::string, std::pair<double, int>> apps;
    double idle = 0, active = 0, session_minutes = 0;
    std::size_t session_count = 0;
    if (row) {
      for (const auto& s : report["sessions"]) {
        double minutes = s["duration_minutes"].get<double>();
        if (s["type"] == "break") {
          idle += minutes;
          continue;
        }
        active += minutes;
        session_minutes += minutes;
        ++session_count;
        const auto& list = s["apps"];
        for (const auto& a : list) {
          auto& slot = apps[a.get<std::string>()];
          slot.first += minutes / static_cast<double>(list.size());
          slot.second += 1;
        }
      }
    }
    std::vector<std::pair<std::string, std::pair<double, int>>> ranked(apps.begin(), apps.end());
    std::stable_sort(ranked.begin(), ranked.end(), [](auto& a, auto& b) { return a.second.first > b.second.first; });
    Json top = Json::array();
    for (const auto& [app, v] : ranked)
      if (top.size() < kTopApps) top.push_back({{"app", app}, {"minutes", round2(v.first)}, {"sessions", v.second}});
    reply_json(res, 200,
               {{"report", report},
                {"report_date", row ? report["date"] : Json()},
                {"screenshot_count", shots ? shots->integer(0) : 0},
                {"screenshot_date", screenshot_date},
                {"top_apps", top},
                {"active_vs_idle", {{"active_minutes", round2(active)}, {"idle_minutes", round2(idle)}}},
                {"average_session_duration_minutes",
                 session_count ? Json(round2(session_minutes / static_cast<double>(session_count))) : Json()}});
  });
}

}  // namespace vx::service
