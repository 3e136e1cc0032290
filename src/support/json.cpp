/*
 * Turns JSON text into Value trees and back, and words the messages that record readers report.
 * Parsing goes first through FastParser, a single recursive pass that either succeeds or gives up
 * without a reason; on giving up, the text is read again through nlohmann's SAX events, which
 * Builder assembles into the same kind of tree or turns into an error text. The four write
 * functions share one recursive writer and differ in the WriteStyle they hand it. Number text
 * comes from format_float for floats, in the writers as well as in describe, whose wording feeds
 * the type and value messages.
 */
#include "support/json.hpp"

#include <algorithm>
#include <cassert>
#include <charconv>
#include <cmath>
#include <nlohmann/json.hpp>

#include "support/unicode.hpp"

namespace vx::json {

using unicode::put_utf8;

// ---- Value -------------------------------------------------------------------------------

Value Value::array() { return array(Array{}); }
// An initializer_list gives const access to its elements, so they are copied here; the overload
// taking an Array moves instead.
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

// Maps the variant index to the public kind. The three number alternatives fold into one, so code
// that must tell 1 from 1.0 has to ask is_integer or is_float as well.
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

// A signed alternative is not tried, because it holds negative numbers, which have no unsigned
// form.
std::optional<std::uint64_t> Value::as_u64() const {
  if (const auto* u = std::get_if<std::uint64_t>(&v_)) return *u;
  return std::nullopt;
}

std::optional<std::int64_t> Value::as_i64() const {
  if (const auto* i = std::get_if<std::int64_t>(&v_)) return *i;
  if (const auto* u = std::get_if<std::uint64_t>(&v_)) {
    // Non-negative integers are stored unsigned, so this is how 5 reads as signed.
    // 9223372036854775807 still fits; one more gives nothing rather than wrapping to a negative.
    if (*u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return static_cast<std::int64_t>(*u);
    }
  }
  return std::nullopt;
}

std::optional<double> Value::as_f64() const {
  if (const auto* d = std::get_if<double>(&v_)) return *d;
  // Integers beyond 2^53 may be rounded here, since a double has 53 bits of precision:
  // 9007199254740993 becomes 9007199254740992.
  if (const auto* u = std::get_if<std::uint64_t>(&v_)) return static_cast<double>(*u);
  if (const auto* i = std::get_if<std::int64_t>(&v_)) return static_cast<double>(*i);
  return std::nullopt;
}

const std::string* Value::as_string() const { return std::get_if<std::string>(&v_); }
const Array* Value::as_array() const { return std::get_if<Array>(&v_); }
Array* Value::as_array() { return std::get_if<Array>(&v_); }
const Object* Value::as_object() const { return std::get_if<Object>(&v_); }
Object* Value::as_object() { return std::get_if<Object>(&v_); }

// Searches from the back so that a repeated key answers with its last member. The search is
// linear, and the pointer is good only until the object is changed or destroyed.
const Value* Value::find(std::string_view key) const {
  const Object* members = as_object();
  if (!members) return nullptr;
  for (auto it = members->rbegin(); it != members->rend(); ++it) {
    if (it->key == key) return &it->value;
  }
  return nullptr;
}

namespace {
// Shared target for failed lookups: operator[] returns a reference, so it needs a null that
// outlives the call.
const Value kNullValue;
}

// Since a miss yields a null Value and not an error, lookups can be chained: v["a"]["b"] is null
// when "a" is absent or is not an object. Use find to tell an absent member from one that is null.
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

// The caller must hold an array; the assert checks that in debug builds only. Appending may
// reallocate, which invalidates references to elements obtained earlier.
void Value::push_back(Value item) {
  Array* items = as_array();
  assert(items);
  items->push_back(std::move(item));
}

// A replaced member keeps its position in the order, and earlier members with the same key stay as
// they are. Searching from the back picks the same member that find returns, so a find after set
// sees the new value.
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

// The variant compares the alternative first, so integer 1 and float 1.0 differ. Doubles follow
// the usual rules: NaN is unequal to itself, and -0.0 equals 0.0.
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
  // The unsigned kind is passed on as it is; an integer too large for 64 bits arrives through
  // number_float instead.
  bool number_unsigned(json::number_unsigned_t u) { return add(Value(u)); }
  bool number_float(json::number_float_t d, const json::string_t&) { return add(Value(d)); }
  bool string(json::string_t& s) { return add(Value(std::move(s))); }
  bool binary(json::binary_t&) { return false; }  // the JSON lexer never produces one
  bool start_object(std::size_t) { return open(Value::object()); }
  // The key waits in the object's own frame until its value is complete. A nested container gets a
  // frame of its own above, so the outer key survives while the inner one is filled.
  bool key(json::string_t& k) {
    stack_.back().key = std::move(k);
    return true;
  }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(Value::array()); }
  bool end_array() { return close(); }
  // Called by nlohmann when the text is malformed. Returning false ends the parse, and the text
  // left in error_ is what parse hands to its caller.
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
    // The view points into the exception's own text, which may not outlive this call, so the
    // trimmed part is copied.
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

  // Moves the tree out, so call it once, and only after sax_parse has returned true.
  Value take_root() { return std::move(root_); }
  std::string take_error() { return std::move(error_); }

 private:
  // Deep nesting would only exhaust the stack of the recursive readers and writers.
  static constexpr std::size_t kMaxDepth = 127;

  // One container still being filled. The key belongs to the member whose value is read next and
  // stays unused for arrays.
  struct Frame {
    Value container;
    std::string key;
  };

  bool open(Value container) {
    // The size is the number of containers already open, so 127 nested ones pass and opening the
    // 128th fails. Returning false stops sax_parse without a parse_error call, hence the text is
    // set here.
    if (stack_.size() >= kMaxDepth) {
      error_ = "recursion limit exceeded";
      return false;
    }
    stack_.push_back(Frame{std::move(container), {}});
    return true;
  }

  // The finished container must be popped before add runs, because add attaches to whatever is on
  // top: with the frame still there it would be added to itself instead of to its parent.
  bool close() {
    Value done = std::move(stack_.back().container);
    stack_.pop_back();
    return add(std::move(done));
  }

  // Every value ends up here, scalars at once and containers when they close. With no container
  // open, the value is the root.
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
      // Appends without looking for an equal key, which keeps repeated members for the record
      // readers to judge. The frames are arrays or objects only, so the pointer is not null here.
      top.container.as_object()->push_back(Member{std::move(top.key), std::move(v)});
    }
    return true;
  }

  // Open containers, outermost first; empty before the root value starts and after it ends.
  std::vector<Frame> stack_;
  Value root_;
  bool complete_ = false;
  std::string error_;
};

}  // namespace

namespace {

// The common case at memory speed: one pass, each string allocated once at its size (nlohmann's
// lexer grows a buffer byte by byte, some 40 MB/s). It accepts exactly what the Builder does and
// gives up on anything it is unsure of (malformed text, numbers out of range), which the full
// parser then reads again, so that the failure texts are nlohmann's.
class FastParser {
 public:
  // Keeps pointers into the text, which must outlive the parser. A failed run leaves the cursor
  // wherever it stopped, so an instance serves for one attempt.
  explicit FastParser(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {}

  std::optional<Value> run() {
    skip_ws();
    std::optional<Value> v = value(0);
    if (!v) return std::nullopt;
    skip_ws();
    // Leftover text is a failure. This also catches what the value readers stop short of: in "01"
    // the number ends after the 0, and in "truex" the literal ends before the x.
    if (p_ != end_) return std::nullopt;
    return v;
  }

 private:
  static constexpr std::size_t kMaxDepth = 127;  // as the Builder

  void skip_ws() {
    while (p_ != end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }

  bool literal(std::string_view word) {
    if (static_cast<std::size_t>(end_ - p_) < word.size() || std::string_view(p_, word.size()) != word) return false;
    p_ += word.size();
    return true;
  }

  // Expects white space to be skipped already and leaves the cursor just past the value. The depth
  // counts the containers around it, 0 for the root.
  std::optional<Value> value(std::size_t depth) {
    if (p_ == end_) return std::nullopt;
    switch (*p_) {
      case '{':
        return object(depth);
      case '[':
        return array(depth);
      case '"': {
        std::optional<std::string> s = string();
        if (!s) return std::nullopt;
        return Value(std::move(*s));
      }
      case 't':
        if (literal("true")) return Value(true);
        return std::nullopt;
      case 'f':
        if (literal("false")) return Value(false);
        return std::nullopt;
      case 'n':
        if (literal("null")) return Value();
        return std::nullopt;
      default:
        // Any other character goes to number, which refuses what does not begin with a digit or a
        // minus sign followed by one.
        return number();
    }
  }

  std::optional<Value> array(std::size_t depth) {
    // The outermost container has depth 0, so depths 0 to 126 are accepted: 127 levels, the same
    // limit Builder applies to its stack.
    if (depth >= kMaxDepth) return std::nullopt;
    ++p_;
    Array items;
    skip_ws();
    if (p_ != end_ && *p_ == ']') {
      ++p_;
      return Value::array(std::move(items));
    }
    for (;;) {
      skip_ws();
      // After a comma a value is required. In "[1,]" the closing bracket reaches number, which
      // fails, so a trailing comma is refused.
      std::optional<Value> item = value(depth + 1);
      if (!item) return std::nullopt;
      items.push_back(std::move(*item));
      skip_ws();
      if (p_ == end_) return std::nullopt;
      if (*p_ == ',') {
        ++p_;
        continue;
      }
      if (*p_ != ']') return std::nullopt;
      ++p_;
      return Value::array(std::move(items));
    }
  }

  std::optional<Value> object(std::size_t depth) {
    if (depth >= kMaxDepth) return std::nullopt;
    ++p_;
    Object members;
    skip_ws();
    if (p_ != end_ && *p_ == '}') {
      ++p_;
      return Value::object(std::move(members));
    }
    for (;;) {
      skip_ws();
      // Checked on each round, so a comma before the closing brace is refused here, as is an
      // unquoted key.
      if (p_ == end_ || *p_ != '"') return std::nullopt;
      std::optional<std::string> key = string();
      if (!key) return std::nullopt;
      skip_ws();
      if (p_ == end_ || *p_ != ':') return std::nullopt;
      ++p_;
      skip_ws();
      std::optional<Value> v = value(depth + 1);
      if (!v) return std::nullopt;
      members.push_back(Member{std::move(*key), std::move(*v)});
      skip_ws();
      if (p_ == end_) return std::nullopt;
      if (*p_ == ',') {
        ++p_;
        continue;
      }
      if (*p_ != '}') return std::nullopt;
      ++p_;
      return Value::object(std::move(members));
    }
  }

  static int hex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  // Reads exactly four hex digits and moves the cursor only when all are valid: "00e9" gives 0xE9.
  std::optional<char32_t> hex4() {
    if (end_ - p_ < 4) return std::nullopt;
    char32_t v = 0;
    for (int i = 0; i < 4; ++i) {
      const int d = hex(p_[i]);
      if (d < 0) return std::nullopt;
      v = v * 16 + static_cast<char32_t>(d);
    }
    p_ += 4;
    return v;
  }

  // Length of the well-formed UTF-8 sequence at `s` (lead byte 0x80 or above), 0 when it is not.
  static std::size_t utf8_length(const unsigned char* s, std::size_t avail) {
    const unsigned char b = s[0];
    std::size_t n;
    // Range allowed for the second byte. Narrowing it after E0 and F0 shuts out overlong forms,
    // after ED the surrogates U+D800 to U+DFFF, and after F4 anything above U+10FFFF. Lead bytes
    // C0 and C1 could only begin overlong forms and fall through to 0, as do stray continuation
    // bytes.
    unsigned char lo = 0x80, hi = 0xBF;
    if (b >= 0xC2 && b <= 0xDF) {
      n = 2;
    } else if (b >= 0xE0 && b <= 0xEF) {
      n = 3;
      if (b == 0xE0) lo = 0xA0;
      if (b == 0xED) hi = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      n = 4;
      if (b == 0xF0) lo = 0x90;
      if (b == 0xF4) hi = 0x8F;
    } else {
      return 0;
    }
    // The length test comes first, so a sequence cut off by the end of the text is never read past
    // it.
    if (avail < n || s[1] < lo || s[1] > hi) return 0;
    for (std::size_t i = 2; i < n; ++i) {
      if (s[i] < 0x80 || s[i] > 0xBF) return 0;
    }
    return n;
  }

  std::optional<std::string> string() {
    ++p_;  // the opening quote
    // A first pass finds the end, so the text is allocated once.
    const char* q = p_;
    while (q != end_ && *q != '"') {
      // Steps over the character after a backslash, so that an escaped quote is not taken for the
      // end of the string.
      if (*q == '\\') {
        if (++q == end_) return std::nullopt;
      }
      ++q;
    }
    if (q == end_) return std::nullopt;
    std::string out;
    out.reserve(static_cast<std::size_t>(q - p_));
    while (p_ != end_) {
      const char* run = p_;
      while (p_ != end_) {
        const auto c = static_cast<unsigned char>(*p_);
        if (c < 0x20 || c == '"' || c == '\\' || c >= 0x80) break;
        ++p_;
      }
      out.append(run, static_cast<std::size_t>(p_ - run));
      if (p_ == end_) return std::nullopt;
      const auto c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        ++p_;
        return out;
      }
      // A raw control character must be written as an escape in JSON, so a literal line feed
      // inside quotes ends the attempt.
      if (c < 0x20) return std::nullopt;
      if (c >= 0x80) {
        const std::size_t n = utf8_length(reinterpret_cast<const unsigned char*>(p_), static_cast<std::size_t>(end_ - p_));
        if (n == 0) return std::nullopt;
        out.append(p_, n);
        p_ += n;
        continue;
      }
      // An escape.
      if (++p_ == end_) return std::nullopt;
      const char e = *p_++;
      switch (e) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          std::optional<char32_t> cp = hex4();
          if (!cp) return std::nullopt;
          // A low surrogate with no high one before it stands for no character.
          if (*cp >= 0xDC00 && *cp <= 0xDFFF) return std::nullopt;
          if (*cp >= 0xD800 && *cp <= 0xDBFF) {
            if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') return std::nullopt;
            p_ += 2;
            std::optional<char32_t> low = hex4();
            if (!low || *low < 0xDC00 || *low > 0xDFFF) return std::nullopt;
            *cp = 0x10000 + ((*cp - 0xD800) << 10) + (*low - 0xDC00);
          }
          put_utf8(out, *cp);
          break;
        }
        default:
          return std::nullopt;
      }
    }
    return std::nullopt;
  }

  static bool digit(char c) { return c >= '0' && c <= '9'; }

  // Walks the JSON grammar first and converts afterwards, because from_chars alone would accept
  // forms that JSON forbids, such as "1." or "01".
  std::optional<Value> number() {
    const char* start = p_;
    const bool negative = p_ != end_ && *p_ == '-';
    if (negative) ++p_;
    if (p_ == end_ || !digit(*p_)) return std::nullopt;
    // A leading zero stands alone; any digit after it is left for the caller, which refuses it.
    if (*p_ == '0') {
      ++p_;
    } else {
      while (p_ != end_ && digit(*p_)) ++p_;
    }
    bool integer = true;
    if (p_ != end_ && *p_ == '.') {
      integer = false;
      ++p_;
      if (p_ == end_ || !digit(*p_)) return std::nullopt;
      while (p_ != end_ && digit(*p_)) ++p_;
    }
    if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
      integer = false;
      ++p_;
      if (p_ != end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      if (p_ == end_ || !digit(*p_)) return std::nullopt;
      while (p_ != end_ && digit(*p_)) ++p_;
    }
    if (integer) {
      if (negative) {
        std::int64_t i = 0;
        const auto r = std::from_chars(start, p_, i);
        // An integer 0 cannot carry a sign, so "-0" becomes the float -0.0, as in Builder.
        if (r.ec == std::errc() && r.ptr == p_) return i == 0 ? Value(-0.0) : Value(i);
      } else {
        std::uint64_t u = 0;
        const auto r = std::from_chars(start, p_, u);
        if (r.ec == std::errc() && r.ptr == p_) return Value(u);
      }
      // Too large for 64 bits: a float, as below.
    }
    // Also reached by integers that overflowed above: 18446744073709551615 stays an integer, while
    // 18446744073709551616 becomes a float.
    double d = 0;
    const auto r = std::from_chars(start, p_, d);
    if (r.ec != std::errc() || r.ptr != p_ || !std::isfinite(d)) return std::nullopt;
    return Value(d);
  }

  const char* p_;
  const char* end_;
};

}  // namespace

Result<Value> parse(std::string_view text) {
  // nlohmann would skip a byte-order mark silently.
  if (text.starts_with("\xEF\xBB\xBF")) return Err{std::string("byte-order mark before the value")};
  // nlohmann takes a NUL byte for the end of the input; it is never valid JSON.
  if (const auto nul = text.find('\0'); nul != std::string_view::npos) {
    // Both early checks precede the two parsers, so the outcome does not depend on which of them
    // reads the text.
    return Err{"NUL byte at offset " + std::to_string(nul)};
  }
  // An empty result is not an error yet: the text is read again from the start, and the second
  // parser decides whether to accept it and what to report.
  if (std::optional<Value> fast = FastParser(text).run()) return std::move(*fast);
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
  // JSON has no notation for NaN or infinities. Returning here also keeps the digit handling below
  // from meeting text without an exponent.
  if (!std::isfinite(value)) return "null";
  std::string out;
  // signbit rather than a comparison with 0, since -0.0 < 0 is false and the sign would be lost.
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
  // Joins the digits on both sides of the point: "1.2345e+02" gives "12345". With a single digit
  // there is no point, and e is 1.
  if (e > 1) digits.append(sci.substr(2, e - 2));
  std::string_view exp_text = sci.substr(e + 1);
  // from_chars does not accept a plus sign, while to_chars writes one for exponents of zero and
  // above.
  if (exp_text.front() == '+') exp_text.remove_prefix(1);
  int exp = 0;
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exp);

  const int n = static_cast<int>(digits.size());
  const int p = exp + 1;  // the value is 0.d1...dn * 10^p
  // Whole numbers, padded with zeros up to the point. For 1500 the digits are "15" and p is 4,
  // giving "1500.0"; zero has p 1 and gives "0.0". As a double, 1e15 has p 16 and is written out,
  // while 1e16 has p 17 and takes the exponent form.
  if (n <= p && p <= longest) {
    out += digits;
    out.append(static_cast<std::size_t>(p - n), '0');
    // The point falls inside the digits: "12345" with p 3 gives "123.45".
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
    // p counts from in front of the first digit, so the exponent after the first digit is one
    // less.
    out += std::to_string(p - 1);
  }
  return out;
}

}  // namespace

std::string format_f64(double d) { return format_float(d, 16, 5); }
std::string format_f32(float f) { return format_float(f, 13, 6); }

// ---- Writers -------------------------------------------------------------------------------

namespace {

// Switches for write_value, all off for the compact form: sorted orders object members by key,
// pretty adds line breaks and indentation, and script reaches write_string to escape two more
// characters.
struct WriteStyle {
  bool sorted = false;
  bool pretty = false;
  bool script = false;
};

void write_string(std::string& out, std::string_view s, bool script) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Runs that need no escape go in at once: large texts (pictures as data URIs) are nearly all run.
    const std::size_t run = i;
    while (i < s.size()) {
      const auto b = static_cast<unsigned char>(s[i]);
      // 0xE2 stops the run because it leads the UTF-8 form of U+2028 and U+2029. It does so in
      // every style; the branch below then decides whether it is escaped.
      if (b < 0x20 || b == '"' || b == '\\' || b == 0xE2) break;
      ++i;
    }
    out.append(s.data() + run, i - run);
    if (i == s.size()) break;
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
      // With the loop's own increment this passes all three bytes of the separator.
      i += 2;
    } else {
      // An 0xE2 that leads some other character is written alone, and its continuation bytes go
      // out with the next run.
      out += static_cast<char>(c);
    }
  }
  out += '"';
}

void newline(std::string& out, int depth) {
  out += '\n';
  out.append(static_cast<std::size_t>(depth) * 2, ' ');
}

// Appends to one shared buffer and calls itself for elements and members. The depth matters only
// for pretty indentation; nothing here limits it, so a tree built in code can nest deeper than a
// parsed one.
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
        // A marked value was widened from a float, so narrowing it restores that float exactly,
        // and 0.1f is written 0.1 rather than 0.10000000149011612.
        out += v.is_f32() ? format_f32(static_cast<float>(d)) : format_f64(d);
      } else if (const auto u = v.as_u64()) {
        out += std::to_string(*u);
      } else {
        // An integer that is not unsigned is held as signed, so this dereference has a value.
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
      // Skipped for empty containers, which keeps the brackets together on one line.
      if (style.pretty && !items.empty()) newline(out, depth);
      out += ']';
      return;
    }
    case Value::Kind::object: {
      // Sorting pointers leaves the value itself untouched and copies no members.
      std::vector<const Member*> members;
      for (const Member& m : *v.as_object()) members.push_back(&m);
      if (style.sorted) {
        // The stable sort keeps members with equal keys in stored order, so the last one written
        // is still the one that find would return.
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
      // After the lead byte 0xC2 the code point equals the second byte: C2 85 is (2 << 6) + 5 =
      // 0x85.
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

// The wording follows the stored kind, so 1 is an integer and 1.0 a floating point. A string is
// quoted in full, while arrays and objects are named without their content.
std::string describe(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::null:
      return "null";
    case Value::Kind::boolean:
      return *v.as_bool() ? "boolean `true`" : "boolean `false`";
    case Value::Kind::number: {
      if (v.is_float()) {
        const double d = *v.as_f64();
        // NaN and infinities are named here because format_f64 would call them null. The 32-bit
        // mark is not consulted: a value made from 0.1f is described with the digits of its
        // widened double.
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
  // Each kind returns above; this satisfies the compiler, which does not take the switch as
  // complete.
  return {};
}

namespace detail {

// For a value of the wrong kind: a string where a flag belongs gives: invalid type: string "x",
// expected a boolean.
std::string invalid_type(const Value& found, std::string_view expected) {
  return "invalid type: " + describe(found) + ", expected " + std::string(expected);
}

// For a value of the right kind outside the target's range: 300 read into an 8-bit unsigned
// integer gives: invalid value: integer `300`, expected u8.
std::string invalid_value(const Value& found, std::string_view expected) {
  return "invalid value: " + describe(found) + ", expected " + std::string(expected);
}

// For arrays with too few or too many elements. The readers pass the index of the first missing
// element, which equals the number given, or the full size when there are extra ones.
std::string invalid_length(std::size_t length, std::string_view expected) {
  return "invalid length " + std::to_string(length) + ", expected " + std::string(expected);
}

std::string missing_field(std::string_view name) {
  return "missing field `" + std::string(name) + "`";
}

std::string duplicate_field(std::string_view name) {
  return "duplicate field `" + std::string(name) + "`";
}

// Wraps a reason that is already worded, so the reader's own message appears unchanged after the
// colon.
std::string invalid_args(std::string_view key, std::string_view command, std::string_view reason) {
  return "invalid args `" + std::string(key) + "` for command `" + std::string(command) +
         "`: " + std::string(reason);
}

}  // namespace detail

}  // namespace vx::json
