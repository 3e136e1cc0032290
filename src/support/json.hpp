#pragma once
// JSON for the native core. Pages, files and the service see the exact bytes and error texts
// produced here, so the value type keeps what a general JSON library would blur:
//  - numbers keep their kind: non-negative integer, negative integer or float ("1" is not "1.0");
//  - objects keep member order and repeated keys, so that a record reader can refuse a key given
//    twice;
//  - record readers answer the messages of a serde-style deserializer ("missing field `x`", ...).
#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "support/result.hpp"

namespace vx::json {

class Value;
struct Member;

namespace detail {
// Integers proper: bool and the character types are not numbers here.
template <class I>
concept plain_integer = std::integral<I> && !std::same_as<I, bool> && !std::same_as<I, char> &&
                        !std::same_as<I, char8_t> && !std::same_as<I, char16_t> &&
                        !std::same_as<I, char32_t> && !std::same_as<I, wchar_t>;
}  // namespace detail

using Array = std::vector<Value>;
using Object = std::vector<Member>;  // in insertion order; a key may occur more than once

class Value {
 public:
  enum class Kind { null, boolean, number, string, array, object };

  Value() noexcept = default;        // null
  Value(std::nullptr_t) noexcept {}  // NOLINT: implicit by design
  Value(std::nullopt_t) noexcept {}  // NOLINT
  template <std::same_as<bool> B>
  Value(B b) noexcept : v_(b) {}  // NOLINT
  template <detail::plain_integer I>
  Value(I i) noexcept {  // NOLINT
    // A non-negative integer always has the unsigned kind, whatever C++ type it came from.
    if constexpr (std::is_signed_v<I>) {
      if (i < 0) {
        v_ = static_cast<std::int64_t>(i);
        return;
      }
    }
    v_ = static_cast<std::uint64_t>(i);
  }
  Value(double d) noexcept : v_(d) {}  // NOLINT
  // Marked to be written at 32-bit width (shortest digits of the float, not of its widening).
  Value(float f) noexcept : v_(static_cast<double>(f)), f32_(true) {}  // NOLINT
  Value(std::string s) : v_(std::move(s)) {}                           // NOLINT
  Value(std::string_view s) : v_(std::string(s)) {}                    // NOLINT
  Value(const char* s) : v_(std::string(s)) {}                         // NOLINT
  template <class T>
  Value(const std::optional<T>& o) {  // NOLINT: absent is null
    if (o) *this = Value(*o);
  }

  static Value array();
  static Value array(std::initializer_list<Value> items);
  static Value array(Array items);
  static Value object();
  static Value object(std::initializer_list<Member> members);
  static Value object(Object members);

  Kind kind() const;
  bool is_null() const { return v_.index() == kNull; }
  bool is_bool() const { return v_.index() == kBool; }
  bool is_number() const { return is_integer() || is_float(); }
  bool is_integer() const { return v_.index() == kU64 || v_.index() == kI64; }
  bool is_float() const { return v_.index() == kF64; }
  bool is_f32() const { return is_float() && f32_; }
  bool is_string() const { return v_.index() == kString; }
  bool is_array() const { return v_.index() == kArray; }
  bool is_object() const { return v_.index() == kObject; }

  std::optional<bool> as_bool() const;
  // An integer that fits; a float gives nothing (as_f64 takes any number).
  std::optional<std::uint64_t> as_u64() const;
  std::optional<std::int64_t> as_i64() const;
  std::optional<double> as_f64() const;
  const std::string* as_string() const;
  const Array* as_array() const;
  Array* as_array();
  const Object* as_object() const;
  Object* as_object();

  // The LAST member with this key (as a general JSON value sees a repeated key); nullptr when
  // absent or when this is not an object.
  const Value* find(std::string_view key) const;
  // Reading shortcuts: a missing member or element, or the wrong kind of value, reads as null.
  const Value& operator[](std::string_view key) const;
  const Value& operator[](std::size_t index) const;
  // Elements of an array, members of an object (repeats counted), 0 for anything else.
  std::size_t size() const;

  // Building. push_back needs an array; set needs an object and replaces the last member with
  // the key, or appends one.
  void push_back(Value item);
  void set(std::string key, Value value);

  // Same kind and same content; objects compare member by member in order. The 32-bit mark
  // of a float is a writing hint and takes no part.
  friend bool operator==(const Value& a, const Value& b);

 private:
  enum : std::size_t { kNull, kBool, kU64, kI64, kF64, kString, kArray, kObject };
  // kI64 holds negative numbers only.
  std::variant<std::monostate, bool, std::uint64_t, std::int64_t, double, std::string, Array,
               Object>
      v_;
  bool f32_ = false;
};

struct Member {
  std::string key;
  Value value;
  friend bool operator==(const Member&, const Member&) = default;
};

// Strict reading of one JSON text (RFC 8259): valid UTF-8 only, no byte-order mark, nothing
// but white space after the value, no raw control characters in strings, at most 127 nested
// arrays and objects. Integers that fit 64 bits keep an integer kind; "-0" and larger integers
// are floats.
Result<Value> parse(std::string_view text);

// ---- Writers -------------------------------------------------------------------------------
// Strings escape only '"', '\' and controls below U+0020 (\b \f \n \r \t, else \u00xx);
// "/", U+007F and non-ASCII are written raw. Floats use format_f64/format_f32 (32-bit when the
// value carries the mark); NaN and infinities are written null.

// Compact, members in stored order.
std::string write_compact(const Value& v);
// Compact with object keys sorted by bytes at every depth (objects that are plain values).
std::string write_sorted(const Value& v);
// Two-blank indentation, "key": value, LF line ends, no final LF; empty containers "{}", "[]".
std::string write_pretty(const Value& v);
// Compact and safe inside a page script: U+2028 and U+2029 are escaped as well.
std::string write_script_literal(const Value& v);

// Shortest digits that read back to the same value at the type's width; whole numbers end
// ".0"; exponent form ("1e16", "1.5e-7") from 1e16 (1e13 for 32 bits) up and below 1e-5
// (1e-6 for 32 bits); "-0.0" for negative zero; "null" for NaN and infinities.
std::string format_f64(double d);
std::string format_f32(float f);

// How a value is named in a reader message: null, boolean `true`, integer `5`,
// floating point `1.5`, string "abc", sequence, map.
std::string describe(const Value& v);

// ---- Records ---------------------------------------------------------------------------------
// A record type is described once, in its own Record<T>:
//
//   template <> struct vx::json::Record<HotkeyBinding> {
//     static constexpr const char* name = "HotkeyBinding";
//     static constexpr auto fields = std::make_tuple(
//         field("key", &HotkeyBinding::key), field("modifiers", &HotkeyBinding::modifiers));
//   };
//
// Reading accepts an object (members in any order, unknown keys skipped whatever their value,
// first absent field reported in field order) or an array of the field values in field order.
// A std::optional field may be absent or null. Writing gives an object in field order.
template <class T>
struct Record {};

template <class S, class M>
struct Field {
  using member_type = M;
  const char* name;
  M S::*member;
  bool defaulted;  // absent (or cut off the end of the array form) reads as M{}
};

template <class S, class M>
constexpr Field<S, M> field(const char* name, M S::*member) {
  return {name, member, false};
}
template <class S, class M>
constexpr Field<S, M> field_or_default(const char* name, M S::*member) {
  return {name, member, true};
}

// What a reader does with a known key given twice in one object.
enum class Keys {
  unique,     // "duplicate field `x`": text read straight into a record (files, service replies)
  last_wins,  // the last one counts: values that passed through a general JSON value (commands)
};

// Reading and writing of one C++ type. Provided for std::string, bool, the integer types,
// double, float, std::vector, std::optional, Value and every type with a Record.
template <class T>
struct Codec;

namespace detail {

std::string invalid_type(const Value& found, std::string_view expected);
std::string invalid_value(const Value& found, std::string_view expected);
std::string invalid_length(std::size_t length, std::string_view expected);
std::string missing_field(std::string_view name);
std::string duplicate_field(std::string_view name);
std::string invalid_args(std::string_view key, std::string_view command, std::string_view reason);

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};
template <class T>
inline constexpr bool is_optional_v = is_optional<T>::value;

template <class I>
constexpr const char* integer_name() {
  constexpr bool s = std::is_signed_v<I>;
  switch (sizeof(I)) {
    case 1:
      return s ? "i8" : "u8";
    case 2:
      return s ? "i16" : "u16";
    case 4:
      return s ? "i32" : "u32";
    default:
      return s ? "i64" : "u64";
  }
}

template <class T>
concept record_type = requires {
  Record<T>::name;
  Record<T>::fields;
};

}  // namespace detail

template <>
struct Codec<std::string> {
  static Status read(const Value& v, std::string& out, Keys) {
    const std::string* s = v.as_string();
    if (!s) return Err{detail::invalid_type(v, "a string")};
    out = *s;
    return {};
  }
  static Value write(const std::string& s) { return Value(s); }
};

template <>
struct Codec<bool> {
  static Status read(const Value& v, bool& out, Keys) {
    const std::optional<bool> b = v.as_bool();
    if (!b) return Err{detail::invalid_type(v, "a boolean")};
    out = *b;
    return {};
  }
  static Value write(bool b) { return Value(b); }
};

template <detail::plain_integer I>
struct Codec<I> {
  static Status read(const Value& v, I& out, Keys) {
    constexpr const char* name = detail::integer_name<I>();
    if (!v.is_integer()) return Err{detail::invalid_type(v, name)};
    if (const auto u = v.as_u64()) {
      if (*u > static_cast<std::uint64_t>(std::numeric_limits<I>::max())) {
        return Err{detail::invalid_value(v, name)};
      }
      out = static_cast<I>(*u);
      return {};
    }
    const std::int64_t i = *v.as_i64();  // an integer that is not u64 is negative
    if constexpr (std::is_unsigned_v<I>) {
      return Err{detail::invalid_value(v, name)};
    } else {
      if (i < static_cast<std::int64_t>(std::numeric_limits<I>::min())) {
        return Err{detail::invalid_value(v, name)};
      }
      out = static_cast<I>(i);
      return {};
    }
  }
  static Value write(I i) { return Value(i); }
};

template <>
struct Codec<double> {
  // Integers are taken too.
  static Status read(const Value& v, double& out, Keys) {
    const std::optional<double> d = v.as_f64();
    if (!d) return Err{detail::invalid_type(v, "f64")};
    out = *d;
    return {};
  }
  static Value write(double d) { return Value(d); }
};

template <>
struct Codec<float> {
  static Status read(const Value& v, float& out, Keys) {
    // Narrowed once, from what the text held: an integer is not widened to double first.
    if (const auto u = v.as_u64()) {
      out = static_cast<float>(*u);
    } else if (const auto i = v.as_i64()) {
      out = static_cast<float>(*i);
    } else if (v.is_float()) {
      out = static_cast<float>(*v.as_f64());
    } else {
      return Err{detail::invalid_type(v, "f32")};
    }
    return {};
  }
  static Value write(float f) { return Value(f); }
};

template <>
struct Codec<Value> {
  static Status read(const Value& v, Value& out, Keys) {
    out = v;
    return {};
  }
  static Value write(const Value& v) { return v; }
};

template <class T>
struct Codec<std::vector<T>> {
  static Status read(const Value& v, std::vector<T>& out, Keys keys) {
    const Array* items = v.as_array();
    if (!items) return Err{detail::invalid_type(v, "a sequence")};
    out.clear();
    out.reserve(items->size());
    for (const Value& item : *items) {
      T element{};
      if (Status s = Codec<T>::read(item, element, keys); !s) return s;
      out.push_back(std::move(element));
    }
    return {};
  }
  static Value write(const std::vector<T>& items) {
    Array out;
    out.reserve(items.size());
    for (const auto& item : items) out.push_back(Codec<T>::write(item));
    return Value::array(std::move(out));
  }
};

template <class T>
struct Codec<std::optional<T>> {
  static Status read(const Value& v, std::optional<T>& out, Keys keys) {
    if (v.is_null()) {
      out.reset();
      return {};
    }
    T inner{};
    if (Status s = Codec<T>::read(v, inner, keys); !s) return s;
    out = std::move(inner);
    return {};
  }
  static Value write(const std::optional<T>& o) { return o ? Codec<T>::write(*o) : Value(); }
};

template <detail::record_type T>
struct Codec<T> {
 private:
  using Fields = std::remove_cvref_t<decltype(Record<T>::fields)>;
  static constexpr std::size_t kCount = std::tuple_size_v<Fields>;
  static constexpr std::array<std::string_view, kCount> kNames =
      std::apply([](const auto&... f) { return std::array<std::string_view, kCount>{f.name...}; },
                 Record<T>::fields);

  template <std::size_t I>
  using member_t = typename std::tuple_element_t<I, Fields>::member_type;

  static std::string struct_name() { return "struct " + std::string(Record<T>::name); }

  // The field's value when it is not given at all.
  template <std::size_t I>
  static Status read_absent(T& out) {
    const auto& f = std::get<I>(Record<T>::fields);
    if (f.defaulted || detail::is_optional_v<member_t<I>>) {
      out.*f.member = member_t<I>{};
      return {};
    }
    return Err{detail::missing_field(kNames[I])};
  }

  template <std::size_t I>
  static Status read_field(const Value& v, T& out, Keys keys) {
    return Codec<member_t<I>>::read(v, out.*std::get<I>(Record<T>::fields).member, keys);
  }

  // Calls fn(std::integral_constant<std::size_t, I>{}) for the fields in order until one fails.
  template <class Fn, std::size_t... I>
  static Status each_field(Fn&& fn, std::index_sequence<I...>) {
    Status s;
    static_cast<void>(((s = fn(std::integral_constant<std::size_t, I>{})) && ...));
    return s;
  }
  template <class Fn>
  static Status each_field(Fn&& fn) {
    return each_field(std::forward<Fn>(fn), std::make_index_sequence<kCount>{});
  }

  static Status read_field_at(std::size_t index, const Value& v, T& out, Keys keys) {
    return each_field([&](auto i) -> Status {
      return i == index ? read_field<decltype(i)::value>(v, out, keys) : Status{};
    });
  }

  static Status read_object(const Object& members, T& out, Keys keys) {
    std::array<bool, kCount> seen{};
    for (const Member& m : members) {
      std::size_t i = 0;
      while (i < kCount && kNames[i] != m.key) ++i;
      if (i == kCount) continue;  // unknown key: skipped whatever its value
      if (seen[i]) {
        if (keys == Keys::last_wins) continue;
        return Err{detail::duplicate_field(kNames[i])};
      }
      seen[i] = true;
      const Value* value = &m.value;
      if (keys == Keys::last_wins) {
        for (auto it = members.rbegin(); it != members.rend(); ++it) {
          if (it->key == m.key) {
            value = &it->value;
            break;
          }
        }
      }
      if (Status s = read_field_at(i, *value, out, keys); !s) return s;
    }
    return each_field([&](auto i) -> Status {
      return seen[i] ? Status{} : read_absent<decltype(i)::value>(out);
    });
  }

  // Positional form: a defaulted field may be cut off the end; any other missing element
  // reports the field's position.
  static Status read_array(const Array& items, T& out, Keys keys) {
    Status s = each_field([&](auto i) -> Status {
      constexpr std::size_t I = decltype(i)::value;
      return I < items.size() ? read_field<I>(items[I], out, keys) : read_positional_absent<I>(out);
    });
    if (!s) return s;
    if (items.size() > kCount) {
      return Err{detail::invalid_length(items.size(), "fewer elements in array")};
    }
    return {};
  }

  template <std::size_t I>
  static Status read_positional_absent(T& out) {
    const auto& f = std::get<I>(Record<T>::fields);
    if (f.defaulted) {
      out.*f.member = member_t<I>{};
      return {};
    }
    return Err{detail::invalid_length(I, struct_name() + " with " + std::to_string(kCount) +
                                             (kCount == 1 ? " element" : " elements"))};
  }

 public:
  static Status read(const Value& v, T& out, Keys keys) {
    if (const Object* members = v.as_object()) return read_object(*members, out, keys);
    if (const Array* items = v.as_array()) return read_array(*items, out, keys);
    return Err{detail::invalid_type(v, struct_name())};
  }

  static Value write(const T& in) {
    Object members;
    members.reserve(kCount);
    std::apply(
        [&](const auto&... f) {
          (members.push_back(Member{
               f.name,
               Codec<typename std::remove_cvref_t<decltype(f)>::member_type>::write(in.*f.member)}),
           ...);
        },
        Record<T>::fields);
    return Value::object(std::move(members));
  }
};

// Reads a value as T; the error is the reader's message ("missing field `user_id`").
template <class T>
Result<T> read(const Value& v, Keys keys = Keys::unique) {
  T out{};
  if (Status s = Codec<T>::read(v, out, keys); !s) return Err{s.take_error()};
  return out;
}

// Reads a value that came through a general JSON value, such as a single command argument:
// the same messages, and a repeated key counts once, with its last value.
template <class T>
Result<T> read_as(const Value& v) {
  return read<T>(v, Keys::last_wins);
}

// Parses a whole text and reads it as T (a file, a service reply, a log line).
template <class T>
Result<T> read_text(std::string_view text) {
  Result<Value> parsed = parse(text);
  if (!parsed) return Err{parsed.take_error()};
  return read<T>(*parsed, Keys::unique);
}

// A command's argument `key` from its argument object, with the command bridge's texts:
// "invalid args `{key}` for command `{command}`: {reason}", the reason being
// "command {command} missing required key {key}" when the key is absent, else the reader's
// message. A std::optional argument may be absent or null.
template <class T>
Result<T> arg(const Value& args, std::string_view key, std::string_view command) {
  const Value* v = args.find(key);
  if (!v) {
    if constexpr (detail::is_optional_v<T>) {
      return T{};
    } else {
      return Err{detail::invalid_args(
          key, command,
          "command " + std::string(command) + " missing required key " + std::string(key))};
    }
  }
  T out{};
  if (Status s = Codec<T>::read(*v, out, Keys::last_wins); !s) {
    return Err{detail::invalid_args(key, command, s.error())};
  }
  return out;
}

// A C++ value as JSON: records become objects in field order, float fields carry the
// 32-bit mark, absent optionals become null.
template <class T>
Value to_value(const T& v) {
  return Codec<T>::write(v);
}

}  // namespace vx::json
