// Sinks for error reports (the envelope and store endpoints of a reporting DSN whose host is
// the stand-in) and for product-analytics events (under /ingest), kept so tests can read them.
#include "crypto.hpp"
#include "routes.hpp"

namespace vx::service {
namespace {

constexpr std::size_t kMaxSinkBody = 1024 * 1024;
constexpr std::int64_t kSinkKeep = 5000;  // newest events kept per sink

void keep(Env& env, const std::string& sink, const httplib::Request& req) {
  if (req.body.size() > kMaxSinkBody) fail(413, "Request body is too large");
  auto lk = env.db.lock();
  env.db.exec("INSERT INTO sink_events(sink, path, content_type, body, created_at) VALUES(?,?,?,?,?)",
              {sink, req.path, req.get_header_value("Content-Type"), req.body, env.clock.now()});
  env.db.exec("DELETE FROM sink_events WHERE sink = ? AND id <= (SELECT MAX(id) FROM sink_events WHERE sink = ?) - ?",
              {sink, sink, kSinkKeep});
}

}  // namespace

void add_sinks(Api& api) {
  auto& env = api.env();
  api.post(R"(/api/(\d+)/(envelope|store)/)", [&env](const httplib::Request& req, httplib::Response& res) {
    keep(env, "errors", req);
    reply_json(res, 200, {{"id", crypto::random_hex(16)}});
  });
  api.post(R"(/ingest/(.*))", [&env](const httplib::Request& req, httplib::Response& res) {
    std::string rest = req.matches[1];
    if (rest.find("decide") != std::string::npos || rest.find("flags") != std::string::npos) {
      reply_json(res, 200, {{"featureFlags", Json::object()}, {"featureFlagPayloads", Json::object()},
                            {"errorsWhileComputingFlags", false}, {"sessionRecording", false}});
      return;
    }
    keep(env, "analytics", req);
    reply_json(res, 200, {{"status", 1}});
  });
  api.get(R"(/ingest/(.*))", [](const httplib::Request&, httplib::Response& res) { reply_json(res, 200, Json::object()); });
}

}  // namespace vx::service
