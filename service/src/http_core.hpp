#pragma once
// What every endpoint group shares: the environment (storage, clock, secrets), errors as
// {"detail": text} replies, body and form validation, bearer authentication, CORS, and the
// route wrapper that applies the test controls and turns exceptions into replies.
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "clock.hpp"
#include "store.hpp"

namespace vx::service {

using Json = nlohmann::json;

// Caps on what a client may send; bodies beyond the server-wide cap are refused before routing.
// An image may be as large as the pages send before they re-encode (above 20 MiB), and a
// comparison carries two of them.
inline constexpr std::size_t kMaxRequestBytes = 72 * 1024 * 1024;
inline constexpr std::size_t kMaxImageBytes = 32 * 1024 * 1024;
inline constexpr std::size_t kMaxObjectBytes = 20 * 1024 * 1024;
inline constexpr std::size_t kMaxJsonBytes = 1024 * 1024;
inline constexpr std::size_t kMaxShortText = 200;
inline constexpr std::size_t kMaxLongText = 20'000;
// Deeper JSON is refused before it is parsed: stored records are written out recursively.
inline constexpr int kMaxJsonDepth = 64;
// What the test journal keeps of each request.
inline constexpr std::size_t kJournalCap = 2000;
inline constexpr std::size_t kJournalBodyCap = 64 * 1024;

struct HttpError : std::exception {
  HttpError(int s, std::string d) : status(s), detail(std::move(d)) {}
  const char* what() const noexcept override { return detail.c_str(); }
  int status;
  std::string detail;
};

[[noreturn]] inline void fail(int status, std::string detail) { throw HttpError(status, std::move(detail)); }

// A rule of the test controls: the next `remaining` calls of a route fail.
struct Fault {
  std::string method;  // "" matches every method
  std::string path;    // exact request path, without the query
  int remaining = 1;
  int status = 0;      // 0: no injected status (a pure delay)
  std::int64_t delay_ms = 0;
  bool drop = false;   // close the connection after the headers instead of a body
  std::string detail = "Injected failure";
};

struct JournalEntry {
  std::int64_t seq = 0;
  std::string method, path, query;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::size_t body_size = 0;
};

struct TestState {
  std::mutex mutex;
  std::vector<Fault> faults;
  std::deque<JournalEntry> journal;
  std::int64_t next_seq = 1;
};

struct Env {
  Db& db;
  Objects& objects;
  Clock& clock;
  std::string jwt_secret;
  std::string url_secret;
  std::filesystem::path data_dir;
  std::string public_base;  // e.g. http://127.0.0.1:8000, the origin that served addresses use
  bool test_controls = false;
  std::vector<std::string> extra_origins;
  std::function<void(const std::string&)> say;  // one line on the stand-in's own output
  int password_iterations = 100'000;
  std::string decoy_hash;  // hashed like a real password, for sign-ins of unknown addresses
  std::atomic<bool> storage_configured{true};
  TestState tests;
};

// ---- replies ----
void reply_json(httplib::Response& res, int status, const Json& body);
std::string iso_time(std::int64_t unix_seconds);        // 2026-01-31T09:00:00.000Z
std::optional<std::int64_t> parse_iso_time(const std::string& text);
bool valid_date(const std::string& text);                // YYYY-MM-DD, a real day
std::string date_of(std::int64_t unix_seconds);          // UTC day
std::int64_t day_start(const std::string& date);         // UTC midnight of a valid date
std::string add_days(const std::string& date, int days);

// ---- JSON bodies: malformed is 400, a wrong shape or nesting beyond kMaxJsonDepth 422,
// always with a text `detail` ----
Json json_body(const httplib::Request& req);
// The deepest nesting of arrays and objects in a JSON text, counted without parsing it.
int json_depth(std::string_view text);
// Whether UTF-8 text has at least one character that shows: not a space, control or
// invisible format character.
bool has_visible_char(std::string_view text);
std::string need_string(const Json& o, const char* key, std::size_t max_len = kMaxShortText);
std::optional<std::string> opt_string(const Json& o, const char* key, std::size_t max_len = kMaxShortText);
bool need_bool(const Json& o, const char* key);
std::optional<bool> opt_bool(const Json& o, const char* key);
double need_number(const Json& o, const char* key);
std::int64_t need_integer(const Json& o, const char* key);
const Json& need_object(const Json& o, const char* key);
const Json& need_array(const Json& o, const char* key);
std::string need_email(const Json& o, const char* key);
std::string need_date(const Json& o, const char* key);
std::string normalize_email(std::string text);  // trimmed, lower-cased; "" when not an address

// ---- multipart forms ----
std::optional<std::string> form_text(const httplib::Request& req, const char* name);
const httplib::MultipartFormData* form_file(const httplib::Request& req, const char* name);
// The image type of some bytes, from their signature: "image/png", "image/jpeg", "image/webp" or "".
std::string sniff_image(std::string_view bytes);
std::string image_extension(const std::string& content_type);
struct Image {
  std::string bytes;
  std::string content_type;  // from the bytes' signature, not from what the client claims
  std::string filename;
};
// An image part of a multipart form: 422 when missing, 413 when too large, 415 when not an image.
Image need_image(const httplib::Request& req, const char* name);
std::optional<Image> opt_image(const httplib::Request& req, const char* name);
bool valid_utf8(std::string_view s);

// ---- authentication ----
struct Caller {
  std::string user_id;
  std::string session_id;
};
// The signed-in user of a bearer access token; 401 otherwise.
Caller require_user(Env& env, const httplib::Request& req);
std::optional<Caller> optional_user(Env& env, const httplib::Request& req);

// ---- objects served back by the stand-in ----
// Writes bytes to a file under a fresh unguessable key below `prefix` and answers the key;
// the caller records it in the objects table.
std::string write_object(Env& env, const std::string& prefix, std::string_view bytes, const std::string& content_type);
void record_object(Env& env, const std::string& key, const std::string& user_id, const std::string& content_type,
                   std::size_t size);
// Both of the above: stores bytes under a fresh unguessable key below `prefix` and answers the key.
std::string store_object(Env& env, const std::string& user_id, const std::string& prefix,
                         std::string_view bytes, const std::string& content_type);
std::string object_url(const Env& env, const std::string& key);

// ---- CORS ----
bool origin_allowed(const Env& env, const std::string& origin);

// ---- routes ----
class Api {
 public:
  using Fn = std::function<void(const httplib::Request&, httplib::Response&)>;
  Api(httplib::Server& server, Env& env);
  void get(const std::string& pattern, Fn fn);
  void post(const std::string& pattern, Fn fn);
  void put(const std::string& pattern, Fn fn);
  void patch(const std::string& pattern, Fn fn);
  void del(const std::string& pattern, Fn fn);
  Env& env() { return env_; }

 private:
  httplib::Server::Handler wrap(Fn fn);
  httplib::Server& server_;
  Env& env_;
};

void add_cors_headers(const Env& env, const httplib::Request& req, httplib::Response& res);

}  // namespace vx::service
