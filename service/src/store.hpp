#pragma once
// Persistent state: one SQLite database for records and a folder of object files for
// uploaded images. Both live in the data folder, so a restart loses nothing.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "support/result.hpp"

struct sqlite3;

namespace vx::service {

class Param {
 public:
  Param(std::nullptr_t) {}
  Param(int v) : v_(std::int64_t{v}) {}
  Param(long v) : v_(std::int64_t{v}) {}
  Param(long long v) : v_(std::int64_t{v}) {}
  Param(bool v) : v_(std::int64_t{v ? 1 : 0}) {}
  Param(double v) : v_(v) {}
  Param(const char* v) : v_(std::string(v)) {}
  Param(std::string v) : v_(std::move(v)) {}
  Param(std::string_view v) : v_(std::string(v)) {}
  Param(const std::optional<std::string>& v) {
    if (v) v_ = *v;
  }
  const auto& value() const { return v_; }

 private:
  std::variant<std::nullptr_t, std::int64_t, double, std::string> v_;
};

struct Row {
  std::vector<std::variant<std::nullptr_t, std::int64_t, double, std::string>> cols;
  bool null(std::size_t i) const { return std::holds_alternative<std::nullptr_t>(cols.at(i)); }
  std::string text(std::size_t i) const;
  std::optional<std::string> opt_text(std::size_t i) const;
  std::int64_t integer(std::size_t i) const;
  double real(std::size_t i) const;
};

class Db {
 public:
  static Result<std::unique_ptr<Db>> open(const std::filesystem::path& file);
  ~Db();
  Db(const Db&) = delete;
  Db& operator=(const Db&) = delete;

  // Every use holds this lock: the server's worker threads share one connection.
  std::unique_lock<std::recursive_mutex> lock() { return std::unique_lock(mutex_); }

  std::vector<Row> query(std::string_view sql, std::initializer_list<Param> params = {});
  std::optional<Row> query_one(std::string_view sql, std::initializer_list<Param> params = {});
  // Runs a statement and answers the number of rows it changed.
  std::int64_t exec(std::string_view sql, std::initializer_list<Param> params = {});
  std::int64_t last_insert_id();

  // Runs body inside one write transaction; an exception rolls it back.
  template <class F>
  auto transaction(F&& body) {
    exec("BEGIN IMMEDIATE");
    try {
      if constexpr (std::is_void_v<decltype(body())>) {
        body();
        exec("COMMIT");
      } else {
        auto r = body();
        exec("COMMIT");
        return r;
      }
    } catch (...) {
      exec("ROLLBACK");
      throw;
    }
  }

 private:
  explicit Db(sqlite3* db) : db_(db) {}
  sqlite3* db_;
  std::recursive_mutex mutex_;
};

// Uploaded objects as files under one folder, written atomically.
class Objects {
 public:
  explicit Objects(std::filesystem::path root) : root_(std::move(root)) {}
  static bool valid_key(std::string_view key);
  Status put(std::string_view key, std::string_view bytes);
  std::optional<std::string> get(std::string_view key) const;
  void remove(std::string_view key);

 private:
  std::filesystem::path root_;
};

// Writes a file atomically (temp file, fsync, rename) with mode 0600.
Status write_file_atomic(const std::filesystem::path& path, std::string_view bytes);
std::optional<std::string> read_file(const std::filesystem::path& path);
// A secret kept in the data folder, made once on first use.
Result<std::string> load_or_create_secret(const std::filesystem::path& path);

}  // namespace vx::service
