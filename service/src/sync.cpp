// Activity sync: presigned upload addresses on the stand-in's own object storage, the
// objects themselves, the uploaded activity records and the failure reports.
#include "crypto.hpp"
#include "routes.hpp"

namespace vx::service {
namespace {

// Seconds, the unit of env.clock.now().
constexpr std::int64_t kPresignSeconds = 10 * 60;
// Part of the signed text, so the PUT must send exactly this Content-Type.
constexpr const char* kActivityImageType = "image/webp";
constexpr std::int64_t kKeptErrorReports = 5000;
// Also catches timestamps sent in milliseconds: 1,700,000,000,000 is far above it and is refused.
constexpr std::int64_t kLastTs = 253'402'300'799;  // 9999-12-31T23:59:59Z

// Used both to issue an address and to check it, so the two sides cannot drift apart. Changing the
// order or the separators voids addresses already handed out. Valid keys hold no newline, so one
// field cannot run into the next.
std::string upload_signature(const Env& env, const std::string& key, std::int64_t expires,
                             const std::string& content_type) {
  return crypto::to_hex(crypto::hmac_sha256(
      env.url_secret, "PUT\n" + key + "\n" + std::to_string(expires) + "\n" + content_type));
}

// The signed address allows one thing: a PUT of that key, with that type, until it expires.
void put_object(Env& env, const httplib::Request& req, httplib::Response& res) {
  std::string key = req.matches[1];
  // The prefix keeps PUT away from other objects, and the owner lookup below counts on it.
  if (!Objects::valid_key(key) || key.rfind("activity/", 0) != 0) fail(403, "Uploads need a signed address");
  auto expires_text = req.get_param_value("expires");
  auto signature = req.get_param_value("signature");
  char* end = nullptr;
  long long expires = std::strtoll(expires_text.c_str(), &end, 10);
  // The parse must use up the whole text, so "600x" fails. Empty text needs its own test because
  // strtoll would read it as 0 and stop at the terminator.
  if (expires_text.empty() || *end != '\0' || signature.empty()) fail(403, "Uploads need a signed address");
  auto content_type = req.get_header_value("Content-Type");
  // Checked before the expiry, so a changed expires value fails here and the next test sees only a
  // time the service signed. The comparison's duration does not tell how much of the signature
  // matched.
  if (!crypto::equal_constant_time(upload_signature(env, key, expires, content_type), signature))
    fail(403, "Signature does not match");
  // The last second still counts: an address issued at 1000 works at 1600 and fails at 1601.
  if (env.clock.now() > expires) fail(403, "Request has expired");
  if (req.body.size() > kMaxObjectBytes) fail(413, "Object is too large");
  // Judged by the bytes themselves, not by the header.
  if (sniff_image(req.body).empty()) fail(415, "Body must be a PNG, JPEG or WebP image");
  // The file goes first and the row second, so a new row does not name a file still to be written.
  // A crash in between leaves a file without a row, which remove_leftovers deletes at the next
  // start.
  if (auto st = env.objects.put(key, req.body); !st) throw std::runtime_error("object write failed: " + st.error());
  // "activity/" is 9 characters long. For "activity/u1/ab.webp" the next slash is at 11, so 2
  // characters from position 9 give "u1".
  auto owner = key.substr(9, key.find('/', 9) - 9);
  auto lk = env.db.lock();
  // An address can be used again until it expires, so a repeated PUT replaces the row as it did
  // the file.
  env.db.exec("INSERT OR REPLACE INTO objects(key, user_id, content_type, size, created_at) VALUES(?,?,?,?,?)",
              {key, owner, content_type, static_cast<long long>(req.body.size()), env.clock.now()});
  res.status = 200;
  res.set_header("ETag", "\"" + crypto::sha256_hex(req.body).substr(0, 32) + "\"");
}

// Needs both the row and the file; if either is absent the answer is 404. The lock covers the
// lookup alone, so reading the file does not hold up other threads.
void get_object(Env& env, const httplib::Request& req, httplib::Response& res) {
  std::string key = req.matches[1];
  std::optional<Row> row;
  {
    auto lk = env.db.lock();
    row = env.db.query_one("SELECT content_type FROM objects WHERE key = ?", {key});
  }
  auto bytes = row ? env.objects.get(key) : std::nullopt;
  if (!bytes) fail(404, "Not Found");
  const auto size = static_cast<ssize_t>(bytes->size());
  // One bad range refuses the whole request. With 100 bytes, "90-" arrives as (90, -1) and passes,
  // "-20" as (-1, 20) and passes, while "100-" starts past the end and gets 416.
  for (const auto& [first, last] : req.ranges) {
    // httplib marks an open end with -1; a suffix range has no first byte.
    bool satisfiable = first == -1 ? last > 0 && size > 0 : first < size && (last == -1 || last >= first);
    if (!satisfiable) {
      res.set_header("Content-Range", "bytes */" + std::to_string(size));
      fail(416, "Requested range not satisfiable");
    }
  }
  // The full content is set below even for 206; httplib cuts out the ranges.
  res.status = req.ranges.empty() ? 200 : 206;
  res.set_header("X-Content-Type-Options", "nosniff");
  res.set_header("Cache-Control", "private, max-age=3600");
  // bytes is set only if the row was found, so row can be read here.
  res.set_content(*bytes, row->text(0).c_str());
}

// Checks the whole body before taking the lock. Selected fields get columns of their own, and the
// complete JSON is kept in record.
void post_log(Env& env, const httplib::Request& req, httplib::Response& res) {
  auto user = require_user(env, req).user_id;
  auto body = json_body(req);
  auto ts = need_integer(body, "ts");
  if (ts < 0) fail(422, "ts must not be negative");
  if (ts > kLastTs) fail(422, "ts must not be later than the year 9999");
  const auto& window = need_object(body, "active_window");
  auto app = need_string(window, "app");
  auto title = need_string(window, "title", 2000);
  const auto& bounds = need_object(window, "bounds");
  // Only checked for type; the bounds are stored in record alone, as are the screens.
  for (const char* k : {"x", "y", "w", "h"}) need_number(bounds, k);
  const auto& system = need_object(body, "system");
  auto cpu = need_number(system, "cpu");
  auto ram = need_number(system, "ram");
  auto idle = need_bool(body, "idle");
  auto input = need_number(body, "input_score");
  need_array(body, "screens");
  opt_string(body, "user_id", kMaxShortText);  // the record's owner is the token's user, whatever it says
  auto image_url = opt_string(body, "image_url", 2048);
  // Held until the reply is built, so that last_insert_id answers this insert and not another
  // thread's.
  auto lk = env.db.lock();
  env.db.exec(
      "INSERT INTO activity(user_id, ts, date, app, title, idle, input_score, cpu, ram, image_url, record) "
      "VALUES(?,?,?,?,?,?,?,?,?,?,?)",
      {user, static_cast<long long>(ts), date_of(ts), app, title, idle, input, cpu, ram, image_url, body.dump()});
  reply_json(res, 201, {{"success", true}, {"id", env.db.last_insert_id()}});
}

void post_error(Env& env, const httplib::Request& req, httplib::Response& res) {
  // Reports come also from batches that had no usable token, so a token is optional here.
  auto caller = optional_user(env, req);
  auto body = json_body(req);
  // The user_id claimed here stays in the stored JSON; the column takes the token's user, or NULL
  // without a token.
  need_string(body, "user_id");
  need_integer(body, "job_id");
  opt_string(body, "file_path", 4096);
  auto type = need_string(body, "error_type");
  need_string(body, "error_message", kMaxLongText);
  need_integer(body, "retry_count");
  auto status = need_string(body, "status");
  // A new error type must be added here, or its reports are refused with 422.
  static const std::vector<std::string> types = {"network", "object_storage_upload", "authentication",
                                                  "backend_sync", "unknown"};
  if (std::find(types.begin(), types.end(), type) == types.end()) fail(422, "error_type is not a known type");
  if (status != "retryable" && status != "permanent_failure")
    fail(422, "status must be retryable or permanent_failure");
  auto lk = env.db.lock();
  env.db.exec("INSERT INTO sync_errors(user_id, report, created_at) VALUES(?,?,?)",
              {caller ? std::optional<std::string>(caller->user_id) : std::nullopt, body.dump(), env.clock.now()});
  // Trims by id: with 5003 as the highest, ids up to 3 go and 5000 remain at most.
  env.db.exec("DELETE FROM sync_errors WHERE id <= (SELECT MAX(id) FROM sync_errors) - ?", {kKeptErrorReports});
  reply_json(res, 200, {{"success", true}});
}

}  // namespace

void add_sync(Api& api) {
  auto& env = api.env();
  // First step of an upload: the client gets a signed address here, PUTs the image to it, and can
  // then name public_url as image_url in its log record.
  api.get("/api/v1/sync/signature", [&env](const httplib::Request& req, httplib::Response& res) {
    auto user = require_user(env, req).user_id;
    if (!env.storage_configured) fail(503, "Object storage (R2) is not configured on the server");
    // Must keep the shape put_object relies on: the prefix, the user, then a name. The random name
    // keeps uploads apart.
    auto key = "activity/" + user + "/" + crypto::random_hex(16) + ".webp";
    auto expires = env.clock.now() + kPresignSeconds;
    auto signature = upload_signature(env, key, expires, kActivityImageType);
    // The address carries the absolute expiry time, while expires_in is the span of 600 seconds.
    reply_json(res, 200,
               {{"upload_url", object_url(env, key) + "?expires=" + std::to_string(expires) + "&signature=" + signature},
                {"public_url", object_url(env, key)},
                {"content_type", kActivityImageType},
                {"expires_in", kPresignSeconds}});
  });
  // The pattern also matches slashes, so a key with folders arrives as one piece.
  api.put(R"(/files/(.+))", [&env](const httplib::Request& req, httplib::Response& res) { put_object(env, req, res); });
  api.get(R"(/files/(.+))", [&env](const httplib::Request& req, httplib::Response& res) { get_object(env, req, res); });
  api.post("/api/v1/sync/log", [&env](const httplib::Request& req, httplib::Response& res) { post_log(env, req, res); });
  api.post("/api/v1/sync/error", [&env](const httplib::Request& req, httplib::Response& res) { post_error(env, req, res); });
}

}  // namespace vx::service
