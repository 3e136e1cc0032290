// Saved watermarks: validation table, the full add-list-update-toggle-delete road, ownership.
#include <atomic>

#include "service_fixture.hpp"

namespace vx::service::testing {
namespace {

using nlohmann::json;

// The leading bytes mark the type and the rest is filler, 48 bytes in all. The tests only compare
// these bytes with what the service hands back.
const std::string kPng = std::string("\x89PNG\r\n\x1a\n", 8) + std::string(40, '\x02');
const std::string kJpeg = std::string("\xFF\xD8\xFF\xE0", 4) + std::string(40, '\x03');

// Signs the demo user in before each test and keeps the token and user id that the requests below
// need. googletest builds a fresh fixture for every test, so nothing kept here carries over.
class WatermarksTest : public ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    auto t = login_demo();
    token_ = t["access_token"];
    user_ = t["user_id"];
  }

  // A complete, valid add request; tests start from it and change one thing. The file part must
  // stay last, because RequestTable drops it with pop_back().
  httplib::MultipartFormDataItems form(const std::string& enabled = "true") {
    return {{"user_id", user_, "", ""},     {"name", "Logo", "", ""},         {"opacity", "0.5", "", ""},
            {"size", "1.25", "", ""},       {"position", "top-left", "", ""}, {"enabled", enabled, "", ""},
            {"file", kPng, "logo.png", "image/png"}};
  }

  // Sends one request and checks its status, but a wrong status does not stop the test. DELETE
  // ignores items. The body is parsed without exceptions, so one that is not JSON gives a
  // discarded value here.
  json call(const std::string& method, const std::string& path, const httplib::MultipartFormDataItems& items,
            int expect, const std::string& token) {
    auto c = client();
    auto res = method == "DELETE" ? c.Delete(path.c_str(), bearer(token)) : c.Post(path.c_str(), bearer(token), items);
    EXPECT_TRUE(res);
    EXPECT_EQ(res->status, expect) << method << " " << path << ": " << res->body;
    return json::parse(res->body, nullptr, false);
  }

  std::string token_, user_;
};

TEST_F(WatermarksTest, RequestTable) {
  // Each call starts from a fresh valid form and changes one field, so the expected detail can
  // only come from that field. A misspelled key would change nothing and the row would miss its
  // 422.
  auto with = [&](const std::string& key, const std::string& value) {
    auto items = form();
    for (auto& i : items)
      if (i.name == key) i.content = value;
    return items;
  };
  auto without_file = form();
  without_file.pop_back();
  struct Case {
    std::string name;
    httplib::MultipartFormDataItems items;
    std::string detail;
  };
  const std::vector<Case> cases = {
      {"opacity above one", with("opacity", "1.5"), "opacity is out of range"},
      {"opacity not a number", with("opacity", "half"), "opacity must be a number"},
      {"size too small", with("size", "0.01"), "size is out of range"},
      {"unknown position", with("position", "left"), "position is not a known position"},
      {"enabled not a boolean", with("enabled", "yes"), "enabled must be true or false"},
      {"name too long", with("name", std::string(101, 'n')), "name is too long"},
      {"no image", without_file, "file is required"},
  };
  for (const auto& c : cases) EXPECT_EQ(call("POST", "/api/v1/watermark/add", c.items, 422, token_)["detail"], c.detail) << c.name;
  EXPECT_EQ(call("POST", "/api/v1/watermark/add", form(), 401, "")["detail"], "Not authenticated");
  // The body is valid and only the id is unknown, so the 404 is about the id and not the form.
  EXPECT_EQ(call("POST", "/api/v1/watermark/toggle/nope", {{"enabled", "true", "", ""}}, 404, token_)["detail"],
            "Watermark not found");
  EXPECT_EQ(call("DELETE", "/api/v1/watermark/delete/nope", {}, 404, token_)["detail"], "Watermark not found");
}

TEST_F(WatermarksTest, AddListUpdateToggleDelete) {
  // Added disabled so that the later toggle to true is a visible change.
  auto added = call("POST", "/api/v1/watermark/add", form("false"), 201, token_);
  ASSERT_TRUE(added["success"]);
  auto wm = added["watermark"];
  std::string id = wm["id"];
  EXPECT_EQ(wm["user_id"], user_);
  EXPECT_EQ(wm["name"], "Logo");
  EXPECT_EQ(wm["position"], "top-left");
  // 1.25 and 0.5 have exact binary forms, so comparing them with == is sound.
  EXPECT_EQ(wm["size"], 1.25);
  EXPECT_EQ(wm["opacity"], 0.5);
  EXPECT_EQ(wm["enabled"], false);
  std::string url = wm["image_url"];
  ASSERT_TRUE(url.ends_with(".png")) << url;
  // The address starts with the base URL, which is cut off because the client wants only the path.
  // No token is sent: the image is readable without signing in.
  EXPECT_EQ(client().Get(url.substr(service_->base_url().size()).c_str())->body, kPng);

  auto list = get_json("/api/v1/watermark/list", token_);
  // The inner braces make an array of one, so this also proves that the list holds nothing else
  // and repeats the fields add answered.
  EXPECT_EQ(list, json({{"success", true}, {"watermarks", {wm}}}));

  // An update without a file keeps the image; with one it replaces it (and its extension).
  auto updated = call("POST", "/api/v1/watermark/update/" + id,
                      {{"name", "Signature", "", ""}, {"opacity", "0.8", "", ""}}, 200, token_)["watermark"];
  EXPECT_EQ(updated["name"], "Signature");
  EXPECT_EQ(updated["opacity"], 0.8);
  EXPECT_EQ(updated["position"], "top-left");
  EXPECT_EQ(updated["image_url"], url);
  auto replaced = call("POST", "/api/v1/watermark/update/" + id, {{"file", kJpeg, "sig.jpg", "image/jpeg"}}, 200,
                       token_)["watermark"];
  std::string jpg = replaced["image_url"];
  EXPECT_TRUE(jpg.ends_with(".jpg"));
  // The new file has another extension and so another address; the old one must stop answering.
  EXPECT_EQ(client().Get(url.substr(service_->base_url().size()).c_str())->status, 404);

  auto toggled = call("POST", "/api/v1/watermark/toggle/" + id,
                      {{"user_id", user_, "", ""}, {"watermark_id", id, "", ""}, {"enabled", "true", "", ""}}, 200, token_);
  EXPECT_EQ(toggled["watermark"]["enabled"], true);
  // The form may repeat the id, but it must equal the one in the path.
  EXPECT_EQ(call("POST", "/api/v1/watermark/toggle/" + id,
                 {{"watermark_id", "other", "", ""}, {"enabled", "false", "", ""}}, 422, token_)["detail"],
            "watermark_id does not match the address");

  call("DELETE", "/api/v1/watermark/delete/" + id, {}, 200, token_);
  EXPECT_TRUE(get_json("/api/v1/watermark/list", token_)["watermarks"].empty());
  EXPECT_EQ(client().Get(jpg.substr(service_->base_url().size()).c_str())->status, 404);
}

// Another user's requests get 404, the same answer as for an id that does not exist.
TEST_F(WatermarksTest, AnotherUserCannotSeeOrChangeThem) {
  std::string id = call("POST", "/api/v1/watermark/add", form(), 201, token_)["watermark"]["id"];
  auto other = sign_up("other@example.com")["access_token"].get<std::string>();
  EXPECT_TRUE(get_json("/api/v1/watermark/list", other)["watermarks"].empty());
  call("POST", "/api/v1/watermark/update/" + id, {{"name", "Mine now", "", ""}}, 404, other);
  call("POST", "/api/v1/watermark/toggle/" + id, {{"enabled", "false", "", ""}}, 404, other);
  call("DELETE", "/api/v1/watermark/delete/" + id, {}, 404, other);
  EXPECT_EQ(get_json("/api/v1/watermark/list", token_)["watermarks"][0]["name"], "Logo");
}

// Eighty threads race for 50 places, so exactly 30 must get 409. A request that fails in transit
// counts as neither and breaks both totals.
TEST_F(WatermarksTest, CapHoldsUnderParallelAdds) {
  std::atomic<int> added{0}, refused{0};
  std::vector<std::thread> adders;
  for (int i = 0; i < 80; ++i)
    adders.emplace_back([&] {
      auto res = client().Post("/api/v1/watermark/add", bearer(token_), form());
      if (res && res->status == 201) ++added;
      else if (res && res->status == 409) ++refused;
    });
  // The threads use the counters by reference, so all must end before the counts are read.
  for (auto& t : adders) t.join();
  EXPECT_EQ(added, 50);
  EXPECT_EQ(refused, 30);
  EXPECT_EQ(get_json("/api/v1/watermark/list", token_)["watermarks"].size(), 50u);
  // Refused adds leave no image behind.
  std::size_t files = 0;
  // is_regular_file() adds 1 or 0, giving one image for each accepted add.
  for (const auto& e : std::filesystem::directory_iterator(dir_ / "objects" / "wm")) files += e.is_regular_file();
  EXPECT_EQ(files, 50u);
}

}  // namespace
}  // namespace vx::service::testing
