#include "support/json.hpp"

#include <algorithm>
#include <cassert>
#include <charconv>
#include <cmath>
#include <nlohmann/json.hpp>

namespace vx::json {

// ---- Value -------------------------------------------------------------------------------

Value Value::array() { return array(Array{}); }
Value Value::array(std::initializer_list<Value> items) { return array(Array(items)); }
Value Value::array(Array items) {
  Value v;
  v.v_ = std::move(items);
  return v;
}
Value Value::object() { return object(Object{}); }
Value Value::object(std::initializer_list<Member> members) { return object(Object(members)); }
Value Value::object(Object members) {
  Value v;
  v.v_ = std::move(members);
  return v;
}

Value::Kind Value::kind() const {
  switch (v_.index()) {
    case kNull:
      return Kind::null;
    case kBool:
      return Kind::boolean;
    case kU64:
    case kI64:
    case kF64:
      return Kind::number;
    case kString:
      return Kind::string;
    case kArray:
      return Kind::array;
    default:
      return Kind::object;
  }
}

std::optional<bool> Value::as_bool() const {
  if (const bool* b = std::get_if<bool>(&v_)) return *b;
  return std::nullopt;
}

std::optional<std::uint64_t> Value::as_u64() const {
  if (const auto* u = std::get_if<std::uint64_t>(&v_)) return *u;
  return std::nullopt;
}

std::optional<std::int64_t> Value::as_i64() const {
  if (const auto* i = std::get_if<std::int64_t>(&v_)) return *i;
  if (const auto* u = std::get_if<std::uint64_t>(&v_)) {
    if (*u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return static_cast<std::int64_t>(*u);
    }
  }
  return std::nullopt;
}

std::optional<double> Value::as_f64() const {
  if (const auto* d = std::get_if<double>(&v_)) return *d;
  if (const auto* u = std::get_if<std::uint64_t>(&v_)) return static_cast<double>(*u);
  if (const auto* i = std::get_if<std::int64_t>(&v_)) return static_cast<double>(*i);
  return std::nullopt;
}

const std::string* Value::as_string() const { return std::get_if<std::string>(&v_); }
const Array* Value::as_array() const { return std::get_if<Array>(&v_); }
Array* Value::as_array() { return std::get_if<Array>(&v_); }
const Object* Value::as_object() const { return std::get_if<Object>(&v_); }
Object* Value::as_object() { return std::get_if<Object>(&v_); }

const Value* Value::find(std::string_view key) const {
  const Object* members = as_object();
  if (!members) return nullptr;
  for (auto it = members->rbegin(); it != members->rend(); ++it) {
    if (it->key == key) return &it->value;
  }
  return nullptr;
}

namespace {
const Value kNullValue;
}

const Value& Value::operator[](std::string_view key) const {
  const Value* v = find(key);
  return v ? *v : kNullValue;
}

const Value& Value::operator[](std::size_t index) const {
  const Array* items = as_array();
  return items && index < items->size() ? (*items)[index] : kNullValue;
}

std::size_t Value::size() const {
  if (const Array* items = as_array()) return items->size();
  if (const Object* members = as_object()) return members->size();
  return 0;
}

void Value::push_back(Value item) {
  Array* items = as_array();
  assert(items);
  items->push_back(std::move(item));
}

void Value::set(std::string key, Value value) {
  Object* members = as_object();
  assert(members);
  for (auto it = members->rbegin(); it != members->rend(); ++it) {
    if (it->key == key) {
      it->value = std::move(value);
      return;
    }
  }
  members->push_back(Member{std::move(key), std::move(value)});
}

bool operator==(const Value& a, const Value& b) { return a.v_ == b.v_; }

// ---- Parser --------------------------------------------------------------------------------

namespace {

using nlohmann::json;

// Builds a Value from nlohmann's SAX events, keeping repeated keys and the number kinds.
class Builder {
 public:
  bool null() { return add(Value()); }
  bool boolean(bool b) { return add(Value(b)); }
  // Only "-"-prefixed integers arrive here, so 0 means "-0", which is a float.
  bool number_integer(json::number_integer_t i) { return add(i == 0 ? Value(-0.0) : Value(i)); }
  bool number_unsigned(json::number_unsigned_t u) { return add(Value(u)); }
  bool number_float(json::number_float_t d, const json::string_t&) { return add(Value(d)); }
  bool string(json::string_t& s) { return add(Value(std::move(s))); }
  bool binary(json::binary_t&) { return false; }  // the JSON lexer never produces one
  bool start_object(std::size_t) { return open(Value::object()); }
  bool key(json::string_t& k) {
    stack_.back().key = std::move(k);
    return true;
  }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(Value::array()); }
  bool end_array() { return close(); }
  bool parse_error(std::size_t, const std::string&, const json::exception& e) {
    // Keep nlohmann's reason and position but not its "last read" echo of the input, which may
    // be a secret from a token file.
    std::string_view what = e.what();
    if (const auto end = what.find("] ");
        what.starts_with("[json.exception.") && end != std::string_view::npos) {
      what.remove_prefix(end + 2);
    }
    if (const auto echo = what.find("; last read: '"); echo != std::string_view::npos) {
      what = what.substr(0, echo);
    }
    error_ = std::string(what);
    if (complete_) {
      // nlohmann words text after the value as a bad token; say what it is.
      if (const auto reason = error_.find(": "); reason != std::string::npos) {
        error_.resize(reason + 2);
        error_ += "trailing characters after the value";
      }
    }
    return false;
  }

  Value take_root() { return std::move(root_); }
  std::string take_error() { return std::move(error_); }

 private:
  // Deep nesting would only exhaust the stack of the recursive readers and writers.
  static constexpr std::size_t kMaxDepth = 127;

  struct Frame {
    Value container;
    std::string key;
  };

  bool open(Value container) {
    if (stack_.size() >= kMaxDepth) {
      error_ = "recursion limit exceeded";
      return false;
    }
    stack_.push_back(Frame{std::move(container), {}});
    return true;
  }

  bool close() {
    Value done = std::move(stack_.back().container);
    stack_.pop_back();
    return add(std::move(done));
  }

  bool add(Value v) {
    if (stack_.empty()) {
      root_ = std::move(v);
      complete_ = true;
      return true;
    }
    Frame& top = stack_.back();
    if (Array* items = top.container.as_array()) {
      items->push_back(std::move(v));
    } else {
      top.container.as_object()->push_back(Member{std::move(top.key), std::move(v)});
    }
    return true;
  }

  std::vector<Frame> stack_;
  Value root_;
  bool complete_ = false;
  std::string error_;
};

}  // namespace

Result<Value> parse(std::string_view text) {
  // nlohmann would skip a byte-order mark silently.
  if (text.starts_with("\xEF\xBB\xBF")) return Err{std::string("byte-order mark before the value")};
  // nlohmann takes a NUL byte for the end of the input; it is never valid JSON.
  if (const auto nul = text.find('\0'); nul != std::string_view::npos) {
    return Err{"NUL byte at offset " + std::to_string(nul)};
  }
  Builder builder;
  if (!json::sax_parse(text.begin(), text.end(), &builder, json::input_format_t::json,
                       /*strict=*/true, /*ignore_comments=*/false)) {
    return Err{builder.take_error()};
  }
  return builder.take_root();
}

// ---- Floats --------------------------------------------------------------------------------

namespace {

// `longest` is the largest decimal exponent written without an exponent, `shortest` how many
// zeros may follow "0." before the exponent form takes over.
template <class F>
std::string format_float(F value, int longest, int shortest) {
  if (!std::isfinite(value)) return "null";
  std::string out;
  if (std::signbit(value)) {
    out += '-';
    value = -value;
  }
  // Shortest round-trip digits at the type's own width, as d.ddde±xx.
  char buf[64];
  const auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  const std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  const std::size_t e = sci.find('e');
  std::string digits(1, sci[0]);
  if (e > 1) digits.append(sci.substr(2, e - 2));
  std::string_view exp_text = sci.substr(e + 1);
  if (exp_text.front() == '+') exp_text.remove_prefix(1);
  int exp = 0;
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exp);

  const int n = static_cast<int>(digits.size());
  const int p = exp + 1;  // the value is 0.d1...dn * 10^p
  if (n <= p && p <= longest) {
    out += digits;
    out.append(static_cast<std::size_t>(p - n), '0');
    out += ".0";
  } else if (0 < p && p < n) {
    out.append(digits, 0, static_cast<std::size_t>(p));
    out += '.';
    out.append(digits, static_cast<std::size_t>(p));
  } else if (-shortest < p && p <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-p), '0');
    out += digits;
  } else {
    out += digits[0];
    if (n > 1) {
      out += '.';
      out.append(digits, 1);
    }
    out += 'e';
    out += std::to_string(p - 1);
  }
  return out;
}

}  // namespace

std::string format_f64(double d) { return format_float(d, 16, 5); }
std::string format_f32(float f) { return format_float(f, 13, 6); }

// ---- Writers -------------------------------------------------------------------------------

namespace {

struct WriteStyle {
  bool sorted = false;
  bool pretty = false;
  bool script = false;
};

void write_string(std::string& out, std::string_view s, bool script) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    switch (c) {
      case '"':
        out += "\\\"";
        continue;
      case '\\':
        out += "\\\\";
        continue;
      case '\b':
        out += "\\b";
        continue;
      case '\f':
        out += "\\f";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\t':
        out += "\\t";
        continue;
      default:
        break;
    }
    if (c < 0x20) {
      out += "\\u00";
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    } else if (script && c == 0xE2 && i + 2 < s.size() && s[i + 1] == '\x80' &&
               (s[i + 2] == '\xA8' || s[i + 2] == '\xA9')) {
      // Line and paragraph separators end a line inside older script parsers.
      out += s[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out += static_cast<char>(c);
    }
  }
  out += '"';
}

void newline(std::string& out, int depth) {
  out += '\n';
  out.append(static_cast<std::size_t>(depth) * 2, ' ');
}

void write_value(std::string& out, const Value& v, const WriteStyle& style, int depth) {
  switch (v.kind()) {
    case Value::Kind::null:
      out += "null";
      return;
    case Value::Kind::boolean:
      out += *v.as_bool() ? "true" : "false";
      return;
    case Value::Kind::number:
      if (v.is_float()) {
        const double d = *v.as_f64();
        out += v.is_f32() ? format_f32(static_cast<float>(d)) : format_f64(d);
      } else if (const auto u = v.as_u64()) {
        out += std::to_string(*u);
      } else {
        out += std::to_string(*v.as_i64());
      }
      return;
    case Value::Kind::string:
      write_string(out, *v.as_string(), style.script);
      return;
    case Value::Kind::array: {
      const Array& items = *v.as_array();
      out += '[';
      for (std::size_t i = 0; i < items.size(); ++i) {
        if (i > 0) out += ',';
        if (style.pretty) newline(out, depth + 1);
        write_value(out, items[i], style, depth + 1);
      }
      if (style.pretty && !items.empty()) newline(out, depth);
      out += ']';
      return;
    }
    case Value::Kind::object: {
      std::vector<const Member*> members;
      for (const Member& m : *v.as_object()) members.push_back(&m);
      if (style.sorted) {
        std::stable_sort(members.begin(), members.end(),
                         [](const Member* a, const Member* b) { return a->key < b->key; });
      }
      out += '{';
      for (std::size_t i = 0; i < members.size(); ++i) {
        if (i > 0) out += ',';
        if (style.pretty) newline(out, depth + 1);
        write_string(out, members[i]->key, style.script);
        out += style.pretty ? ": " : ":";
        write_value(out, members[i]->value, style, depth + 1);
      }
      if (style.pretty && !members.empty()) newline(out, depth);
      out += '}';
      return;
    }
  }
}

std::string write_with(const Value& v, WriteStyle style) {
  std::string out;
  write_value(out, v, style, 0);
  return out;
}

}  // namespace

std::string write_compact(const Value& v) { return write_with(v, {}); }
std::string write_sorted(const Value& v) { return write_with(v, {.sorted = true}); }
std::string write_pretty(const Value& v) { return write_with(v, {.pretty = true}); }
std::string write_script_literal(const Value& v) { return write_with(v, {.script = true}); }

// ---- Reader messages -----------------------------------------------------------------------

namespace {

// A string as a Rust debug string: quoted, with quotes, backslashes and unprintable
// characters escaped.
std::string debug_quoted(std::string_view s) {
  auto escape_code = [](std::string& out, unsigned code) {
    char buf[8];
    const auto res = std::to_chars(buf, buf + sizeof buf, code, 16);
    out += "\\u{";
    out.append(buf, res.ptr);
    out += '}';
  };
  std::string out = "\"";
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    switch (c) {
      case '"':
        out += "\\\"";
        continue;
      case '\\':
        out += "\\\\";
        continue;
      case '\0':
        out += "\\0";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\t':
        out += "\\t";
        continue;
      default:
        break;
    }
    if (c < 0x20 || c == 0x7F) {
      escape_code(out, c);
    } else if (c == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) >= 0x80 &&
               (static_cast<unsigned char>(s[i + 1]) <= 0x9F ||
                static_cast<unsigned char>(s[i + 1]) == 0xAD)) {
      escape_code(out, static_cast<unsigned char>(s[i + 1]));  // C1 controls, soft hyphen
      i += 1;
    } else if (c == 0xE2 && i + 2 < s.size() && s[i + 1] == '\x80' &&
               (s[i + 2] == '\xA8' || s[i + 2] == '\xA9')) {
      escape_code(out, s[i + 2] == '\xA8' ? 0x2028 : 0x2029);
      i += 2;
    } else {
      out += static_cast<char>(c);
    }
  }
  out += '"';
  return out;
}

}  // namespace

std::string describe(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::null:
      return "null";
    case Value::Kind::boolean:
      return *v.as_bool() ? "boolean `true`" : "boolean `false`";
    case Value::Kind::number: {
      if (v.is_float()) {
        const double d = *v.as_f64();
        std::string text = std::isnan(d)   ? "NaN"
                           : std::isinf(d) ? (d < 0 ? "-inf" : "inf")
                                           : format_f64(d);
        return "floating point `" + text + "`";
      }
      if (const auto u = v.as_u64()) return "integer `" + std::to_string(*u) + "`";
      return "integer `" + std::to_string(*v.as_i64()) + "`";
    }
    case Value::Kind::string:
      return "string " + debug_quoted(*v.as_string());
    case Value::Kind::array:
      return "sequence";
    case Value::Kind::object:
      return "map";
  }
  return {};
}

namespace detail {

std::string invalid_type(const Value& found, std::string_view expected) {
  return "invalid type: " + describe(found) + ", expected " + std::string(expected);
}

std::string invalid_value(const Value& found, std::string_view expected) {
  return "invalid value: " + describe(found) + ", expected " + std::string(expected);
}

std::string invalid_length(std::size_t length, std::string_view expected) {
  return "invalid length " + std::to_string(length) + ", expected " + std::string(expected);
}

std::string missing_field(std::string_view name) {
  return "missing field `" + std::string(name) + "`";
}

std::string duplicate_field(std::string_view name) {
  return "duplicate field `" + std::string(name) + "`";
}

std::string invalid_args(std::string_view key, std::string_view command, std::string_view reason) {
  return "invalid args `" + std::string(key) + "` for command `" + std::string(command) +
         "`: " + std::string(reason);
}

}  // namespace detail

}  // namespace vx::json
