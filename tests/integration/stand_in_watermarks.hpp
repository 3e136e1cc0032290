#pragma once
// The demo user's watermarks on the service stand-in, set up the way the editor page does it:
// sign-in, then a saved watermark with its picture, switched on or off.
#include <regex>
#include <string>

#include "integration/stand_in.hpp"
#include "support/http.hpp"
#include "support/json.hpp"

namespace vxtest {

struct DemoSession {
  std::string user_id;
  std::string access_token;
  std::string refresh_token;
};

// Signs the demo account in; empty fields when that fails.
inline DemoSession demo_sign_in(const StandIn& service) {
  std::smatch demo;
  std::string out;
  if (!wait_until([&] {
        out = service.output();
        return std::regex_search(out, demo, std::regex("demo account: (\\S+) password: (\\S+)"));
      })) {
    return {};
  }
  auto reply = service.post("/api/v1/auth/login", vx::json::Value::object({{"email", std::string(demo[1])},
                                                                            {"password", std::string(demo[2])}}));
  if (!reply || reply->status != 200) return {};
  auto body = vx::json::parse(reply->body);
  if (!body || !body->find("access_token") || !body->find("user_id") || !body->find("refresh_token")) return {};
  return {*body->find("user_id")->as_string(), *body->find("access_token")->as_string(),
          *body->find("refresh_token")->as_string()};
}

// Saves a watermark with `png` as its picture; answers the service's record (null on failure).
inline vx::json::Value add_watermark(const StandIn& service, const DemoSession& session, const std::string& name,
                                     const std::string& png, bool enabled) {
  vx::http::Multipart form;
  form.text("name", name).text("enabled", enabled ? "true" : "false").file("file", name + ".png", "image/png", png);
  auto reply = vx::http::post_multipart(vx::http::Client(), service.origin() + "/api/v1/watermark/add", form,
                                        {{"Authorization", "Bearer " + session.access_token}});
  if (!reply || reply->status != 201) return {};
  auto body = vx::json::parse(reply->body);
  return body && body->find("watermark") ? *body->find("watermark") : vx::json::Value();
}

inline bool toggle_watermark(const StandIn& service, const DemoSession& session, const std::string& id, bool enabled) {
  vx::http::Request r;
  r.method = "POST";
  r.url = service.origin() + "/api/v1/watermark/toggle/" + id;
  r.headers = {{"Content-Type", "application/x-www-form-urlencoded"}, {"Authorization", "Bearer " + session.access_token}};
  r.body = enabled ? "enabled=true" : "enabled=false";
  auto reply = vx::http::Client().send(r);
  return reply && reply->status == 200;
}

}  // namespace vxtest
