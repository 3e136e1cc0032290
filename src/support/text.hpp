#pragma once
// A tiny stand-in for std::format (g++ 12 has no <format>): each "{}" in the pattern is
// replaced by the next argument, streamed with operator<<. Nothing else is special:
// surplus "{}" stay as they are, surplus arguments are dropped.
#include <cstddef>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>

namespace vx {

namespace detail {

inline void fmt_rest(std::ostringstream& out, std::string_view pattern) { out << pattern; }

template <class First, class... Rest>
void fmt_rest(std::ostringstream& out, std::string_view pattern, const First& first,
              const Rest&... rest) {
  const std::size_t at = pattern.find("{}");
  if (at == std::string_view::npos) {
    out << pattern;
    return;
  }
  out << pattern.substr(0, at) << first;
  fmt_rest(out, pattern.substr(at + 2), rest...);
}

}  // namespace detail

template <class... Args>
std::string fmt(std::string_view pattern, const Args&... args) {
  std::ostringstream out;
  detail::fmt_rest(out, pattern, args...);
  return std::move(out).str();
}

}  // namespace vx
