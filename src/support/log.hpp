#pragma once
// The process-wide log facade. Its maximum level is Info: Debug and Trace calls compile to
// nothing and never format their message. One logger (a sink plus a filter) is installed
// once for the whole process; until then every record is dropped.
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "support/text.hpp"

namespace vx::log {

// Lower value = more severe, so "enabled" is a plain comparison against the maximum.
enum class Level { Error = 1, Warn, Info, Debug, Trace };

inline constexpr Level kMaxLevel = Level::Info;

constexpr bool level_enabled(Level level) { return level <= kMaxLevel; }

std::string_view level_name(Level level);

struct Record {
  Level level;
  std::string target;
  std::string message;
  std::chrono::system_clock::time_point time;
};

class Sink {
 public:
  virtual ~Sink() = default;
  // Called on whichever thread logs; implementations guard their own state.
  virtual void write(const Record& record) = 0;
};

enum class FilterDecision { Ignore, Send };
using Filter = std::function<FilterDecision(Level, std::string_view target)>;

// The sampling tick logs every 30 s and is too chatty to send anywhere.
inline constexpr std::string_view kTickTarget = "vexamora::tracker::tick";

FilterDecision log_record_filter(Level level, std::string_view target);

// Installs the process's logger. Returns false and changes nothing when one is installed.
bool install_logger(std::shared_ptr<Sink> sink, Filter filter = log_record_filter);

// Removes the installed logger so the next test can install its own.
void reset_logger_for_tests();

// Hands a finished message to the installed logger (after the level and filter checks).
void emit(Level level, std::string_view target, std::string message);

template <class... Args>
void error(std::string_view target, ::fmt::format_string<const Args&...> pattern, const Args&... args) {
  std::string message = ::fmt::format(pattern, args...);
  // A warning mark in an error text means the author meant a warning.
  const Level level =
      message.find("\xE2\x9A\xA0") != std::string::npos ? Level::Warn : Level::Error;  // ⚠
  emit(level, target, std::move(message));
}

template <class... Args>
void warn(std::string_view target, ::fmt::format_string<const Args&...> pattern, const Args&... args) {
  emit(Level::Warn, target, ::fmt::format(pattern, args...));
}

template <class... Args>
void info(std::string_view target, ::fmt::format_string<const Args&...> pattern, const Args&... args) {
  emit(Level::Info, target, ::fmt::format(pattern, args...));
}

template <class... Args>
void debug(std::string_view target, ::fmt::format_string<const Args&...> pattern, const Args&... args) {
  if constexpr (level_enabled(Level::Debug)) emit(Level::Debug, target, ::fmt::format(pattern, args...));
}

template <class... Args>
void trace(std::string_view target, ::fmt::format_string<const Args&...> pattern, const Args&... args) {
  if constexpr (level_enabled(Level::Trace)) emit(Level::Trace, target, ::fmt::format(pattern, args...));
}

// A path as log lines show it: between double quotes, with backslashes, quotes and
// unprintable characters escaped; bytes that are not UTF-8 are written as \xHH.
std::string quoted(std::string_view text);
std::string quoted(const std::filesystem::path& path);

// Keeps every record it is given; tests install it and then look at what was logged.
class CapturingSink : public Sink {
 public:
  void write(const Record& record) override;
  std::vector<Record> records() const;
  std::vector<std::string> messages() const;
  bool contains(Level level, std::string_view target, std::string_view message) const;
  void clear();

 private:
  mutable std::mutex mutex_;
  std::vector<Record> records_;
};

}  // namespace vx::log
