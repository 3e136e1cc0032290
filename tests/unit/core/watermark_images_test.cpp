// Watermark pictures from the web: the address check on the host as a browser parses it, the
// download's attempts and pauses against a loopback server on the manual clock, redirects
// checked hop by hop, and the cache command's upsert.
#include <atomic>

#include "unit/core/watermark_fixture.hpp"
#include "support/base64.hpp"
#include "support/http.hpp"
#include "watermark/remote_images.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using wmtest::Harness;
using wmtest::read_file;
using wmtest::rec;
using wmtest::write_file;
using vx::watermark::check_image_address;
using vx::watermark::ImageHosts;

// The PNG signature followed by plain text, not a decodable picture; that is enough because these
// tests only compare the bytes that were downloaded.
const std::string kPicture = std::string("\x89PNG\r\n\x1a\n", 8) + "pixels";
std::string png_uri(const std::string& bytes = kPicture) { return "data:image/png;base64," + vx::base64::encode(bytes); }
// The same bytes under the other media type, since the type follows the address and not the
// content.
std::string jpeg_uri(const std::string& bytes = kPicture) { return "data:image/jpeg;base64," + vx::base64::encode(bytes); }

// The address is trimmed and parsed before it is judged, so upper case, 127.1 and 0x7f000001 are
// compared in their normal form. The host list is exact: vexamora.com does not admit
// api.vexamora.com. The suffix starts with a dot, which keeps out both evilr2.dev and the bare
// r2.dev.
TEST(WatermarkImages, AddressesAreJudgedByTheHostAsABrowserWritesIt) {
  const ImageHosts hosts{{"vexamora.com", "storage.vexamora.com"}, ".r2.dev", true};
  // Differs from hosts in the loopback flag alone, so the last rows show what that flag changes.
  ImageHosts released = hosts;
  released.loopback = false;
  const struct {
    const char* address;
    const ImageHosts& hosts;
    std::string answer;  // the normalised address, or "error: " and the text
  } cases[] = {
      {" \u00a0https://storage.vexamora.com/w/Logo.JPG\t ", hosts, "https://storage.vexamora.com/w/Logo.JPG"},
      {"https://STORAGE.Vexamora.com:8443/a b.png", hosts, "https://storage.vexamora.com:8443/a%20b.png"},
      {"https://vexamora.com/x.png", hosts, "https://vexamora.com/x.png"},
      {"https://api.vexamora.com/x.png", hosts, "error: Image host is not allowed."},
      {"http://api.vexamora.com/x.png", hosts, "error: Image URL must use https."},
      {"http://storage.vexamora.com/x.png", hosts, "error: Image URL must use https."},
      {"https://storage.vexamora.com.evil.example/x.png", hosts, "error: Image host is not allowed."},
      {"https://pub-1234.r2.dev/x.png", hosts, "https://pub-1234.r2.dev/x.png"},
      {"https://a.b.R2.DEV/x.png", hosts, "https://a.b.r2.dev/x.png"},
      {"https://evilr2.dev/x.png", hosts, "error: Image host is not allowed."},
      {"https://r2.dev/x.png", hosts, "error: Image host is not allowed."},
      {"http://localhost:1234/x.png", hosts, "http://localhost:1234/x.png"},
      {"http://LOCALHOST/x.png", hosts, "http://localhost/x.png"},
      {"https://127.0.0.1/x.png", hosts, "https://127.0.0.1/x.png"},
      {"http://127.1:8123/x.png", hosts, "http://127.0.0.1:8123/x.png"},
      {"http://0x7f000001/x.png", hosts, "http://127.0.0.1/x.png"},
      {"http://[::1]/x.png", hosts, "error: Image URL must use https."},
      {"http://127.0.0.2/x.png", hosts, "error: Image URL must use https."},
      {"http://localhost./x.png", hosts, "error: Image URL must use https."},
      {"ftp://localhost/x.png", hosts, "error: Image URL must use http or https."},
      {"ws://127.0.0.1/x.png", hosts, "error: Image URL must use http or https."},
      {"data:image/png;base64,AAAA", hosts, "error: Image URL has no host."},
      {"not a url", hosts, "error: Invalid image URL."},
      {"   ", hosts, "error: Invalid image URL."},
      {"https://exa mple.com/x.png", hosts, "error: Invalid image URL."},
      // A released build that talks to a real service has no loopback exception.
      {"http://localhost:8123/x.png", released, "error: Image URL must use https."},
      {"https://127.0.0.1/x.png", released, "error: Image host is not allowed."},
      {"https://storage.vexamora.com/x.png", released, "https://storage.vexamora.com/x.png"},
  };
  for (const auto& c : cases) {
    auto checked = check_image_address(c.address, c.hosts);
    // Folds success and failure into one string, so the table needs a single column for both.
    EXPECT_EQ(checked ? *checked : "error: " + checked.error(), c.answer) << c.address;
  }
}

// Only a final ".jpg", in any case, gives JPEG. A query, a fragment or a trailing space after it
// gives PNG, and so does "jpg" without the dot, so the address must be trimmed before it gets
// here.
TEST(WatermarkImages, TheMediaTypeComesFromTheEndOfTheAddress) {
  const struct {
    const char* address;
    bool jpeg;
  } cases[] = {
      {"https://h/a.jpg", true},   {"https://h/a.JPG", true},    {"https://h/a.jPeG", true},
      {"https://h/a.png", false},  {"https://h/a.gif", false},   {"https://h/a.jpg?v=1", false},
      {"https://h/a.jpg#x", false}, {"https://h/a.jpg ", false}, {"https://h/jpg", false},
  };
  for (const auto& c : cases) {
    // data_uri takes the raw bytes and encodes them itself; four bytes leave one over after the
    // first group of three, hence the two padding signs.
    EXPECT_EQ(vx::watermark::data_uri(c.address, "abcd"),
              std::string(c.jpeg ? "data:image/jpeg" : "data:image/png") + ";base64,YWJjZA==")
        << c.address;
  }
}

// A route that answers `statuses` in turn (then the last one again), with the picture on 200.
void serve_in_turn(Harness& h, const std::string& path, std::vector<int> statuses, const std::string& body = kPicture) {
  // The handler outlives this function, so the counter is shared rather than local, and it is
  // atomic because requests are answered on the server's side while the test runs.
  auto calls = std::make_shared<std::atomic<std::size_t>>(0);
  h.server.on("GET", path, [statuses, calls, body](const httplib::Request&, httplib::Response& res) {
    // With {500, 503, 200} the requests get indices 0, 1 and 2, and later ones stay at 2. The list
    // must hold at least one status, or size() − 1 would wrap round.
    const std::size_t i = std::min(calls->fetch_add(1), statuses.size() - 1);
    res.status = statuses[i];
    if (statuses[i] == 200) res.set_content(body, "image/png");
    // This body never appears in the expected errors, which are worded from the status alone.
    if (statuses[i] == 404) res.set_content("missing", "text/plain");
  });
}

// A failed attempt is followed by another until three have been made, and the error of the last
// one is reported. An empty body counts as a failure even under the success status 204, so it is
// tried again too.
TEST(WatermarkImages, ThreeAttemptsFourAndEightHundredMillisecondsApartOnTheRuntimesClock) {
  const struct {
    const char* name;
    std::vector<int> statuses;
    std::string answer;
    std::size_t requests;
  } cases[] = {
      {"first attempt", {200}, png_uri(), 1},
      {"two failures, then the picture", {500, 503, 200}, png_uri(), 3},
      {"not found three times", {404}, "error: Watermark image download returned 404 Not Found", 3},
      {"no content", {204}, "error: Watermark image download was empty", 3},
      {"a status without a phrase", {599}, "error: Watermark image download returned 599 <unknown status code>", 3},
      {"the last failure is the one told", {500, 404, 503}, "error: Watermark image download returned 503 Service Unavailable", 3},
  };
  for (const auto& c : cases) {
    Harness h;
    serve_in_turn(h, "/w/logo.png", c.statuses);
    const auto start = h.clock->now();
    // A picture comes back as a JSON string and has to be compared in its quoted form, while a
    // failure is plain text. rfind with position 0 is a test for the prefix.
    EXPECT_EQ(h.reply_for("fetch_remote_image_data_uri", vx::json::Value::object({{"url", h.server.url("/w/logo.png")}})),
              c.answer.rfind("error: ", 0) == 0 ? c.answer : vx::json::write_compact(vx::json::Value(c.answer)))
        << c.name;
    EXPECT_EQ(h.server.request_count(), c.requests) << c.name;
    std::vector<vx::Clock::duration> expected;
    // The pause grows with the attempt: none for one request, 400 ms and then 800 ms for three.
    for (std::size_t i = 1; i < c.requests; ++i) expected.push_back(i * 400ms);
    EXPECT_EQ(h.pauses, expected) << c.name;
    // Only the pause hook moves the clock here, so the time passed is the sum 400 + 800 = 1200 ms.
    // The table has cases with one or three requests and no others, which is why two outcomes
    // suffice.
    EXPECT_EQ(h.clock->now() - start, c.requests == 3 ? vx::Clock::duration(1200ms) : vx::Clock::duration(0)) << c.name;
    // Downloads of pictures must not carry the user's login to the image host.
    for (const auto& r : h.server.requests()) EXPECT_FALSE(r.has_header("Authorization")) << c.name;
  }
}

TEST(WatermarkImages, TheEditorsFetchChecksTrimsAndNormalisesBeforeItDownloads) {
  Harness h;
  serve_in_turn(h, "/w/Logo.JPG", {200});
  // Spaces, a newline and an upper-case host, all around an address that ends in .JPG. The answer
  // is a JPEG address only if the trimming happens before the ending is looked at; with the
  // newline still there it would be PNG.
  const std::string typed = "  http://LOCALHOST:" + std::to_string(h.server.port()) + "/w/Logo.JPG \n";
  EXPECT_EQ(h.reply_for("fetch_remote_image_data_uri", vx::json::Value::object({{"url", typed}})),
            vx::json::write_compact(vx::json::Value(jpeg_uri())));
  EXPECT_EQ(h.reply_text("fetch_remote_image_data_uri", R"({"url":"https://api.vexamora.com/w.png"})"),
            "error: Image host is not allowed.");
  EXPECT_EQ(h.reply_text("fetch_remote_image_data_uri", R"({"url":"data:image/png;base64,AA=="})"),
            "error: Image URL has no host.");
  EXPECT_EQ(h.reply_text("fetch_remote_image_data_uri", R"({"url":7})"),
            "error: invalid args `url` for command `fetch_remote_image_data_uri`: invalid type: integer `7`, expected a string");
  // Only the first call reached the server. The other three were turned down by the address check
  // or the argument check, which are neither sent nor tried again.
  EXPECT_EQ(h.server.request_count(), 1u);
  EXPECT_TRUE(h.pauses.empty());

  // A body that breaks off after the status.
  h.server.on("GET", "/broken.png", [](const httplib::Request&, httplib::Response& res) {
    // The response promises 100 bytes, writes three and then gives up, so the client has its
    // status but can't finish the body. That failure has a wording of its own, apart from a
    // request that never got an answer.
    res.set_content_provider(100, "image/png", [](std::size_t, std::size_t, httplib::DataSink& sink) {
      sink.write("abc", 3);
      return false;
    });
  });
  EXPECT_EQ(h.reply_for("fetch_remote_image_data_uri", vx::json::Value::object({{"url", h.server.url("/broken.png")}})),
            "error: Failed to read watermark image: error reading a body from connection");
  // Drops the pauses of the calls above, so that the count below belongs to the closed port alone.
  h.pauses.clear();

  // Nobody listening: the client's own wording, after three attempts.
  vx::testing::ClosedPort closed;
  EXPECT_EQ(h.reply_for("fetch_remote_image_data_uri", vx::json::Value::object({{"url", closed.url("/x.png")}})),
            "error: Failed to download watermark image: error sending request for url (" + closed.url("/x.png") + ")");
  // Three attempts have two gaps between them.
  EXPECT_EQ(h.pauses.size(), 2u);
}

// Each target goes through the same rules as a typed address, so a permitted first host can't lead
// to one that is not. The circle is different: its address is permitted every time, so the chain
// itself has to be cut off.
TEST(WatermarkImages, EveryRedirectIsCheckedBeforeItIsFollowed) {
  const struct {
    const char* name;
    // A redirect to another spelling of loopback needs the port, which is known only once the
    // server is running.
    std::string location;  // "{port}" stands for the server's port
    std::string answer;    // "{from}" stands for the first address
  } cases[] = {
      {"same host, relative", "/w/real.png", png_uri()},
      {"loopback written another way", "http://127.1:{port}/w/real.png", png_uri()},
      {"to a host that is not allowed", "https://evil.example/x.png",
       "error: Failed to download watermark image: error following redirect for url ({from})"},
      {"to loopback by an address that is no loopback name", "http://127.0.0.2:{port}/w/real.png",
       "error: Failed to download watermark image: error following redirect for url ({from})"},
      {"to plain http elsewhere", "http://storage.vexamora.com/x.png",
       "error: Failed to download watermark image: error following redirect for url ({from})"},
      {"in a circle", "/w/start.png", "error: Failed to download watermark image: error following redirect for url ({from})"},
  };
  for (const auto& c : cases) {
    Harness h;
    std::string location = c.location;
    // Both placeholders are six characters long, which is the length replaced here and below.
    if (auto at = location.find("{port}"); at != std::string::npos) location.replace(at, 6, std::to_string(h.server.port()));
    h.server.on("GET", "/w/start.png", [location](const httplib::Request&, httplib::Response& res) {
      res.status = 302;
      res.set_header("Location", location);
    });
    // Set up in every case, though only the two permitted redirects should end here with the
    // picture.
    serve_in_turn(h, "/w/real.png", {200});
    std::string answer = c.answer;
    // The error names the address the download started from, not the target that was refused.
    if (auto at = answer.find("{from}"); at != std::string::npos) answer.replace(at, 6, h.server.url("/w/start.png"));
    EXPECT_EQ(h.reply_for("fetch_remote_image_data_uri", vx::json::Value::object({{"url", h.server.url("/w/start.png")}})),
              answer.rfind("error: ", 0) == 0 ? answer : vx::json::write_compact(vx::json::Value(answer)))
        << c.name;
  }
  // A redirect without a Location is just a status.
  Harness h;
  // Without a Location header there is nothing to follow, so the 302 is reported like any other
  // status that brings no picture.
  serve_in_turn(h, "/w/start.png", {302});
  EXPECT_EQ(h.reply_for("fetch_remote_image_data_uri", vx::json::Value::object({{"url", h.server.url("/w/start.png")}})),
            "error: Watermark image download returned 302 Found");
}

// The first record with the same id is replaced where it stands, and a record with a new id goes
// to the end. With y, a, a in the file, the new record lands at index 1 and the second a stays as
// it was, so duplicates are not merged.
TEST(WatermarkImages, CacheDownloadsThePictureThenPutsTheRecordInPlaceOrAtTheEnd) {
  // Quoted because rec pastes it in as JSON text. It must not survive: the stored record has to
  // hold the downloaded picture.
  const std::string sent_data = R"("data:image/png;base64,c3RhbGU=")";
  const struct {
    const char* name;
    std::optional<std::string> before;
    std::string id;
    bool enabled;
    std::string data;  // image_data as sent
    std::vector<std::string> after_ids;
    std::size_t replaced_at;  // index of the cached record in the file
  } cases[] = {
      {"no file", std::nullopt, "a", true, "null", {"a"}, 0},
      {"new id appended", "[" + rec("x") + "]", "a", true, "null", {"x", "a"}, 1},
      {"first of two same ids replaced", "[" + rec("y") + "," + rec("a", "old") + "," + rec("a", "later") + "]", "a", true,
       "null", {"y", "a", "a"}, 1},
      {"a sent picture is downloaded anyway", "[]", "a", true, sent_data, {"a"}, 0},
      {"a disabled record is cached too", "[]", "a", false, "null", {"a"}, 0},
  };
  for (const auto& c : cases) {
    Harness h;
    serve_in_turn(h, "/w/logo.png", {200});
    // With nullopt no file is written at all, so the command has to start the list itself.
    if (c.before) write_file(h.file, *c.before);
    const std::string url = h.server.url("/w/logo.png");
    // The address is sent with spaces around it, and the comparison further down expects it stored
    // without them.
    const std::string record = rec(c.id, "Mine", c.enabled, "  " + url + "  ", c.data);
    // A successful call has nothing to return, so its reply is the JSON null.
    EXPECT_EQ(h.reply_text("cache_watermark_locally", R"({"watermarkData":)" + record + "}"), "null") << c.name;
    auto list = vx::json::parse(read_file(h.file));
    ASSERT_TRUE(list.ok()) << c.name;
    std::vector<std::string> ids;
    for (const auto& w : *list->as_array()) ids.push_back(*w.find("id")->as_string());
    EXPECT_EQ(ids, c.after_ids) << c.name;
    // Compares the whole record as text, which covers the trimmed address, the new picture and the
    // fields that were only passed through, including enabled when it is false.
    EXPECT_EQ(vx::json::write_compact((*list)[c.replaced_at]), rec(c.id, "Mine", c.enabled, url, "\"" + png_uri() + "\""))
        << c.name;
    // Comparing the whole list also rules out further messages.
    EXPECT_EQ(h.messages(), std::vector<std::string>{"✅ Cached watermark 'Mine' locally"}) << c.name;
  }
}

// The download comes first and the file is written only once it has succeeded, so a failure at
// either the address check or the server leaves the old list intact.
TEST(WatermarkImages, ACacheThatCannotDownloadLeavesTheFileAlone) {
  const struct {
    const char* name;
    std::string url;  // "{server}" stands for the server's origin
    std::string answer;
    // Zero means the call was turned down before any request. The ideographic space counts as
    // blank too, so that address gets the same answer as an empty one, whereas a missing picture
    // uses up all three attempts.
    std::size_t requests;
  } cases[] = {
      {"blank address", " \u3000 ", "error: This watermark has no image to download.", 0},
      {"empty address", "", "error: This watermark has no image to download.", 0},
      {"host not allowed", "https://evil.example/x.png", "error: Image host is not allowed.", 0},
      {"not found", "{server}/missing.png", "error: Watermark image download returned 404 Not Found", 3},
  };
  for (const auto& c : cases) {
    Harness h;
    serve_in_turn(h, "/missing.png", {404});
    // The existing record has another id, so either a lost or an added entry would change the
    // file.
    const std::string before = "[" + rec("keep") + "]";
    write_file(h.file, before);
    std::string url = c.url;
    // The placeholder is eight characters long, and only the last case has it.
    if (auto at = url.find("{server}"); at != std::string::npos) url.replace(at, 8, h.server.origin());
    EXPECT_EQ(h.reply_text("cache_watermark_locally", R"({"watermarkData":)" + rec("a", "n", true, url) + "}"), c.answer)
        << c.name;
    EXPECT_EQ(h.server.request_count(), c.requests) << c.name;
    // A comparison of the raw text also catches a rewrite that keeps the same records in a
    // different form.
    EXPECT_EQ(read_file(h.file), before) << c.name;
    // The failure is told in the reply alone and nothing is logged for it.
    EXPECT_TRUE(h.messages().empty()) << c.name;
  }
}

}  // namespace
