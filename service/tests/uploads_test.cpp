// Uploads, share pages, text extraction and the text-assistant transforms.
#include <fstream>

#include "service_fixture.hpp"

namespace vx::service::testing {
namespace {

using nlohmann::json;

// Builds just the start of a PNG, with no pixel data: 16 fixed bytes, 8 for the size and 17 zero
// bytes, 41 in all. That is enough for the server to accept it and read its dimensions. Different
// sizes give different bytes, which lets a test tell two images apart.
std::string png(std::uint32_t w, std::uint32_t h) {
  // The length is given because the literal contains zero bytes, which would otherwise cut it
  // short.
  std::string b("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16);
  // PNG stores width and height as four bytes each, highest byte first: 800 is 0x320 and becomes
  // 00 00 03 20.
  for (auto v : {w, h})
    for (int s = 24; s >= 0; s -= 8) b.push_back(static_cast<char>((v >> s) & 0xff));
  return b + std::string(17, '\0');
}

class UploadsTest : public ServiceTest {
 protected:
  void SetUp() override {
    // Set before the base SetUp, which copies the flag into the service's options when it starts
    // the service.
    test_controls_ = true;
    ServiceTest::SetUp();
    auto t = login_demo();
    token_ = t["access_token"];
    user_ = t["user_id"];
  }

  // Posts a multipart form and leaves the status to the caller, since both accepted and refused
  // uploads pass through here. Items are name, content, filename and content type; plain text
  // fields leave the last two empty.
  httplib::Result upload(const std::string& path, const httplib::MultipartFormDataItems& items, bool signed_in = true) {
    httplib::Headers h = signed_in ? bearer(token_) : httplib::Headers{};
    h.emplace("Accept", "application/json");
    return client().Post(path.c_str(), h, items);
  }

  // Turns an address from a reply into the path the client wants. The address must begin with the
  // current base address, so call this before a restart, not after.
  std::string local(const std::string& url) { return url.substr(service_->base_url().size()); }

  std::string token_, user_;
};

// Has its own row type because the fixture's Exchange carries a single JSON body, while these
// requests are multipart forms.
TEST_F(UploadsTest, RequestTable) {
  struct Case {
    std::string name, path;
    httplib::MultipartFormDataItems items;
    bool signed_in;
    int status;
    std::string detail;
  };
  // The svg row has a .png name and the type image/png and is still refused, so the content
  // decides. The oversized image has a valid start followed by a full kMaxImageBytes of filler,
  // which puts it 41 bytes over the limit.
  const std::vector<Case> cases = {
      {"no token", "/api/v1/upload/screenshot", {{"file", png(2, 2), "a.png", "image/png"}}, false, 401, "Not authenticated"},
      {"no file", "/api/v1/upload/screenshot", {{"user_id", user_, "", ""}}, true, 422, "file is required"},
      {"not an image", "/api/v1/upload/screenshot", {{"file", "<svg/>", "a.png", "image/png"}}, true, 415,
       "file must be a PNG, JPEG or WebP image"},
      {"too large", "/api/v1/upload/screenshot", {{"file", png(1, 1) + std::string(kMaxImageBytes, 'x'), "a.png", "image/png"}},
       true, 413, "file is too large (at most 32 MiB)"},
      {"comparison without after", "/api/v1/upload/comparison", {{"before_file", png(1, 1), "b.png", "image/png"}}, true,
       422, "after_file is required"},
      {"comparison label too long", "/api/v1/upload/comparison",
       {{"before_file", png(1, 1), "b.png", "image/png"}, {"after_file", png(1, 1), "a.png", "image/png"},
        {"before_label", std::string(101, 'l'), "", ""}},
       true, 422, "before_label is too long"},
      {"extraction without token", "/api/v1/text/extract", {{"file", png(2, 2), "s.png", "image/png"}}, false, 401,
       "Not authenticated"},
  };
  for (const auto& c : cases) {
    auto res = upload(c.path, c.items, c.signed_in);
    ASSERT_TRUE(res) << c.name;
    EXPECT_EQ(res->status, c.status) << c.name << ": " << res->body;
    EXPECT_EQ(json::parse(res->body)["detail"], c.detail) << c.name;
  }
  // A JSON body where a form is expected counts as invalid input, 422, even with a valid token.
  auto json_instead = client().Post("/api/v1/upload/screenshot", bearer(token_), "{}", "application/json");
  EXPECT_EQ(json_instead->status, 422);
}

TEST_F(UploadsTest, ScreenshotUploadIsServedBack) {
  auto image = png(640, 480);
  // A user_id field naming someone else changes nothing: the owner is the token's user.
  auto res = upload("/api/v1/upload/screenshot",
                    {{"user_id", "someone-else", "", ""}, {"file", image, "screenshot_2026-01-31T09-00-00.png", "image/png"}});
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200) << res->body;
  auto reply = json::parse(res->body);
  EXPECT_EQ(reply["filename"], "screenshot_2026-01-31T09-00-00.png");
  ASSERT_TRUE(reply["image_url"].is_string());
  EXPECT_EQ(reply["secure_url"], reply["image_url"]);
  EXPECT_TRUE(std::string(reply["image_url"]).ends_with(".png"));

  // Fetched without a token, like the share page below: anyone who has the address can open it.
  auto img = client().Get(local(reply["image_url"]).c_str());
  EXPECT_EQ(img->status, 200);
  EXPECT_EQ(img->body, image);
  EXPECT_EQ(img->get_header_value("Content-Type"), "image/png");
  auto page = client().Get(local(reply["share_url"]).c_str());
  EXPECT_EQ(page->status, 200);
  // The page must contain the image's full address, not merely a path.
  EXPECT_NE(page->body.find(std::string(reply["image_url"])), std::string::npos);
}

TEST_F(UploadsTest, ComparisonSharePageEscapesItsTexts) {
  auto res = upload("/api/v1/upload/comparison", {{"before_file", png(1, 1), "compare_before_x.png", "image/png"},
                                                  {"after_file", png(2, 2), "compare_after_x.png", "image/png"},
                                                  {"description", "<script>alert(1)</script>", "", ""},
                                                  {"after_label", "New & <b>bold</b>", "", ""}});
  ASSERT_EQ(res->status, 200) << res->body;
  auto reply = json::parse(res->body);
  auto page = client().Get(local(reply["share_url"]).c_str())->body;
  // Checks both sides of the escaping: the raw tag is absent, and the next check finds the text in
  // escaped form, so simply dropping the description would fail as well.
  EXPECT_EQ(page.find("<script>"), std::string::npos);
  EXPECT_NE(page.find("&lt;script&gt;alert(1)&lt;/script&gt;"), std::string::npos);
  EXPECT_NE(page.find("New &amp; &lt;b&gt;bold&lt;/b&gt;"), std::string::npos);
  // No before_label was sent, so the page falls back to its default.
  EXPECT_NE(page.find(">Before<"), std::string::npos);
  // The two images have different sizes and therefore different bytes, so mixing up before and
  // after would show here.
  EXPECT_EQ(client().Get(local(reply["after_url"]).c_str())->body, png(2, 2));

  // Form texts are not checked for UTF-8 by anyone before us; a stray byte must not break the reply.
  auto latin1 = upload("/api/v1/upload/comparison", {{"before_file", png(1, 1), "b.png", "image/png"},
                                                     {"after_file", png(1, 1), "a.png", "image/png"},
                                                     {"before_label", "caf\xe9", "", ""}});
  EXPECT_EQ(latin1->status, 200) << latin1->body;
}

TEST_F(UploadsTest, ComparisonOfTwoLargeImagesIsAccepted) {
  // The pages re-encode only images above 20 MiB, so two of just that size come in one request.
  auto big = png(4000, 3000) + std::string(20 * 1024 * 1024, 'x');
  auto res = upload("/api/v1/upload/comparison",
                    {{"before_file", big, "b.png", "image/png"}, {"after_file", big, "a.png", "image/png"}});
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200) << res->body;
  EXPECT_EQ(client().Get(local(json::parse(res->body)["after_url"]).c_str())->body.size(), big.size());
}

// Cleaning up at start must remove files that no record names and writes that were cut short, and
// must keep an image that does have a record.
TEST_F(UploadsTest, LeftoverFilesAreRemovedAtStart) {
  auto res = upload("/api/v1/upload/screenshot", {{"file", png(2, 2), "a.png", "image/png"}});
  ASSERT_EQ(res->status, 200) << res->body;
  // Kept as a path without the host and port, since the port can change with the restart.
  const std::string kept = local(json::parse(res->body)["image_url"]);
  const std::vector<std::filesystem::path> leftovers = {
      dir_ / "objects" / "shots" / "0123456789abcdef0123456789abcdef.png",  // no record names it
      dir_ / "objects" / "wm" / "ab.png.tmp-a1b2c3",                          // a write cut short
      dir_ / "jwt-secret.tmp-d4e5f6",
  };
  for (const auto& p : leftovers) {
    // Some of these folders may not exist yet, and opening a file in a missing folder would fail.
    std::filesystem::create_directories(p.parent_path());
    // The temporary stream closes at the end of the statement, so the text is on disk before the
    // restart.
    std::ofstream(p) << "left over";
  }
  // The files were planted while the service was running; it is the new start that has to clear
  // them away.
  restart();
  for (const auto& p : leftovers) EXPECT_FALSE(std::filesystem::exists(p)) << p;
  EXPECT_EQ(client().Get(kept.c_str())->body, png(2, 2));
}

// The switch has to show in the health reply and also stop uploads. The refusal is worded
// differently from the one for sync signatures, so the two texts are checked separately.
TEST_F(UploadsTest, StorageSwitchedOffRefusesUploads) {
  client().Put("/_test/storage", R"({"configured":false})", "application/json");
  EXPECT_EQ(json::parse(client().Get("/api/v1/upload/health")->body)["r2_configured"], false);
  auto res = upload("/api/v1/upload/screenshot", {{"file", png(1, 1), "a.png", "image/png"}});
  EXPECT_EQ(res->status, 503);
  EXPECT_EQ(json::parse(res->body)["detail"], "Cloud storage (R2) is not configured on the server.");
}

TEST_F(UploadsTest, TextExtractionDescribesTheImage) {
  auto image = png(800, 600);
  auto res = upload("/api/v1/text/extract", {{"file", image, "screenshot_2026-01-31_09-00-00-123.png", "image/png"}});
  ASSERT_EQ(res->status, 200) << res->body;
  // The dimensions are those written into the header by png(), and the size is that of the whole
  // upload, 41 bytes here.
  EXPECT_EQ(json::parse(res->body)["formatted_text"],
            "## Extracted text\n\nNo text was recognised in this image of 800 x 600 pixels (" +
                std::to_string(image.size()) + " bytes).");
}

// The replies follow fixed rules, so exact texts can be compared. Translation puts a language tag
// in front of the text. Professional style tidies the spaces, capitalises the start and ends with
// a full stop; casual lowers the case and drops the full stop.
TEST_F(UploadsTest, TextAssistantTransformsArePredictable) {
  struct Case {
    json request;
    int status;
    json reply;  // the whole reply, or {"detail": ...}
  };
  // A language is accepted by its full name, so "zh" is refused although the tag in the first row
  // begins with it. result_markdown appears just when source_markdown was sent. Empty text and
  // missing text have separate messages.
  const std::vector<Case> cases = {
      {{{"text", "Hello world"}, {"action", "translate"}, {"target_language", "Chinese (Simplified)"}}, 200,
       {{"result", "[zh-Hans] Hello world"}}},
      {{{"text", "hello"}, {"action", "translate"}, {"target_language", "Spanish"}, {"source_markdown", "**hello**"}},
       200, {{"result", "[es] hello"}, {"result_markdown", "[es] **hello**"}}},
      {{{"text", "  we   ship   today "}, {"action", "rewrite"}, {"style", "professional"}}, 200,
       {{"result", "We ship today."}}},
      {{{"text", "We Ship Today."}, {"action", "rewrite"}, {"style", "casual"}}, 200, {{"result", "we ship today"}}},
      {{{"text", "we ship"}, {"action", "rewrite"}, {"style", "polite"}}, 200, {{"result", "Please note: We ship."}}},
      {{{"text", "we ship"}, {"action", "rewrite"}, {"style", "social"}}, 200, {{"result", "We ship. #vexamora"}}},
      {{{"text", "we ship"}, {"action", "rewrite"}, {"style", "emojify"}}, 200, {{"result", "We ship. \u2728"}}},
      {{{"text", "i dont  recieve teh mail. it is  late"}, {"action", "fix_grammar"}}, 200,
       {{"result", "I don't receive the mail. It is late."}}},
      {{{"text", "hi"}, {"action", "translate"}, {"target_language", "zh"}}, 422,
       {{"detail", "target_language is not a supported language"}}},
      {{{"text", "hi"}, {"action", "rewrite"}, {"style", "pirate"}}, 422, {{"detail", "style is not a supported style"}}},
      {{{"text", "hi"}, {"action", "summarize"}}, 422, {{"detail", "action must be translate, rewrite or fix_grammar"}}},
      {{{"text", ""}, {"action", "fix_grammar"}}, 422, {{"detail", "text must not be empty"}}},
      {{{"action", "fix_grammar"}}, 422, {{"detail", "text is required"}}},
  };
  for (const auto& c : cases) {
    auto reply = post_json("/api/v1/text-assistant/transform", c.request, c.status, bearer(token_));
    // Compares the whole reply, so an extra key fails too, such as a result_markdown nobody asked
    // for.
    EXPECT_EQ(reply, c.reply) << c.request.dump();
  }
  // The menu sends an empty bearer value when it has no token.
  auto res = client().Post("/api/v1/text-assistant/transform", {{"Authorization", "Bearer "}},
                           R"({"text":"hi","action":"fix_grammar"})", "application/json");
  // The body is valid, so the refusal comes from the empty token, which counts as not being signed
  // in.
  EXPECT_EQ(res->status, 401);
}

}  // namespace
}  // namespace vx::service::testing
