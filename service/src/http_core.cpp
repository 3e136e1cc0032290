/*
 * Turns HTTP requests into checked values and handler results or exceptions into replies. Routes
 * registered through Api run inside Api::wrap, which applies the test controls, calls the handler,
 * converts exceptions and adds the CORS headers last. The body and form readers report bad input
 * by throwing through fail(), so they are meant to run within a wrapped handler. The journal and
 * the fault list are shared between requests and are touched here under the mutex in TestState;
 * database statements run under the lock taken from Db.
 */
#include "http_core.hpp"

#include <ctime>
#include <regex>

#include "crypto.hpp"

namespace vx::service {
namespace {

constexpr const char* kAppOrigin = "vexamora://localhost";
constexpr const char* kAllowedMethods = "GET, POST, PUT, PATCH, DELETE, OPTIONS";
// Besides the two the pages set themselves, the error-reporting client adds its trace headers
// to requests bound for the service.
constexpr const char* kAllowedHeaders = "Authorization, Content-Type, Accept, sentry-trace, baggage, traceparent";
// Browsers may reuse a preflight answer for these ten minutes, so a change to the lists above can
// take that long to reach an open page.
constexpr int kPreflightMaxAgeSeconds = 600;

// The predicate takes unsigned char because isspace is undefined for negative values. Text made of
// spaces alone is emptied by the first erase, and the second then has nothing to do.
std::string trim(std::string s) {
  auto not_space = [](unsigned char c) { return !std::isspace(c); };
  s.erase(s.begin(), std::find_if(s.begin(), s.end(), not_space));
  s.erase(std::find_if(s.rbegin(), s.rend(), not_space).base(), s.end());
  return s;
}

// An absent key and an explicit null both come back as null, so the readers below treat them
// alike. The reference otherwise points into `o`, which must outlive it.
const Json& field(const Json& o, const char* key) {
  static const Json null_value;
  auto it = o.find(key);
  return it == o.end() ? null_value : *it;
}

std::string missing(const char* key) { return std::string(key) + " is required"; }

void record_journal(Env& env, const httplib::Request& req) {
  if (req.path.rfind("/_test/", 0) == 0) return;  // the controls' own calls are not the program's
  JournalEntry e;
  e.method = req.method;
  e.path = req.path;
  // Rebuilt from the parsed parameters, so the text is already decoded and may differ from the
  // query as it was sent.
  for (const auto& [k, v] : req.params) e.query += (e.query.empty() ? "" : "&") + k + "=" + v;
  for (const auto& [k, v] : req.headers) {
    // Bookkeeping headers that httplib adds itself carry nothing the client sent.
    if (k == "REMOTE_ADDR" || k == "REMOTE_PORT" || k == "LOCAL_ADDR" || k == "LOCAL_PORT") continue;
    e.headers.emplace_back(k, v);
  }
  // Keeps the full length even when the stored body is cut to the cap.
  e.body_size = req.body.size();
  e.body = req.body.substr(0, kJournalBodyCap);
  // The entry is built before locking, so copying a body does not hold up other requests. Number
  // and insertion share one lock, which keeps the journal in sequence order.
  std::lock_guard lk(env.tests.mutex);
  e.seq = env.tests.next_seq++;
  env.tests.journal.push_back(std::move(e));
  while (env.tests.journal.size() > kJournalCap) env.tests.journal.pop_front();
}

// The first matching rule in list order wins, and a request uses up one call of that rule alone.
std::optional<Fault> take_fault(Env& env, const httplib::Request& req) {
  std::lock_guard lk(env.tests.mutex);
  auto& faults = env.tests.faults;
  for (auto it = faults.begin(); it != faults.end(); ++it) {
    if ((!it->method.empty() && it->method != req.method) || it->path != req.path) continue;
    // Copied first, because the erase below destroys the rule. With `remaining` at 2 it fires
    // twice: the first call leaves 1, the second reaches 0 and removes it.
    Fault f = *it;
    if (--it->remaining <= 0) faults.erase(it);
    return f;
  }
  return std::nullopt;
}

}  // namespace

void reply_json(httplib::Response& res, int status, const Json& body) {
  res.status = status;
  // Invalid UTF-8 is replaced instead of making dump() throw. That matters in the catch blocks of
  // Api::wrap, where a second exception would escape the wrapper.
  res.set_content(body.dump(-1, ' ', false, Json::error_handler_t::replace), "application/json");
}

std::string iso_time(std::int64_t t) {
  std::time_t tt = static_cast<std::time_t>(t);
  std::tm tm{};
  // The reentrant form is needed because handlers can run on several threads at once.
  gmtime_r(&tt, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  return std::string(buf) + ".000Z";
}

// A fraction is accepted but dropped, and a time without a zone is read as UTC.
std::optional<std::int64_t> parse_iso_time(const std::string& text) {
  static const std::regex re(
      R"((\d{4}-\d{2}-\d{2})[T ](\d{2}):(\d{2}):(\d{2})(\.\d{1,9})?(Z|[+-]\d{2}:\d{2})?)");
  std::smatch m;
  if (!std::regex_match(text, m, re) || !valid_date(m[1])) return std::nullopt;
  int h = std::stoi(m[2]), mi = std::stoi(m[3]), s = std::stoi(m[4]);
  // Second 60 admits a leap second, which lands on the next minute: 23:59:60 becomes 00:00:00 of
  // the following day.
  if (h > 23 || mi > 59 || s > 60) return std::nullopt;
  std::int64_t t = day_start(m[1]) + h * 3600 + mi * 60 + s;
  std::string zone = m[6];
  // The zone is empty, "Z" or six characters long, so the length alone tells whether there is an
  // offset to apply.
  if (zone.size() == 6) {
    int off = std::stoi(zone.substr(1, 2)) * 3600 + std::stoi(zone.substr(4, 2)) * 60;
    // A zone ahead of UTC is subtracted: 10:00+02:00 is 08:00Z.
    t += zone[0] == '+' ? -off : off;
  }
  return t;
}

bool valid_date(const std::string& text) {
  static const std::regex re(R"(\d{4}-\d{2}-\d{2})");
  // The pattern must hold before the fixed positions below can be cut out and converted.
  if (!std::regex_match(text, re)) return false;
  int y = std::stoi(text.substr(0, 4)), m = std::stoi(text.substr(5, 2)), d = std::stoi(text.substr(8, 2));
  static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (y < 1970 || m < 1 || m > 12 || d < 1) return false;
  // 2024 and 2000 are leap years, 2100 is not. For 2024-02-29 the limit is 28 + 1, so the day
  // passes.
  bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  return d <= days[m - 1] + (m == 2 && leap ? 1 : 0);
}

std::string date_of(std::int64_t t) { return iso_time(t).substr(0, 10); }

// Expects a date that passed valid_date; stoi throws on other text. timegm reads the fields as
// UTC, whereas mktime would shift them by the server's time zone.
std::int64_t day_start(const std::string& date) {
  std::tm tm{};
  tm.tm_year = std::stoi(date.substr(0, 4)) - 1900;
  tm.tm_mon = std::stoi(date.substr(5, 2)) - 1;
  tm.tm_mday = std::stoi(date.substr(8, 2));
  return static_cast<std::int64_t>(timegm(&tm));
}

// Unix days are always 86,400 seconds, so the sum needs no calendar rules: 2026-01-31 plus 1 is
// 2026-02-01. The long long factor keeps offsets above 24,855 days from overflowing an int.
std::string add_days(const std::string& date, int days) { return date_of(day_start(date) + days * 86400LL); }

// Brackets inside strings do not count, so {"a":"[["} has depth 1. Mismatched brackets are left
// for the parser, and a stray closing one at depth 0 is ignored so that it cannot offset later
// openings.
int json_depth(std::string_view text) {
  int depth = 0, deepest = 0;
  bool in_string = false, escaped = false;
  for (char c : text) {
    if (in_string) {
      // The character after a backslash is passed over, so an escaped quote does not end the
      // string.
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      deepest = std::max(deepest, ++depth);
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return deepest;
}

namespace {

// Decodes one UTF-8 sequence at `i` (advancing it); a broken sequence decodes as U+FFFD.
char32_t next_code_point(std::string_view s, std::size_t& i) {
  auto c = static_cast<unsigned char>(s[i++]);
  if (c < 0x80) return c;
  // The number of continuation bytes, read from the leading bits; -1 marks a byte that cannot
  // start a sequence.
  int n = (c >> 5) == 6 ? 1 : (c >> 4) == 14 ? 2 : (c >> 3) == 30 ? 3 : -1;
  if (n < 0) return 0xFFFD;
  // Keeps the payload bits of the lead byte: five for n = 1, four for 2, three for 3. C3 A9 gives
  // 3, then (3 << 6) | 0x29 = U+00E9.
  char32_t cp = c & (0x3F >> n);
  for (int k = 0; k < n; ++k) {
    // The offending byte is not consumed, so the next call starts with it and a visible character
    // after a broken sequence is still seen.
    if (i >= s.size() || (static_cast<unsigned char>(s[i]) >> 6) != 2) return 0xFFFD;
    cp = (cp << 6) | (static_cast<unsigned char>(s[i++]) & 0x3F);
  }
  return cp;
}

bool invisible(char32_t c) {
  // Both ends are inclusive; a single character is a range with equal ends.
  struct Range {
    char32_t first, last;
  };
  // Controls, spaces, joiners, direction marks, fillers and other characters that draw nothing.
  static constexpr Range kRanges[] = {
      {0x0000, 0x0020}, {0x007F, 0x00A0}, {0x00AD, 0x00AD}, {0x034F, 0x034F}, {0x061C, 0x061C},
      {0x115F, 0x1160}, {0x1680, 0x1680}, {0x17B4, 0x17B5}, {0x180B, 0x180F}, {0x2000, 0x200F},
      {0x2028, 0x202F}, {0x205F, 0x206F}, {0x3000, 0x3000}, {0x3164, 0x3164}, {0xFE00, 0xFE0F},
      {0xFEFF, 0xFEFF}, {0xFFA0, 0xFFA0}, {0xFFF0, 0xFFFB}, {0xE0000, 0xE0FFF},
  };
  for (const auto& r : kRanges)
    if (c >= r.first && c <= r.last) return true;
  return false;
}

}  // namespace

// Broken UTF-8 counts as visible, because U+FFFD lies outside the ranges above. Empty text gives
// false.
bool has_visible_char(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size())
    if (!invisible(next_code_point(text, i))) return true;
  return false;
}

Json json_body(const httplib::Request& req) {
  // Size and depth are checked before parsing, so an oversized or overly deep body costs no parse.
  // One that is both too deep and malformed therefore gets 422, not 400.
  if (req.body.size() > kMaxJsonBytes) fail(413, "Request body is too large");
  if (json_depth(req.body) > kMaxJsonDepth)
    fail(422, "Request body is nested too deeply (at most " + std::to_string(kMaxJsonDepth) + " levels)");
  // Exceptions are off so that a syntax error becomes the 400 below; a parse exception would end
  // as a 500 in Api::wrap.
  auto body = Json::parse(req.body, nullptr, false);
  if (body.is_discarded()) fail(400, "Request body is not valid JSON");
  if (!body.is_object()) fail(422, "Request body must be a JSON object");
  return body;
}

// Only an absent or null value counts as missing; an empty string passes, so callers that need
// text must check for it.
std::string need_string(const Json& o, const char* key, std::size_t max_len) {
  auto v = opt_string(o, key, max_len);
  if (!v) fail(422, missing(key));
  return *v;
}

std::optional<std::string> opt_string(const Json& o, const char* key, std::size_t max_len) {
  const auto& v = field(o, key);
  if (v.is_null()) return std::nullopt;
  if (!v.is_string()) fail(422, std::string(key) + " must be a string");
  auto s = v.get<std::string>();
  // The limit counts bytes, not characters: a two-byte letter uses up two.
  if (s.size() > max_len) fail(422, std::string(key) + " is too long");
  return s;
}

bool need_bool(const Json& o, const char* key) {
  auto v = opt_bool(o, key);
  if (!v) fail(422, missing(key));
  return *v;
}

// Nothing is coerced: 1 and "true" are refused. The empty optional keeps "not given" apart from
// false.
std::optional<bool> opt_bool(const Json& o, const char* key) {
  const auto& v = field(o, key);
  if (v.is_null()) return std::nullopt;
  if (!v.is_boolean()) fail(422, std::string(key) + " must be a boolean");
  return v.get<bool>();
}

// Integers are accepted too and converted, which loses exactness beyond 2^53.
double need_number(const Json& o, const char* key) {
  const auto& v = field(o, key);
  if (v.is_null()) fail(422, missing(key));
  if (!v.is_number()) fail(422, std::string(key) + " must be a number");
  return v.get<double>();
}

std::int64_t need_integer(const Json& o, const char* key) {
  const auto& v = field(o, key);
  if (v.is_null()) fail(422, missing(key));
  // A value written as 1.0 is a floating-point number to the parser and is refused here.
  if (!v.is_number_integer()) fail(422, std::string(key) + " must be an integer");
  // Values above INT64_MAX fit the parser's unsigned type but would turn negative in the
  // conversion below.
  if (v.is_number_unsigned() && v.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX))
    fail(422, std::string(key) + " is out of range");
  return v.get<std::int64_t>();
}

// The reference points into `o`, so the parsed body must be kept in a variable while the result is
// in use. The same holds for need_array.
const Json& need_object(const Json& o, const char* key) {
  const auto& v = field(o, key);
  if (v.is_null()) fail(422, missing(key));
  if (!v.is_object()) fail(422, std::string(key) + " must be an object");
  return v;
}

const Json& need_array(const Json& o, const char* key) {
  const auto& v = field(o, key);
  if (v.is_null()) fail(422, missing(key));
  if (!v.is_array()) fail(422, std::string(key) + " must be a list");
  return v;
}

std::string normalize_email(std::string text) {
  text = trim(std::move(text));
  for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  auto at = text.find('@');
  // `at` is also the length of the part before the @, which may be 1 to 64 bytes. A second @ is
  // refused.
  if (text.size() > 254 || at == std::string::npos || at == 0 || at > 64 || text.find('@', at + 1) != std::string::npos)
    return {};
  auto domain = text.substr(at + 1);
  // The domain needs a dot inside it, so "a@localhost" is refused.
  if (domain.empty() || domain.find('.') == std::string::npos || domain.front() == '.' || domain.back() == '.' ||
      domain.find("..") != std::string::npos)
    return {};
  for (unsigned char c : text)
    if (c <= 0x20 || c == 0x7f || c == '<' || c == '>' || c == ',' || c == ';' || c == '"') return {};
  return text;
}

std::string need_email(const Json& o, const char* key) {
  // The extra 32 bytes leave room for surrounding spaces; normalize_email applies the limit of 254
  // after trimming.
  auto email = normalize_email(need_string(o, key, 254 + 32));
  if (email.empty()) fail(422, std::string(key) + " is not a valid e-mail address");
  return email;
}

std::string need_date(const Json& o, const char* key) {
  auto d = need_string(o, key, 10);
  if (!valid_date(d)) fail(422, std::string(key) + " must be a date of the form YYYY-MM-DD");
  return d;
}

// A multipart part takes precedence over a parameter of the same name.
std::optional<std::string> form_text(const httplib::Request& req, const char* name) {
  if (req.has_file(name)) return req.get_file_value(name).content;
  if (req.has_param(name)) return req.get_param_value(name);
  return std::nullopt;
}

// The pointer refers to storage inside `req` and is valid only as long as the request; nullptr
// means there is no such part.
const httplib::MultipartFormData* form_file(const httplib::Request& req, const char* name) {
  auto it = req.files.find(name);
  return it == req.files.end() ? nullptr : &it->second;
}

std::string sniff_image(std::string_view b) {
  if (b.size() >= 8 && b.substr(0, 8) == std::string_view("\x89PNG\r\n\x1a\n", 8)) return "image/png";
  if (b.size() >= 3 && b.substr(0, 3) == "\xFF\xD8\xFF") return "image/jpeg";
  // Bytes 4 to 7 hold the RIFF chunk size, which varies and is therefore not compared.
  if (b.size() >= 12 && b.substr(0, 4) == "RIFF" && b.substr(8, 4) == "WEBP") return "image/webp";
  return "";
}

// Whatever is not JPEG or WebP gets ".png", so the type should come from sniff_image after its
// empty result has been ruled out.
std::string image_extension(const std::string& content_type) {
  if (content_type == "image/jpeg") return ".jpg";
  if (content_type == "image/webp") return ".webp";
  return ".png";
}

std::optional<Image> opt_image(const httplib::Request& req, const char* name) {
  // Even an optional image needs a multipart request. A missing part gives nullopt, whereas a part
  // that is present but empty is an error.
  if (!req.is_multipart_form_data()) fail(422, "Expected a multipart form");
  const auto* part = form_file(req, name);
  if (!part) return std::nullopt;
  if (part->content.empty()) fail(422, std::string(name) + " is empty");
  // The shift by 20 turns bytes into MiB for the message: 33,554,432 becomes 32.
  if (part->content.size() > kMaxImageBytes) fail(413, std::string(name) + " is too large (at most " + std::to_string(kMaxImageBytes >> 20) + " MiB)");
  auto type = sniff_image(part->content);
  if (type.empty()) fail(415, std::string(name) + " must be a PNG, JPEG or WebP image");
  return Image{part->content, type, part->filename};
}

Image need_image(const httplib::Request& req, const char* name) {
  auto image = opt_image(req, name);
  if (!image) fail(422, missing(name));
  return *image;
}

bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    std::size_t n = c < 0x80 ? 0 : (c >> 5) == 6 ? 1 : (c >> 4) == 14 ? 2 : (c >> 3) == 30 ? 3 : SIZE_MAX;
    // Counts the bytes left after the lead byte, so a sequence cut off by the end of the text is
    // refused before the loop below could read past it.
    if (n == SIZE_MAX || s.size() - i - 1 < n) return false;
    for (std::size_t k = 1; k <= n; ++k)
      if ((static_cast<unsigned char>(s[i + k]) >> 6) != 2) return false;
    i += n + 1;
  }
  return true;
}

std::optional<Caller> optional_user(Env& env, const httplib::Request& req) {
  auto header = req.get_header_value("Authorization");
  // "Bearer " is 7 characters, matched in any letter case; a header no longer than that has no
  // token.
  if (header.size() <= 7 || strncasecmp(header.c_str(), "Bearer ", 7) != 0) return std::nullopt;
  auto claims = crypto::jwt_verify(trim(header.substr(7)), env.jwt_secret);
  if (!claims || claims->value("typ", "") != "access") return std::nullopt;
  // On this mutable object, [] inserts null for a missing claim, and the type checks below then
  // reject it. The earlier references stay valid because the default JSON object is a std::map.
  const auto& exp = (*claims)["exp"];
  const auto& sub = (*claims)["sub"];
  const auto& sid = (*claims)["sid"];
  if (!exp.is_number_integer() || !sub.is_string() || !sid.is_string()) return std::nullopt;
  // The expiry second itself is too late: a token with exp 1000 works at 999 and fails at 1000.
  if (exp.get<std::int64_t>() <= env.clock.now()) return std::nullopt;
  // Held until the function returns, so it covers the query. The join also refuses a session whose
  // user row is gone.
  auto lk = env.db.lock();
  // A signed-out session takes its access tokens with it.
  auto row = env.db.query_one(
      "SELECT 1 FROM sessions s JOIN users u ON u.id = s.user_id WHERE s.id = ? AND s.user_id = ? AND s.revoked_at IS NULL",
      {sid.get<std::string>(), sub.get<std::string>()});
  if (!row) return std::nullopt;
  return Caller{sub.get<std::string>(), sid.get<std::string>()};
}

Caller require_user(Env& env, const httplib::Request& req) {
  auto header = req.get_header_value("Authorization");
  // Separates absent credentials from rejected ones, which get the second message. Api::wrap adds
  // the WWW-Authenticate header to both.
  if (trim(header).empty() || trim(header) == "Bearer") fail(401, "Not authenticated");
  auto caller = optional_user(env, req);
  if (!caller) fail(401, "Invalid or expired token");
  return *caller;
}

std::string write_object(Env& env, const std::string& prefix, std::string_view bytes, const std::string& content_type) {
  // 16 random bytes give 32 hex digits, so a key looks like the prefix, a slash, 32 digits and the
  // extension.
  auto key = prefix + "/" + crypto::random_hex(16) + image_extension(content_type);
  // Not an HttpError, so Api::wrap reports the reason through `say` and the client gets a plain
  // 500.
  if (auto st = env.objects.put(key, bytes); !st) throw std::runtime_error("object write failed: " + st.error());
  return key;
}

void record_object(Env& env, const std::string& key, const std::string& user_id, const std::string& content_type,
                   std::size_t size) {
  auto lk = env.db.lock();
  env.db.exec("INSERT OR REPLACE INTO objects(key, user_id, content_type, size, created_at) VALUES(?,?,?,?,?)",
              {key, user_id, content_type, static_cast<long long>(size), env.clock.now()});
}

std::string store_object(Env& env, const std::string& user_id, const std::string& prefix, std::string_view bytes,
                         const std::string& content_type) {
  // The bytes go first: if writing fails, the exception leaves no row that names a missing object.
  auto key = write_object(env, prefix, bytes, content_type);
  record_object(env, key, user_id, content_type, bytes.size());
  return key;
}

// The separator is added here, so `public_base` must not end in a slash.
std::string object_url(const Env& env, const std::string& key) { return env.public_base + "/files/" + key; }

bool origin_allowed(const Env& env, const std::string& origin) {
  if (origin == kAppOrigin) return true;
  for (const auto& o : env.extra_origins)
    if (o == origin) return true;
  // Page tests serve from a loopback port of their own choosing.
  static const std::regex loopback(R"(https?://(127\.\d{1,3}\.\d{1,3}\.\d{1,3}|localhost|\[::1\])(:\d{1,5})?)");
  // The whole origin has to match, so a longer host name that merely starts with "localhost" is
  // refused.
  return std::regex_match(origin, loopback);
}

void add_cors_headers(const Env& env, const httplib::Request& req, httplib::Response& res) {
  auto origin = req.get_header_value("Origin");
  if (origin.empty() || !origin_allowed(env, origin) || res.has_header("Access-Control-Allow-Origin")) return;
  // Echoes the caller's origin instead of a wildcard, so Vary must tell caches that the reply
  // depends on it.
  res.set_header("Access-Control-Allow-Origin", origin);
  res.set_header("Vary", "Origin");
}

Api::Api(httplib::Server& server, Env& env) : server_(server), env_(env) {
  // One catch-all answers preflights for every path. Access-Control-Allow-Origin is not set here
  // because wrap adds it after the handler returns.
  server_.Options(R"(/.*)", wrap([this](const httplib::Request& req, httplib::Response& res) {
    auto origin = req.get_header_value("Origin");
    if (!origin.empty() && !origin_allowed(env_, origin)) fail(403, "Origin not allowed");
    res.status = 204;
    res.set_header("Allow", kAllowedMethods);
    // Without an Origin this is no CORS preflight, and the Allow header is the whole answer.
    if (origin.empty()) return;
    res.set_header("Access-Control-Allow-Methods", kAllowedMethods);
    res.set_header("Access-Control-Allow-Headers", kAllowedHeaders);
    res.set_header("Access-Control-Max-Age", std::to_string(kPreflightMaxAgeSeconds));
  }));
}

void Api::get(const std::string& p, Fn fn) { server_.Get(p, wrap(std::move(fn))); }
void Api::post(const std::string& p, Fn fn) { server_.Post(p, wrap(std::move(fn))); }
void Api::put(const std::string& p, Fn fn) { server_.Put(p, wrap(std::move(fn))); }
void Api::patch(const std::string& p, Fn fn) { server_.Patch(p, wrap(std::move(fn))); }
void Api::del(const std::string& p, Fn fn) { server_.Delete(p, wrap(std::move(fn))); }

// The returned handler captures `this`, so the Api object must outlive the server's use of its
// routes.
httplib::Server::Handler Api::wrap(Fn fn) {
  return [this, fn = std::move(fn)](const httplib::Request& req, httplib::Response& res) {
    // Only a reply of 206 serves byte ranges: httplib would cut any other body to the requested
    // range. The request is httplib's own mutable object, handed to handlers as const.
    struct RangeGuard {
      const httplib::Request& req;
      const httplib::Response& res;
      ~RangeGuard() {
        // Runs on every way out, the early returns for faults included, when the status has its
        // final value.
        if (res.status != 206) const_cast<httplib::Request&>(req).ranges.clear();
      }
    } guard{req, res};
    if (env_.test_controls) {
      // Recorded before any fault is applied, so requests that are made to fail appear in the
      // journal too.
      record_journal(env_, req);
      if (auto fault = take_fault(env_, req)) {
        // A rule with neither drop nor status only waits here, then goes on to the real handler.
        if (fault->delay_ms > 0) env_.clock.sleep_for(std::chrono::milliseconds(fault->delay_ms));
        if (fault->drop) {
          // Headers announce a body that never comes: the client sees the connection break.
          res.set_content_provider(64, "application/json",
                                   [](std::size_t, std::size_t, httplib::DataSink&) { return false; });
          return;
        }
        if (fault->status > 0) {
          reply_json(res, fault->status, {{"detail", fault->detail}});
          add_cors_headers(env_, req, res);
          return;
        }
      }
    }
    // HttpError derives from std::exception, so its catch must come first; otherwise each
    // deliberate 4xx would turn into a 500.
    try {
      fn(req, res);
    } catch (const HttpError& e) {
      reply_json(res, e.status, {{"detail", e.detail}});
      if (e.status == 401) res.set_header("WWW-Authenticate", "Bearer");
    } catch (const std::exception& e) {
      // The details go to `say`, not to the client. The check is needed because calling an empty
      // std::function throws.
      if (env_.say) env_.say("internal error on " + req.method + " " + req.path + ": " + e.what());
      reply_json(res, 500, {{"detail", "Internal server error"}});
    }
    // Reached after error replies as well; without these headers a browser page could not read the
    // status or the detail.
    add_cors_headers(env_, req, res);
  };
}

}  // namespace vx::service
