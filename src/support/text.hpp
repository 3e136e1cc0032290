#pragma once
// Exact texts are formatted through libfmt with the pattern checked at compile time, so a text
// whose placeholders and arguments disagree does not build.
#include <fmt/format.h>
#include <fmt/ostream.h>
#include <fmt/std.h>

#include <string>
#include <utility>

namespace vx {

template <class... Args>
std::string fmt(::fmt::format_string<Args...> pattern, Args&&... args) {
  return ::fmt::format(pattern, std::forward<Args>(args)...);
}

}  // namespace vx
