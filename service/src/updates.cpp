// The update manifest: the one the test controls set, else update-manifest.json in the data
// folder. Without either the answer is 204: no update is offered.
#include "routes.hpp"

namespace vx::service {

void add_updates(Api& api) {
  auto& env = api.env();
  api.get("/api/v1/updates/latest", [&env](const httplib::Request&, httplib::Response& res) {
    auto lk = env.db.lock();
    auto row = env.db.query_one("SELECT value FROM kv WHERE key = 'update_manifest'");
    std::optional<std::string> manifest = row ? row->opt_text(0) : read_file(env.data_dir / "update-manifest.json");
    if (manifest && !Json::accept(*manifest)) {
      env.say("update-manifest.json is not valid JSON; no update is offered");
      manifest.reset();
    }
    if (!manifest) {
      res.status = 204;
      return;
    }
    res.status = 200;
    res.set_content(*manifest, "application/json");
  });
}

}  // namespace vx::service
