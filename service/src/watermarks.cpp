// Saved watermarks: list, add, update, toggle, delete, with their images served back at
// addresses that end in the image's extension (the program picks the image type from it).
#include <cmath>

#include "crypto.hpp"
#include "routes.hpp"

namespace vx::service {
namespace {

// Keeps a user's watermarks as database rows, each naming a stored image by its object key. The
// handlers resolve the user from the request first, read their input next, and touch the rows
// under env.db.lock(). Images are written with that lock released, so the row is looked up or
// counted again once the lock is back. Rows and image files are separate stores, so the order of
// writes and removals decides what a failure leaves behind.
constexpr std::size_t kMaxWatermarksPerUser = 50;
constexpr double kMinSize = 0.1, kMaxSize = 5.0;
const std::vector<std::string> kPositions = {"top-left",    "top-center", "top-right",     "middle-left", "center",
                                             "middle-right", "bottom-left", "bottom-center", "bottom-right"};

// An empty optional means the field was not sent. Add then puts in a default, while update keeps
// the stored value.
struct Fields {
  std::optional<std::string> name, position;
  std::optional<double> size, opacity;
  std::optional<bool> enabled;
};

double decimal(const std::string& text, const char* key, double lo, double hi) {
  char* end = nullptr;
  double v = std::strtod(text.c_str(), &end);
  // *end must be the terminator, so "1.5x" is refused and not read as 1.5. strtod also accepts
  // "nan" and "inf"; NaN would slip past the range test below, since both comparisons with it are
  // false.
  if (text.empty() || *end != '\0' || !std::isfinite(v)) fail(422, std::string(key) + " must be a number");
  if (v < lo || v > hi) fail(422, std::string(key) + " is out of range");
  return v;
}

// Exact words only: "True" and "1" are refused.
bool boolean(const std::string& text, const char* key) {
  if (text == "true") return true;
  if (text == "false") return false;
  fail(422, std::string(key) + " must be true or false");
}

// The form fields of an add or update; numbers come as decimal text, booleans as true/false.
Fields read_fields(const httplib::Request& req) {
  // An empty form that is not multipart is refused. A multipart one may lack every field, and an
  // update then leaves the values as they were.
  if (!req.is_multipart_form_data() && req.params.empty()) fail(422, "Expected a form");
  Fields f;
  if (auto v = form_text(req, "name")) {
    if (v->size() > 100) fail(422, "name is too long");
    // An empty name passes on purpose: add turns it into "Watermark" and update keeps the old
    // name.
    if (!v->empty() && !has_visible_char(*v)) fail(422, "name has no visible character");
    f.name = *v;
  }
  if (auto v = form_text(req, "position")) {
    if (std::find(kPositions.begin(), kPositions.end(), *v) == kPositions.end()) fail(422, "position is not a known position");
    f.position = *v;
  }
  if (auto v = form_text(req, "size")) f.size = decimal(*v, "size", kMinSize, kMaxSize);
  if (auto v = form_text(req, "opacity")) f.opacity = decimal(*v, "opacity", 0, 1);
  if (auto v = form_text(req, "enabled")) f.enabled = boolean(*v, "enabled");
  return f;
}

// Reads the row by position, so these numbers must change together with the order in kColumns.
Json record(const Env& env, const Row& r) {
  // Columns: id, user_id, name, position, size, opacity, enabled, object_key, created_at
  return {{"id", r.text(0)},        {"user_id", r.text(1)},        {"name", r.text(2)},
          {"position", r.text(3)},  {"size", r.real(4)},           {"opacity", r.real(5)},
          {"enabled", r.integer(6) != 0}, {"image_url", object_url(env, r.text(7))},
          {"created_at", iso_time(r.integer(8))}};
}

constexpr const char* kColumns = "id, user_id, name, position, size, opacity, enabled, object_key, created_at";

// Matching the user as well gives another user's watermark the same 404 as one that does not
// exist. Callers hold the database lock already.
Row own_watermark(Env& env, const std::string& user, const std::string& id) {
  auto row = env.db.query_one(std::string("SELECT ") + kColumns + " FROM watermarks WHERE id = ? AND user_id = ?",
                              {id, user});
  if (!row) fail(404, "Watermark not found");
  return *row;
}

}  // namespace

void add_watermarks(Api& api) {
  auto& env = api.env();
  api.get("/api/v1/watermark/list", [&env](const httplib::Request& req, httplib::Response& res) {
    auto user = require_user(env, req).user_id;
    auto lk = env.db.lock();
    Json list = Json::array();
    for (const auto& r : env.db.query(std::string("SELECT ") + kColumns + " FROM watermarks WHERE user_id = ? ORDER BY seq",
                                      {user}))
      list.push_back(record(env, r));
    reply_json(res, 200, {{"success", true}, {"watermarks", list}});
  });

  api.post("/api/v1/watermark/add", [&env](const httplib::Request& req, httplib::Response& res) {
    auto user = require_user(env, req).user_id;
    auto f = read_fields(req);
    auto image = need_image(req, "file");
    // Run under the lock both times it is used. With 49 rows an add may go on; with 50 it is
    // refused.
    auto full = [&] {
      return env.db.query_one("SELECT COUNT(*) FROM watermarks WHERE user_id = ?", {user})->integer(0) >=
             static_cast<std::int64_t>(kMaxWatermarksPerUser);
    };
    {
      // An early refusal, so that a user already at the cap does not cause a file to be written.
      auto lk = env.db.lock();
      if (full()) fail(409, "Too many saved watermarks");
    }
    // The file is written outside the lock; the count that admits it and the rows that record it
    // are one transaction, so parallel adds cannot pass the cap together.
    auto key = write_object(env, "wm", image.bytes, image.content_type);
    auto id = crypto::random_hex(12);
    auto lk = env.db.lock();
    bool added = false;
    try {
      added = env.db.transaction([&] {
        // The lock was released while the file was written, so the first count may be stale. If
        // two adds both saw 49, the first to get here makes it 50 and the second returns false.
        if (full()) return false;
        record_object(env, key, user, image.content_type, image.bytes.size());
        env.db.exec("INSERT INTO watermarks(id, user_id, name, position, size, opacity, enabled, object_key, created_at) "
                    "VALUES(?,?,?,?,?,?,?,?,?)",
                    {id, user, f.name && !f.name->empty() ? *f.name : std::string("Watermark"),
                     f.position.value_or("bottom-right"), f.size.value_or(1.0), f.opacity.value_or(0.5),
                     f.enabled.value_or(false), key, env.clock.now()});
        return true;
      });
    } catch (...) {
      // The file was written before the transaction. If that throws, no row will name the file, so
      // it is removed before the error goes on.
      env.objects.remove(key);
      throw;
    }
    if (!added) {
      env.objects.remove(key);
      fail(409, "Too many saved watermarks");
    }
    reply_json(res, 201, {{"success", true}, {"watermark", record(env, own_watermark(env, user, id))}});
  });

  api.post(R"(/api/v1/watermark/update/([^/]+))", [&env](const httplib::Request& req, httplib::Response& res) {
    auto user = require_user(env, req).user_id;
    std::string id = req.matches[1];
    auto f = read_fields(req);
    auto image = opt_image(req, "file");
    {
      auto lk = env.db.lock();
      // Called just for its 404, so that an unknown id is refused before a new image is stored.
      own_watermark(env, user, id);
    }
    std::optional<std::string> new_key;
    if (image) new_key = store_object(env, user, "wm", image->bytes, image->content_type);
    auto lk = env.db.lock();
    // Read again because the row may have changed while the lock was free. Both the values to keep
    // and the image key to retire come from this reading.
    auto old = own_watermark(env, user, id);
    env.db.exec("UPDATE watermarks SET name = ?, position = ?, size = ?, opacity = ?, enabled = ?, object_key = ? "
                "WHERE id = ? AND user_id = ?",
                {f.name && !f.name->empty() ? *f.name : old.text(2), f.position.value_or(old.text(3)),
                 f.size.value_or(old.real(4)), f.opacity.value_or(old.real(5)), f.enabled.value_or(old.integer(6) != 0),
                 new_key.value_or(old.text(7)), id, user});
    // Done after the UPDATE, when the row already names the new image. The other order would leave
    // the row pointing at a removed file if the UPDATE failed.
    if (new_key) env.objects.remove(old.text(7));
    reply_json(res, 200, {{"success", true}, {"watermark", record(env, own_watermark(env, user, id))}});
  });

  api.post(R"(/api/v1/watermark/toggle/([^/]+))", [&env](const httplib::Request& req, httplib::Response& res) {
    auto user = require_user(env, req).user_id;
    std::string id = req.matches[1];
    if (!req.is_multipart_form_data() && req.params.empty()) fail(422, "Expected a form");
    auto enabled = form_text(req, "enabled");
    if (!enabled) fail(422, "enabled is required");
    bool on = boolean(*enabled, "enabled");
    // The id in the form is optional, but when sent it has to agree with the one in the address.
    if (auto named = form_text(req, "watermark_id"); named && *named != id)
      fail(422, "watermark_id does not match the address");
    auto lk = env.db.lock();
    // An UPDATE that matches no row is not an error in SQL, so this lookup is what produces the
    // 404.
    own_watermark(env, user, id);
    env.db.exec("UPDATE watermarks SET enabled = ? WHERE id = ? AND user_id = ?", {on, id, user});
    reply_json(res, 200, {{"success", true}, {"watermark", record(env, own_watermark(env, user, id))}});
  });

  api.del(R"(/api/v1/watermark/delete/([^/]+))", [&env](const httplib::Request& req, httplib::Response& res) {
    auto user = require_user(env, req).user_id;
    std::string id = req.matches[1];
    auto lk = env.db.lock();
    // Fetched before the DELETE because the object key is known from this row alone, and the two
    // removals below need it.
    auto old = own_watermark(env, user, id);
    env.db.exec("DELETE FROM watermarks WHERE id = ? AND user_id = ?", {id, user});
    env.db.exec("DELETE FROM objects WHERE key = ?", {old.text(7)});
    env.objects.remove(old.text(7));
    reply_json(res, 200, {{"success", true}});
  });
}

}  // namespace vx::service
