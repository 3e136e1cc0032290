#pragma once
// A value or an error text. Every fallible operation in the core answers one of these:
// the error texts are the exact strings that pages, logs and peers see.
#include <cassert>
#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace vx {

template <class E = std::string>
struct Err {
  E error;
};

template <class E>
Err(E) -> Err<E>;
Err(const char*) -> Err<std::string>;

template <class T, class E = std::string>
class Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit by design
  template <class U>
  Result(Err<U> e) : v_(std::in_place_index<1>, E(std::move(e.error))) {}  // NOLINT

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { assert(ok()); return std::get<0>(v_); }
  const T& value() const& { assert(ok()); return std::get<0>(v_); }
  T&& value() && { assert(ok()); return std::get<0>(std::move(v_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

  const E& error() const { assert(!ok()); return std::get<1>(v_); }
  E&& take_error() { assert(!ok()); return std::get<1>(std::move(v_)); }

  T value_or(T fallback) const& { return ok() ? std::get<0>(v_) : std::move(fallback); }

 private:
  std::variant<T, E> v_;
};

// Success without a value.
struct Unit {
  bool operator==(const Unit&) const = default;
};

template <class E>
class Result<void, E> {
 public:
  Result() = default;
  Result(Unit) {}  // NOLINT
  template <class U>
  Result(Err<U> e) : err_(E(std::move(e.error))) {}  // NOLINT

  bool ok() const { return !err_.has_value(); }
  explicit operator bool() const { return ok(); }
  const E& error() const { assert(!ok()); return *err_; }
  E&& take_error() { assert(!ok()); return std::move(*err_); }

 private:
  std::optional<E> err_;
};

using Status = Result<void>;

inline Status ok_status() { return {}; }

}  // namespace vx
