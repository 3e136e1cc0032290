// Screenshot and comparison uploads with their share pages, text extraction and the
// text-assistant transforms. The transforms are deterministic so tests can predict them.
#include <cctype>
#include <map>
#include <sstream>

#include "crypto.hpp"
#include "routes.hpp"

namespace vx::service {
namespace {

// Takes in images and text from signed-in users and answers with share links or transformed text.
// An upload is checked, stored as an object and recorded as a shares row whose JSON meta holds the
// object keys; the page under /s/, which asks for no sign-in, later reads that meta back and turns
// the keys into image addresses. The text transforms depend on their input alone, picked by action
// and style, and keep no state. Uploads also depend on the storage flag in env, which is tested
// before their images are read.
constexpr std::size_t kMaxSourceText = 4 * kMaxLongText;

// Pairs of the name a client sends and the code that goes into the result. transform compares the
// name exactly, case included, so "french" is refused where "French" is accepted.
const std::vector<std::pair<std::string, std::string>>& languages() {
  static const std::vector<std::pair<std::string, std::string>> l = {
      {"English", "en"}, {"Spanish", "es"}, {"French", "fr"}, {"German", "de"}, {"Portuguese", "pt"},
      {"Italian", "it"}, {"Dutch", "nl"}, {"Russian", "ru"}, {"Arabic", "ar"}, {"Hindi", "hi"},
      {"Bengali", "bn"}, {"Chinese (Simplified)", "zh-Hans"}, {"Japanese", "ja"}, {"Korean", "ko"},
      {"Turkish", "tr"}};
  return l;
}

// Works in one pass over the input, so the ampersands it writes are not escaped again: "<" gives
// "&lt;". Both kinds of quote are covered because share_page puts the result inside attributes as
// well as in text.
std::string html_escape(const std::string& s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string share_id(Env& env, const std::string& user, const Json& meta) {
  // The share route matches exactly 24 lower-case hex digits. Change the id's length or alphabet
  // and the pattern in add_uploads has to change with it, or the links lead nowhere.
  auto id = crypto::random_hex(12);
  auto lk = env.db.lock();
  // Labels and descriptions come from a form and may hold invalid UTF-8. The replace handler swaps
  // such bytes for the replacement character, where the default handler would throw.
  env.db.exec("INSERT INTO shares(id, user_id, meta, created_at) VALUES(?,?,?,?)", {id, user, meta.dump(-1, ' ', false, Json::error_handler_t::replace), env.clock.now()});
  return id;
}

std::string share_url(const Env& env, const std::string& id) { return env.public_base + "/s/" + id; }

void refuse_without_storage(const Env& env) {
  if (!env.storage_configured) fail(503, "Cloud storage (R2) is not configured on the server.");
}

// Words and spacing only; other bytes (UTF-8 included) pass unchanged.
std::string collapse_spaces(const std::string& text) {
  std::string out;
  bool space = false;
  for (char c : text) {
    if (c == ' ' || c == '\t') {
      // A run of blanks is only remembered here and written when the next other character arrives.
      // Leading blanks are dropped because out is still empty, and trailing ones because nothing
      // follows: "  a \t b  " gives "a b". Newlines count as ordinary characters and stay.
      space = !out.empty();
      continue;
    }
    if (space) out += ' ';
    space = false;
    out += c;
  }
  return out;
}

// start means that the next letter opens a sentence. White space leaves it set, and any other
// character clears it, so "3 apples. ok" becomes "3 apples. Ok": the digit already opened the
// first sentence.
std::string capitalize_sentences(std::string s) {
  bool start = true;
  for (auto& c : s) {
    if (start && std::isalpha(static_cast<unsigned char>(c))) {
      c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      start = false;
    } else if (c == '.' || c == '!' || c == '?' || c == '\n') {
      start = true;
    } else if (!std::isspace(static_cast<unsigned char>(c))) {
      start = false;
    }
  }
  return s;
}

std::string end_sentence(std::string s) {
  if (!s.empty() && s.back() != '.' && s.back() != '!' && s.back() != '?') s += '.';
  return s;
}

std::string fix_grammar(const std::string& text) {
  static const std::map<std::string, std::string> fixes = {
      {"teh", "the"}, {"recieve", "receive"}, {"dont", "don't"}, {"cant", "can't"}, {"wont", "won't"},
      {"im", "I'm"}, {"i", "I"}, {"alot", "a lot"}, {"definately", "definitely"}, {"seperate", "separate"}};
  std::string out, word;
  // Called at every non-letter, so word is often empty here; an empty word is not in the table and
  // adds nothing.
  auto flush = [&] {
    auto it = fixes.find(word);
    out += it == fixes.end() ? word : it->second;
    word.clear();
  };
  for (char c : collapse_spaces(text)) {
    // The cast matters: where char is signed, a UTF-8 byte would be negative, and passing that to
    // isalpha is undefined.
    if (std::isalpha(static_cast<unsigned char>(c))) {
      word += c;
    } else {
      flush();
      out += c;
    }
  }
  // A text that ends in a letter has no character after it to trigger the flush, and its last word
  // would be lost.
  flush();
  return end_sentence(capitalize_sentences(out));
}

std::string rewrite(const std::string& style, const std::string& text) {
  auto tidy = end_sentence(capitalize_sentences(collapse_spaces(text)));
  if (style == "professional") return tidy;
  if (style == "casual") {
    // Starts again from the raw text because tidy already has its capitals and full stop. Every
    // trailing full stop goes but other marks stay: "Hello There..." gives "hello there", and
    // "Hi!" gives "hi!".
    auto s = collapse_spaces(text);
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    while (!s.empty() && s.back() == '.') s.pop_back();
    return s;
  }
  if (style == "social") return tidy + " #vexamora";
  if (style == "polite") return "Please note: " + tidy;
  // Reached by any style not named above. transform checks the style against its own list first,
  // so a new style needs an entry there and a branch here.
  return tidy + " \u2728";  // emojify
}

void transform(Env& env, const httplib::Request& req, httplib::Response& res) {
  require_user(env, req);
  auto body = json_body(req);
  auto text = need_string(body, "text", kMaxLongText);
  if (text.empty()) fail(422, "text must not be empty");
  auto action = need_string(body, "action", 32);
  auto markdown = opt_string(body, "source_markdown", kMaxSourceText);
  // Called for its checks alone; the value is dropped and plays no part in the reply.
  opt_string(body, "source_html", kMaxSourceText);
  // Each accepted action sets this and the last branch fails, so it is not empty when called. The
  // same function then serves both the text and the markdown.
  std::function<std::string(const std::string&)> apply;
  if (action == "translate") {
    auto lang = need_string(body, "target_language", 64);
    auto it = std::find_if(languages().begin(), languages().end(), [&](const auto& l) { return l.first == lang; });
    if (it == languages().end()) fail(422, "target_language is not a supported language");
    // The code is copied into the closure. "Hello" with target language French gives "[fr] Hello".
    apply = [code = it->second](const std::string& t) { return "[" + code + "] " + t; };
  } else if (action == "rewrite") {
    auto style = need_string(body, "style", 32);
    static const std::vector<std::string> styles = {"professional", "casual", "social", "polite", "emojify"};
    if (std::find(styles.begin(), styles.end(), style) == styles.end()) fail(422, "style is not a supported style");
    // style is captured by value because it goes out of scope before apply is called.
    apply = [style](const std::string& t) { return rewrite(style, t); };
  } else if (action == "fix_grammar") {
    apply = fix_grammar;
  } else {
    fail(422, "action must be translate, rewrite or fix_grammar");
  }
  Json reply = {{"result", apply(text)}};
  if (markdown && !markdown->empty()) reply["result_markdown"] = apply(*markdown);
  reply_json(res, 200, reply);
}

std::optional<std::pair<std::uint32_t, std::uint32_t>> png_size(const std::string& b) {
  // A PNG starts with an 8-byte signature, then the IHDR chunk's 4-byte length and 4-byte type.
  // Width and height follow at offsets 16 and 20, so 24 bytes are needed to read both.
  if (b.size() < 24 || sniff_image(b) != "image/png") return std::nullopt;
  auto be32 = [&](std::size_t at) {
    // PNG integers are big-endian: 00 00 02 80 is 2 * 256 + 128 = 640. Going through uint8_t first
    // keeps a byte above 127 from being sign-extended over the higher ones.
    return (std::uint32_t(std::uint8_t(b[at])) << 24) | (std::uint32_t(std::uint8_t(b[at + 1])) << 16) |
           (std::uint32_t(std::uint8_t(b[at + 2])) << 8) | std::uint32_t(std::uint8_t(b[at + 3]));
  };
  return std::make_pair(be32(16), be32(20));
}

void share_page(Env& env, const httplib::Request& req, httplib::Response& res) {
  std::string id = req.matches[1];
  std::optional<Row> row;
  {
    auto lk = env.db.lock();
    row = env.db.query_one("SELECT meta FROM shares WHERE id = ?", {id});
  }
  if (!row) fail(404, "Not Found");
  auto meta = Json::parse(row->text(0));
  std::ostringstream html;
  html << "<!doctype html><html><head><meta charset=\"utf-8\"><title>Vexamora share</title>"
       << "<style>body{font-family:sans-serif;margin:2rem;background:#f8fafc}figure{display:inline-block;margin:1rem}"
       << "img{max-width:100%;border:1px solid #e2e8f0}</style></head><body>";
  // Screenshot shares are stored with neither a description nor labels, hence the contains tests
  // here and below.
  if (meta.contains("description") && !meta["description"].get<std::string>().empty())
    html << "<p>" << html_escape(meta["description"]) << "</p>";
  for (const auto& item : meta["images"])
    html << "<figure><img src=\"" << html_escape(object_url(env, item["key"])) << "\" alt=\"\">"
         << (item.contains("label") ? "<figcaption>" + html_escape(item["label"]) + "</figcaption>" : "") << "</figure>";
  html << "</body></html>";
  // Scripts and outside resources are blocked. The inline style block needs 'unsafe-inline', and
  // the images show just as long as object_url points to the origin that served the page.
  res.set_header("Content-Security-Policy", "default-src 'none'; img-src 'self'; style-src 'unsafe-inline'");
  res.set_content(html.str(), "text/html; charset=utf-8");
}

}  // namespace

void add_uploads(Api& api) {
  auto& env = api.env();
  api.get("/api/v1/upload/health", [&env](const httplib::Request&, httplib::Response& res) {
    reply_json(res, 200, {{"status", "ok"}, {"r2_configured", env.storage_configured.load()}});
  });

  api.post("/api/v1/upload/screenshot", [&env](const httplib::Request& req, httplib::Response& res) {
    // The owner is the token's user; a user_id field in the form changes nothing.
    auto user = require_user(env, req).user_id;
    refuse_without_storage(env);
    auto image = need_image(req, "file");
    auto key = store_object(env, user, "shots", image.bytes, image.content_type);
    auto id = share_id(env, user, {{"images", {{{"key", key}}}}});
    reply_json(res, 200, {{"success", true}, {"id", id}, {"filename", image.filename},
                          {"size", image.bytes.size()}, {"content_type", image.content_type},
                          {"share_url", share_url(env, id)}, {"secure_url", object_url(env, key)},
                          {"image_url", object_url(env, key)}});
  });

  api.post("/api/v1/upload/comparison", [&env](const httplib::Request& req, httplib::Response& res) {
    auto user = require_user(env, req).user_id;
    refuse_without_storage(env);
    auto before = need_image(req, "before_file");
    auto after = need_image(req, "after_file");
    auto text = [&](const char* name, const char* fallback, std::size_t cap) {
      // The fallback replaces a missing field, not one that was sent empty. The cap counts bytes,
      // so accented letters use up more than one.
      auto v = form_text(req, name).value_or(fallback);
      if (v.size() > cap) fail(422, std::string(name) + " is too long");
      return v;
    };
    // The three texts are checked before the first store_object call, so one that is too long
    // leaves no stored image behind.
    auto description = text("description", "", 2000);
    auto before_label = text("before_label", "Before", 100);
    auto after_label = text("after_label", "After", 100);
    auto before_key = store_object(env, user, "compare", before.bytes, before.content_type);
    auto after_key = store_object(env, user, "compare", after.bytes, after.content_type);
    auto id = share_id(env, user,
                       {{"description", description},
                        {"images", {{{"key", before_key}, {"label", before_label}},
                                    {{"key", after_key}, {"label", after_label}}}}});
    reply_json(res, 200, {{"success", true}, {"id", id}, {"share_url", share_url(env, id)},
                          {"before_url", object_url(env, before_key)}, {"after_url", object_url(env, after_key)}});
  });

  api.get(R"(/s/([0-9a-f]{24}))", [&env](const httplib::Request& req, httplib::Response& res) { share_page(env, req, res); });

  api.post("/api/v1/text/extract", [&env](const httplib::Request& req, httplib::Response& res) {
    require_user(env, req);
    auto image = need_image(req, "file");
    // No text recognition here: a fixed description of the image stands in for it.
    std::string size_text;
    // For an image that is not a PNG size_text stays empty, and the sentence still reads correctly
    // without it.
    if (auto size = png_size(image.bytes))
      size_text = " of " + std::to_string(size->first) + " x " + std::to_string(size->second) + " pixels";
    reply_json(res, 200, {{"formatted_text", "## Extracted text\n\nNo text was recognised in this image" + size_text +
                                                 " (" + std::to_string(image.bytes.size()) + " bytes)."}});
  });

  api.post("/api/v1/text-assistant/transform", [&env](const httplib::Request& req, httplib::Response& res) {
    transform(env, req, res);
  });
}

}  // namespace vx::service
