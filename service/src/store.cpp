/*
 * Keeps the service's records in one SQLite connection and its uploaded images as files, and
 * writes both so that finished work survives a crash. Db::open prepares the connection and tables.
 * After that, query does the work for exec and query_one: it compiles, binds, steps and copies
 * rows out, and throws on an SQLite error. None of these take the lock themselves, so callers hold
 * Db::lock() around them. Objects checks a key before it touches a path, then hands the bytes to
 * write_file_atomic, which also stores the secrets.
 */
#include "store.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "crypto.hpp"

namespace vx::service {
namespace {

// How long SQLite waits for another connection's lock before it reports busy. Threads in this
// process queue on Db::lock() instead.
constexpr int kBusyTimeoutMs = 5000;

// Runs at each open. IF NOT EXISTS leaves existing tables as they are, so a column added here does
// not reach a database that already has the table. The codes key allows one code per email and
// purpose, and activity_by_day serves one user's day in time order.
constexpr const char* kSchema = R"sql(
BEGIN;
CREATE TABLE IF NOT EXISTS users(
  id TEXT PRIMARY KEY, email TEXT NOT NULL UNIQUE, password_hash TEXT NOT NULL,
  first_name TEXT, last_name TEXT, username TEXT, avatar_url TEXT,
  verified INTEGER NOT NULL DEFAULT 0, settings TEXT NOT NULL,
  created_at INTEGER NOT NULL, updated_at INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS codes(
  email TEXT NOT NULL, purpose TEXT NOT NULL, code TEXT NOT NULL,
  expires_at INTEGER NOT NULL, attempts INTEGER NOT NULL DEFAULT 0,
  PRIMARY KEY(email, purpose));
CREATE TABLE IF NOT EXISTS sessions(
  id TEXT PRIMARY KEY, user_id TEXT NOT NULL, device_id TEXT, device_name TEXT,
  created_at INTEGER NOT NULL, revoked_at INTEGER);
CREATE TABLE IF NOT EXISTS refresh_tokens(
  hash TEXT PRIMARY KEY, session_id TEXT NOT NULL, expires_at INTEGER NOT NULL,
  rotated_at INTEGER, grace_used INTEGER NOT NULL DEFAULT 0, successor TEXT);
CREATE TABLE IF NOT EXISTS activity(
  id INTEGER PRIMARY KEY, user_id TEXT NOT NULL, ts INTEGER NOT NULL, date TEXT NOT NULL,
  app TEXT NOT NULL, title TEXT NOT NULL, idle INTEGER NOT NULL, input_score REAL,
  cpu REAL, ram REAL, image_url TEXT, record TEXT NOT NULL);
CREATE INDEX IF NOT EXISTS activity_by_day ON activity(user_id, date, ts);
CREATE TABLE IF NOT EXISTS reports(
  user_id TEXT NOT NULL, date TEXT NOT NULL, report TEXT NOT NULL, PRIMARY KEY(user_id, date));
CREATE TABLE IF NOT EXISTS objects(
  key TEXT PRIMARY KEY, user_id TEXT, content_type TEXT NOT NULL, size INTEGER NOT NULL,
  created_at INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS shares(
  id TEXT PRIMARY KEY, user_id TEXT NOT NULL, meta TEXT NOT NULL, created_at INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS watermarks(
  seq INTEGER PRIMARY KEY, id TEXT NOT NULL UNIQUE, user_id TEXT NOT NULL, name TEXT NOT NULL,
  position TEXT NOT NULL, size REAL NOT NULL, opacity REAL NOT NULL, enabled INTEGER NOT NULL,
  object_key TEXT NOT NULL, created_at INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS sync_errors(
  id INTEGER PRIMARY KEY, user_id TEXT, report TEXT NOT NULL, created_at INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS sink_events(
  id INTEGER PRIMARY KEY, sink TEXT NOT NULL, path TEXT NOT NULL, content_type TEXT,
  body TEXT NOT NULL, created_at INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS kv(key TEXT PRIMARY KEY, value TEXT NOT NULL);
COMMIT;
)sql";

// Finalizes on every way out of query, including a throw. Finalizing null does nothing, so a
// failed prepare is fine too.
struct Statement {
  sqlite3_stmt* s = nullptr;
  ~Statement() { sqlite3_finalize(s); }
};

// Binds params to the placeholders in order. Surplus params make SQLite answer a range error,
// which throws; placeholders left over stay NULL.
void bind_all(sqlite3* db, sqlite3_stmt* s, std::initializer_list<Param> params) {
  // SQLite counts placeholders from 1, not 0.
  int i = 1;
  for (const auto& p : params) {
    int rc = std::visit(
        [&](const auto& v) -> int {
          using T = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<T, std::nullptr_t>) return sqlite3_bind_null(s, i);
          else if constexpr (std::is_same_v<T, std::int64_t>) return sqlite3_bind_int64(s, i, v);
          else if constexpr (std::is_same_v<T, double>) return sqlite3_bind_double(s, i, v);
          else return sqlite3_bind_text(s, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
        },
        p.value());
    if (rc != SQLITE_OK) throw std::runtime_error(std::string("sqlite bind: ") + sqlite3_errmsg(db));
    ++i;
  }
}

}  // namespace

// Numbers are formatted, so an integer 7 gives "7" and a double 0.5 gives "0.500000". NULL gives
// an empty string; use opt_text where that difference matters. A column index out of range throws,
// here and in the other getters.
std::string Row::text(std::size_t i) const {
  const auto& c = cols.at(i);
  if (auto s = std::get_if<std::string>(&c)) return *s;
  if (auto n = std::get_if<std::int64_t>(&c)) return std::to_string(*n);
  if (auto d = std::get_if<double>(&c)) return std::to_string(*d);
  return {};
}

std::optional<std::string> Row::opt_text(std::size_t i) const {
  if (null(i)) return std::nullopt;
  return text(i);
}

// A double is cut towards zero, so 2.9 gives 2. NULL and text give 0, even text such as "42".
std::int64_t Row::integer(std::size_t i) const {
  const auto& c = cols.at(i);
  if (auto n = std::get_if<std::int64_t>(&c)) return *n;
  if (auto d = std::get_if<double>(&c)) return static_cast<std::int64_t>(*d);
  return 0;
}

// NULL and text give 0. Integers beyond 2^53 may be rounded.
double Row::real(std::size_t i) const {
  const auto& c = cols.at(i);
  if (auto d = std::get_if<double>(&c)) return *d;
  if (auto n = std::get_if<std::int64_t>(&c)) return static_cast<double>(*n);
  return 0;
}

Result<std::unique_ptr<Db>> Db::open(const std::filesystem::path& file) {
  sqlite3* raw = nullptr;
  int rc = sqlite3_open_v2(file.c_str(), &raw,
                           SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    // SQLite usually hands back a handle even when opening fails. It holds the message and must
    // still be closed, so the text is copied first.
    std::string msg = raw ? sqlite3_errmsg(raw) : "out of memory";
    sqlite3_close(raw);
    return Err{"cannot open " + file.string() + ": " + msg};
  }
  ::chmod(file.c_str(), 0600);
  // From here Db owns the handle, so the early returns below close it.
  std::unique_ptr<Db> db(new Db(raw));
  sqlite3_busy_timeout(raw, kBusyTimeoutMs);
  try {
    // WAL with full sync: a committed write survives a crash of the process or the machine.
    db->query("PRAGMA journal_mode=WAL");
    db->exec("PRAGMA synchronous=FULL");
    char* err = nullptr;
    // The schema holds many statements, and query would compile just the first, so it goes through
    // sqlite3_exec.
    if (sqlite3_exec(raw, kSchema, nullptr, nullptr, &err) != SQLITE_OK) {
      std::string msg = err ? err : "schema failed";
      sqlite3_free(err);
      return Err{msg};
    }
  } catch (const std::exception& e) {
    return Err{std::string(e.what())};
  }
  return db;
}

Db::~Db() { sqlite3_close(db_); }

// Reads the whole result into memory before returning, so rows stay valid after the lock is
// released.
std::vector<Row> Db::query(std::string_view sql, std::initializer_list<Param> params) {
  Statement st;
  if (sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &st.s, nullptr) != SQLITE_OK)
    throw std::runtime_error(std::string("sqlite prepare: ") + sqlite3_errmsg(db_));
  bind_all(db_, st.s, params);
  std::vector<Row> rows;
  for (;;) {
    int rc = sqlite3_step(st.s);
    if (rc == SQLITE_DONE) break;
    if (rc != SQLITE_ROW) throw std::runtime_error(std::string("sqlite step: ") + sqlite3_errmsg(db_));
    Row row;
    int n = sqlite3_column_count(st.s);
    for (int i = 0; i < n; ++i) {
      switch (sqlite3_column_type(st.s, i)) {
        case SQLITE_INTEGER: row.cols.emplace_back(std::int64_t{sqlite3_column_int64(st.s, i)}); break;
        case SQLITE_FLOAT: row.cols.emplace_back(sqlite3_column_double(st.s, i)); break;
        case SQLITE_NULL: row.cols.emplace_back(nullptr); break;
        default: {
          // Blobs are read as text too. The text call must come before the byte count, so that the
          // count belongs to the converted text.
          auto p = reinterpret_cast<const char*>(sqlite3_column_text(st.s, i));
          row.cols.emplace_back(std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(st.s, i))));
        }
      }
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

// Runs the statement to its end and drops the rows after the first, so a broad SELECT needs its
// own LIMIT.
std::optional<Row> Db::query_one(std::string_view sql, std::initializer_list<Param> params) {
  auto rows = query(sql, params);
  if (rows.empty()) return std::nullopt;
  return std::move(rows.front());
}

// The count is that of the latest INSERT, UPDATE or DELETE on the connection, so it means nothing
// after a statement such as BEGIN.
std::int64_t Db::exec(std::string_view sql, std::initializer_list<Param> params) {
  query(sql, params);
  return sqlite3_changes(db_);
}

// Belongs to the connection, not the caller: keep the lock from the insert until this is read.
std::int64_t Db::last_insert_id() { return sqlite3_last_insert_rowid(db_); }

// Keeps keys inside the root folder. A leading slash would make the path join drop the root, and
// ".." could climb out of it; "a..b" is refused as well. "activity/u1/ab.webp" passes.
bool Objects::valid_key(std::string_view key) {
  if (key.empty() || key.size() > 200 || key.front() == '/' || key.find("..") != std::string_view::npos)
    return false;
  for (char c : key) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '/' ||
              c == '.' || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

// An existing object under the same key is replaced in one step.
Status Objects::put(std::string_view key, std::string_view bytes) {
  if (!valid_key(key)) return Err{"invalid object key"};
  auto path = root_ / std::string(key);
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);
  if (ec) return Err{ec.message()};
  return write_file_atomic(path, bytes);
}

// An invalid key and a missing file give the same empty answer.
std::optional<std::string> Objects::get(std::string_view key) const {
  if (!valid_key(key)) return std::nullopt;
  return read_file(root_ / std::string(key));
}

// Best effort: a missing file or a failed delete is not reported.
void Objects::remove(std::string_view key) {
  if (!valid_key(key)) return;
  std::error_code ec;
  std::filesystem::remove(root_ / std::string(key), ec);
}

Status write_file_atomic(const std::filesystem::path& path, std::string_view bytes) {
  auto tmp = path;
  // The temporary file sits beside its target because rename cannot cross file systems.
  // remove_leftovers looks for the ".tmp-" part at start, so the two must agree.
  tmp += ".tmp-" + crypto::random_hex(6);
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return Err{std::string(std::strerror(errno))};
  std::size_t done = 0;
  // A write may take fewer bytes than offered, so the loop carries on from done; an interrupted
  // call is repeated.
  while (done < bytes.size()) {
    auto n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      std::string msg = std::strerror(errno);
      ::close(fd);
      ::unlink(tmp.c_str());
      return Err{msg};
    }
    done += static_cast<std::size_t>(n);
  }
  // The data must reach the disk before the rename, or a crash could leave the final name on an
  // incomplete file.
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    ::unlink(tmp.c_str());
    return Err{std::string(std::strerror(errno))};
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    std::string msg = std::strerror(errno);
    ::unlink(tmp.c_str());
    return Err{msg};
  }
  // Syncing the folder makes the rename itself durable. Failure is ignored, since the new file is
  // already in place.
  int dir = ::open(path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return {};
}

// An empty file gives an empty string; nullopt means it could not be opened.
std::optional<std::string> read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A file shorter than 64 characters counts as missing and is replaced, which voids whatever the
// old secret signed. Anything past 64, such as a trailing newline, is ignored.
Result<std::string> load_or_create_secret(const std::filesystem::path& path) {
  if (auto text = read_file(path); text && text->size() >= 64) return text->substr(0, 64);
  auto secret = crypto::random_hex(32);
  if (auto st = write_file_atomic(path, secret); !st) return Err{st.error()};
  return secret;
}

}  // namespace vx::service
