// Routes under /_test, present only with --test-controls: injected failures, the request
// journal, the codes that were printed, storage on/off, the update manifest and the sinks.
#include "crypto.hpp"
#include "routes.hpp"

namespace vx::service {
namespace {

// Lets a test steer and inspect the running service over HTTP. Posted faults join a list in
// env.tests, and the journal is read from that same struct; both are guarded by env.tests.mutex,
// which the handlers hold while they build the reply. Codes, the update manifest and the sinks
// live in the database and are reached under env.db.lock(). Bad input leaves a handler through
// fail before anything is stored.
constexpr int kMaxFaultCount = 1000;
constexpr std::int64_t kMaxFaultDelayMs = 120'000;

Json fault_json(const Fault& f) {
  return {{"method", f.method}, {"path", f.path}, {"remaining", f.remaining}, {"status", f.status},
          {"delay_ms", f.delay_ms}, {"drop", f.drop}, {"detail", f.detail}};
}

Json journal_json(const JournalEntry& e) {
  Json headers = Json::object();
  // Assigning by name means that when a header name repeats, the later value replaces the earlier
  // one.
  for (const auto& [k, v] : e.headers) headers[k] = v;
  Json j = {{"seq", e.seq}, {"method", e.method}, {"path", e.path}, {"query", e.query}, {"headers", headers},
            {"body_size", e.body_size}};
  // JSON strings must be valid UTF-8, and dumping other bytes would throw. A binary body therefore
  // goes out as base64 under a different key, so a reader can tell which form it got.
  if (valid_utf8(e.body)) j["body"] = e.body;
  else j["body_base64"] = crypto::base64_encode(e.body);
  return j;
}

}  // namespace

void add_test_controls(Api& api) {
  auto& env = api.env();
  api.post("/_test/faults", [&env](const httplib::Request& req, httplib::Response& res) {
    auto body = json_body(req);
    Fault f;
    f.path = need_string(body, "path", 1000);
    if (f.path.empty() || f.path[0] != '/') fail(422, "path must start with /");
    f.method = opt_string(body, "method", 10).value_or("");
    if (body.contains("count")) f.remaining = static_cast<int>(need_integer(body, "count"));
    // The range is tested even when count is absent, so the default of Fault has to satisfy it
    // too.
    if (f.remaining < 1 || f.remaining > kMaxFaultCount) fail(422, "count must be between 1 and 1000");
    if (body.contains("status")) f.status = static_cast<int>(need_integer(body, "status"));
    // Zero is let through because it stands for "no status"; the test for an empty fault below
    // relies on that.
    if (f.status != 0 && (f.status < 100 || f.status > 599)) fail(422, "status must be an HTTP status");
    if (body.contains("delay_ms")) f.delay_ms = need_integer(body, "delay_ms");
    if (f.delay_ms < 0 || f.delay_ms > kMaxFaultDelayMs) fail(422, "delay_ms must be between 0 and 120000");
    f.drop = opt_bool(body, "drop").value_or(false);
    if (auto d = opt_string(body, "detail", 1000)) f.detail = *d;
    // Such a fault would match requests without changing anything. For example, status 0 with
    // delay_ms 0 and no drop is refused, while delay_ms 1 alone is enough.
    if (f.status == 0 && f.delay_ms == 0 && !f.drop) fail(422, "a fault needs a status, a delay or drop");
    // Taken after the last check, so the mutex is not held while the request is parsed.
    std::lock_guard lk(env.tests.mutex);
    env.tests.faults.push_back(f);
    reply_json(res, 201, fault_json(f));
  });
  api.get("/_test/faults", [&env](const httplib::Request&, httplib::Response& res) {
    std::lock_guard lk(env.tests.mutex);
    Json list = Json::array();
    for (const auto& f : env.tests.faults) list.push_back(fault_json(f));
    reply_json(res, 200, {{"faults", list}});
  });
  api.del("/_test/faults", [&env](const httplib::Request&, httplib::Response& res) {
    std::lock_guard lk(env.tests.mutex);
    env.tests.faults.clear();
    reply_json(res, 200, {{"faults", Json::array()}});
  });

  api.get("/_test/journal", [&env](const httplib::Request& req, httplib::Response& res) {
    auto path = req.get_param_value("path");
    auto method = req.get_param_value("method");
    std::lock_guard lk(env.tests.mutex);
    Json list = Json::array();
    // A query parameter that is absent reads as an empty string, and an empty filter matches any
    // entry. With both given, an entry has to match both, by exact comparison.
    for (const auto& e : env.tests.journal)
      if ((path.empty() || e.path == path) && (method.empty() || e.method == method)) list.push_back(journal_json(e));
    reply_json(res, 200, {{"requests", list}});
  });
  api.del("/_test/journal", [&env](const httplib::Request&, httplib::Response& res) {
    std::lock_guard lk(env.tests.mutex);
    env.tests.journal.clear();
    reply_json(res, 200, {{"requests", Json::array()}});
  });

  api.get("/_test/codes", [&env](const httplib::Request& req, httplib::Response& res) {
    auto email = normalize_email(req.get_param_value("email"));
    auto purpose = req.get_param_value("purpose");
    if (purpose != "verify" && purpose != "reset") fail(422, "purpose must be verify or reset");
    auto lk = env.db.lock();
    auto row = env.db.query_one("SELECT code FROM codes WHERE email = ? AND purpose = ?", {email, purpose});
    if (!row) fail(404, "No code for that address");
    reply_json(res, 200, {{"code", row->text(0)}});
  });

  api.put("/_test/storage", [&env](const httplib::Request& req, httplib::Response& res) {
    // An atomic flag, so no lock is needed. The upload routes test it through
    // refuse_without_storage and answer 503 while it is false.
    env.storage_configured = need_bool(json_body(req), "configured");
    reply_json(res, 200, {{"configured", env.storage_configured.load()}});
  });

  api.put("/_test/updates/latest", [&env](const httplib::Request& req, httplib::Response& res) {
    auto manifest = json_body(req);
    auto lk = env.db.lock();
    // The manifest sits in a single kv row, the one the public updates route reads first. It is
    // stored as dumped text, and that route sends the text on as it stands.
    env.db.exec("INSERT OR REPLACE INTO kv(key, value) VALUES('update_manifest', ?)", {manifest.dump()});
    reply_json(res, 200, manifest);
  });
  api.del("/_test/updates/latest", [&env](const httplib::Request&, httplib::Response& res) {
    auto lk = env.db.lock();
    // With the row gone, the updates route falls back to the file in the data folder, and answers
    // 204 if that is missing.
    env.db.exec("DELETE FROM kv WHERE key = 'update_manifest'");
    res.status = 204;
  });

  api.get(R"(/_test/sinks/(errors|analytics|sync-errors))", [&env](const httplib::Request& req, httplib::Response& res) {
    // The route pattern admits just three names, so the else branch below handles errors and
    // analytics.
    std::string sink = req.matches[1];
    auto lk = env.db.lock();
    Json list = Json::array();
    if (sink == "sync-errors") {
      // The report is stored as text and parsed here, so it nests in the reply as JSON instead of
      // an escaped string. A NULL user_id becomes JSON null.
      for (const auto& r : env.db.query("SELECT user_id, report FROM sync_errors ORDER BY id"))
        list.push_back({{"user_id", r.null(0) ? Json() : Json(r.text(0))}, {"report", Json::parse(r.text(1))}});
    } else {
      for (const auto& r : env.db.query("SELECT path, content_type, body FROM sink_events WHERE sink = ? ORDER BY id", {sink})) {
        Json e = {{"path", r.text(0)}, {"content_type", r.text(1)}};
        auto body = r.text(2);
        if (valid_utf8(body)) e["body"] = body;
        else e["body_base64"] = crypto::base64_encode(body);
        list.push_back(e);
      }
    }
    reply_json(res, 200, {{"events", list}});
  });
  api.del("/_test/sinks", [&env](const httplib::Request&, httplib::Response& res) {
    auto lk = env.db.lock();
    env.db.exec("DELETE FROM sink_events");
    env.db.exec("DELETE FROM sync_errors");
    reply_json(res, 200, {{"events", Json::array()}});
  });
}

}  // namespace vx::service
