/*
 * Passes log messages from any thread to one shared sink and renders text in an escaped form for
 * log lines. A message goes through the level check, a snapshot of the logger taken under the
 * global mutex, and the filter, then reaches the sink on the calling thread. Installing and
 * resetting swap the shared pointer under that same mutex. The capturing sink has its own mutex,
 * so it can be read while other threads log.
 */
#include "support/log.hpp"

#include <unicode/uchar.h>

#include <cstdio>
#include <utility>

#include "support/unicode.hpp"

namespace vx::log {

namespace {

struct Logger {
  std::shared_ptr<Sink> sink;
  Filter filter;
};

std::mutex g_mutex;
std::shared_ptr<const Logger> g_logger;  // guarded by g_mutex

// The returned copy shares ownership, so a reset on another thread can't destroy the logger or its
// sink during a write.
std::shared_ptr<const Logger> current_logger() {
  std::lock_guard lock(g_mutex);
  return g_logger;
}

// Characters that a path's debug form writes as \u{...}: controls, formats, private use,
// unassigned, separators other than the plain blank, and combining marks (which would
// otherwise attach to the quote or backslash before them).
bool needs_unicode_escape(char32_t cp) {
  const auto c = static_cast<UChar32>(cp);
  switch (u_charType(c)) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_SURROGATE:
    case U_PRIVATE_USE_CHAR:
    case U_UNASSIGNED:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
      return true;
    case U_SPACE_SEPARATOR:
      return cp != U' ';
    default:
      return u_hasBinaryProperty(c, UCHAR_GRAPHEME_EXTEND) != 0;
  }
}

void append_escaped(std::string& out, char32_t cp, std::string_view bytes) {
  switch (cp) {
    case U'\0': out += "\\0"; return;
    case U'\t': out += "\\t"; return;
    case U'\r': out += "\\r"; return;
    case U'\n': out += "\\n"; return;
    case U'\\': out += "\\\\"; return;
    case U'"': out += "\\\""; return;
    case U'\'': out += "\\'"; return;
    default: break;
  }
  if (needs_unicode_escape(cp)) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(cp));
    out += buf;
  } else {
    out += bytes;
  }
}

}  // namespace

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Error: return "ERROR";
    case Level::Warn: return "WARN";
    case Level::Info: return "INFO";
    case Level::Debug: return "DEBUG";
    case Level::Trace: return "TRACE";
  }
  return "?";
}

FilterDecision log_record_filter(Level level, std::string_view target) {
  // Tested before the level, so even an Error from this target is dropped.
  if (target == kTickTarget) return FilterDecision::Ignore;
  switch (level) {
    case Level::Error:
    case Level::Warn:
    case Level::Info:
      return FilterDecision::Send;
    default:
      return FilterDecision::Ignore;
  }
}

bool install_logger(std::shared_ptr<Sink> sink, Filter filter) {
  std::lock_guard lock(g_mutex);
  // Check and assignment share one lock, so of two racing installs only one succeeds.
  if (g_logger) return false;
  g_logger = std::make_shared<const Logger>(Logger{std::move(sink), std::move(filter)});
  return true;
}

void reset_logger_for_tests() {
  std::lock_guard lock(g_mutex);
  g_logger.reset();
}

void emit(Level level, std::string_view target, std::string message) {
  if (!level_enabled(level)) return;
  // Write outside the lock: a sink may be slow, or log from inside write().
  const auto logger = current_logger();
  if (!logger || !logger->sink) return;
  // An empty filter lets every record through; calling an empty std::function would throw.
  if (logger->filter && logger->filter(level, target) == FilterDecision::Ignore) return;
  logger->sink->write(
      Record{level, std::string(target), std::move(message), std::chrono::system_clock::now()});
}

std::string quoted(std::string_view text) {
  std::string out = "\"";
  std::size_t pos = 0;
  while (pos < text.size()) {
    const auto decoded = unicode::decode_utf8(text.substr(pos));
    if (!decoded) {
      char buf[8];
      // The cast stops a negative char from being sign-extended: byte 0xFF gives \xFF, not
      // \xFFFFFFFF.
      std::snprintf(buf, sizeof buf, "\\x%02X", static_cast<unsigned char>(text[pos]));
      out += buf;
      // Skips just the one bad byte, so decoding resumes at the next and valid text after it is
      // kept.
      ++pos;
      continue;
    }
    append_escaped(out, decoded->code_point, text.substr(pos, decoded->length));
    pos += decoded->length;
  }
  out += '"';
  return out;
}

std::string quoted(const std::filesystem::path& path) {
  // The explicit view picks the other overload; a bare std::string converts equally well to a
  // path, making the call ambiguous.
  return log::quoted(std::string_view(path.native()));
}

void CapturingSink::write(const Record& record) {
  std::lock_guard lock(mutex_);
  records_.push_back(record);
}

std::vector<Record> CapturingSink::records() const {
  std::lock_guard lock(mutex_);
  // The copy is made before the lock is released, so callers can iterate it while logging goes on.
  return records_;
}

std::vector<std::string> CapturingSink::messages() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  out.reserve(records_.size());
  for (const auto& r : records_) out.push_back(r.message);
  return out;
}

bool CapturingSink::contains(Level level, std::string_view target,
                             std::string_view message) const {
  std::lock_guard lock(mutex_);
  for (const auto& r : records_) {
    if (r.level == level && r.target == target && r.message == message) return true;
  }
  return false;
}

void CapturingSink::clear() {
  std::lock_guard lock(mutex_);
  records_.clear();
}

}  // namespace vx::log
