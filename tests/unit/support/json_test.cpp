/*
 * Pins the exact behaviour of the JSON support code: which texts parse, how values compare and
 * index, the wording of read errors and the bytes the writers produce. Local structs act as sample
 * records, and a Record specialization for each lists its fields once; that single list drives
 * reading from objects, reading from arrays by position, and writing. Table tests push a text or a
 * Value through parse, read_text, read_as or arg, flatten the Result to a string and compare it
 * with the expected message. Writer tests run the other way, through to_value and a writer, and
 * several read the output back to show nothing was lost.
 */
#include "support/json.hpp"

#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <optional>
#include <ostream>
#include <random>
#include <string>
#include <vector>

namespace {

// Smallest record here: both fields are required. The defaulted equality lets a test compare a
// whole decoded record in one assertion.
struct HotkeyBinding {
  std::string key;
  std::vector<std::string> modifiers;
  bool operator==(const HotkeyBinding&) const = default;
};

struct HotkeyConfig {
  std::string id, name, key;
  std::vector<std::string> modifiers;
  std::string action;
  bool enabled = false;
  bool operator==(const HotkeyConfig&) const = default;
};

struct TokenStorage {
  std::string access_token, refresh_token;
  std::uint64_t expires_at = 0;
  std::string user_id;
  bool operator==(const TokenStorage&) const = default;
};

// The one record with fields that may be absent. Its image_url starts out non-empty so that a
// reader which merely skips an absent member is caught: the tests expect "" there, not the initial
// text.
struct WatermarkSetting {
  std::string id, user_id, name, position;
  double size = 0, opacity = 0;
  bool enabled = false;
  std::string image_url = "set by the constructor";  // reading must not leave this
  std::optional<std::string> image_data;
  bool operator==(const WatermarkSetting&) const = default;
};

struct WindowBounds {
  double x = 0, y = 0, w = 0, h = 0;
  bool operator==(const WindowBounds&) const = default;
};
struct WindowInfo {
  std::string app, title;
  WindowBounds bounds;
  bool operator==(const WindowInfo&) const = default;
};
// Uses float rather than double so that the f32 paths are exercised: 0.1f has to be written as
// 0.1, not with the digits of its double conversion.
struct SystemStats {
  float cpu = 0, ram = 0;
  bool operator==(const SystemStats&) const = default;
};
struct ScreenCapture {
  std::uint64_t screen_index = 0;
  std::string img;
  bool operator==(const ScreenCapture&) const = default;
};
// Combines the harder cases in one type: nested records, a vector of records, and integers that
// differ in width and sign, so each range check can be reached through a realistic line.
struct ActivityLog {
  std::int64_t ts = 0;
  WindowInfo active_window;
  SystemStats system;
  bool idle = false;
  std::uint32_t input_score = 0;
  std::vector<ScreenCapture> screens;
  std::string user_id;
  bool operator==(const ActivityLog&) const = default;
};

}  // namespace

namespace vx::json {
// GoogleTest finds this by argument-dependent lookup, so it has to live in the namespace of Value.
// Failed comparisons then show JSON text, in which the integer 1 and the float 1.0 remain
// distinguishable.
void PrintTo(const Value& v, std::ostream* os) { *os << write_compact(v); }
}  // namespace vx::json

using vx::json::field;
using vx::json::field_or_default;

// Specializations sit at global scope, outside the anonymous namespace, because a template can
// only be specialized in a namespace that encloses it. They must also precede the first read or
// write of their type.
template <>
struct vx::json::Record<HotkeyBinding> {
  // This text appears verbatim in messages, as in "expected struct HotkeyBinding with 2 elements",
  // so changing it changes expected strings below.
  static constexpr const char* name = "HotkeyBinding";
  static constexpr auto fields = std::make_tuple(field("key", &HotkeyBinding::key),
                                                 field("modifiers", &HotkeyBinding::modifiers));
};
template <>
struct vx::json::Record<HotkeyConfig> {
  static constexpr const char* name = "HotkeyConfig";
  // Tuple order is behaviour, not style. It assigns array elements to fields, sets the order in
  // which members are written, and decides which absent field is named first: an object lacking
  // both name and enabled reports `name`.
  static constexpr auto fields = std::make_tuple(
      field("id", &HotkeyConfig::id), field("name", &HotkeyConfig::name),
      field("key", &HotkeyConfig::key), field("modifiers", &HotkeyConfig::modifiers),
      field("action", &HotkeyConfig::action), field("enabled", &HotkeyConfig::enabled));
};
template <>
struct vx::json::Record<TokenStorage> {
  static constexpr const char* name = "TokenStorage";
  static constexpr auto fields = std::make_tuple(
      field("access_token", &TokenStorage::access_token),
      field("refresh_token", &TokenStorage::refresh_token),
      field("expires_at", &TokenStorage::expires_at), field("user_id", &TokenStorage::user_id));
};
template <>
struct vx::json::Record<WatermarkSetting> {
  static constexpr const char* name = "WatermarkSetting";
  // The two field_or_default entries come last so that a shorter array can still be read: 7
  // elements fill the required fields and leave both at their defaults. The length message
  // nevertheless counts all 9 fields.
  static constexpr auto fields = std::make_tuple(
      field("id", &WatermarkSetting::id), field("user_id", &WatermarkSetting::user_id),
      field("name", &WatermarkSetting::name), field("position", &WatermarkSetting::position),
      field("size", &WatermarkSetting::size), field("opacity", &WatermarkSetting::opacity),
      field("enabled", &WatermarkSetting::enabled),
      field_or_default("image_url", &WatermarkSetting::image_url),
      field_or_default("image_data", &WatermarkSetting::image_data));
};
template <>
struct vx::json::Record<WindowBounds> {
  static constexpr const char* name = "WindowBounds";
  // The members are doubles, so an input such as 1920 is accepted as an integer and comes back out
  // of the writer as 1920.0.
  static constexpr auto fields =
      std::make_tuple(field("x", &WindowBounds::x), field("y", &WindowBounds::y),
                      field("w", &WindowBounds::w), field("h", &WindowBounds::h));
};
template <>
struct vx::json::Record<WindowInfo> {
  static constexpr const char* name = "WindowInfo";
  static constexpr auto fields =
      std::make_tuple(field("app", &WindowInfo::app), field("title", &WindowInfo::title),
                      field("bounds", &WindowInfo::bounds));
};
template <>
struct vx::json::Record<SystemStats> {
  static constexpr const char* name = "SystemStats";
  static constexpr auto fields =
      std::make_tuple(field("cpu", &SystemStats::cpu), field("ram", &SystemStats::ram));
};
template <>
struct vx::json::Record<ScreenCapture> {
  static constexpr const char* name = "ScreenCapture";
  static constexpr auto fields = std::make_tuple(
      field("screen_index", &ScreenCapture::screen_index), field("img", &ScreenCapture::img));
};
template <>
struct vx::json::Record<ActivityLog> {
  static constexpr const char* name = "ActivityLog";
  // The expected text in ActivityLineWrittenAndReadBack follows this order, and so does the
  // positional array form; moving an entry breaks both.
  static constexpr auto fields = std::make_tuple(
      field("ts", &ActivityLog::ts), field("active_window", &ActivityLog::active_window),
      field("system", &ActivityLog::system), field("idle", &ActivityLog::idle),
      field("input_score", &ActivityLog::input_score), field("screens", &ActivityLog::screens),
      field("user_id", &ActivityLog::user_id));
};

namespace {

using namespace vx::json;

// "" for success, else the error text.
template <class T>
std::string outcome(const vx::Result<T>& r) {
  // The empty string can stand for success only as long as every failure carries some text, which
  // RefusesWhatIsNotOneStrictValue checks for the parser.
  return r.ok() ? "" : r.error();
}

// Expected outcome of a table row: "" accepted, "*" refused with any text, else the exact text.
void expect_outcome(const std::string& got, const std::string& want) {
  // The wildcard is used for inputs refused by the parser itself, such as an empty text or two
  // documents in a row, where the tables do not fix the wording.
  if (want == "*") {
    EXPECT_NE(got, "") << "accepted";
  } else {
    EXPECT_EQ(got, want);
  }
}

// ---- Parser --------------------------------------------------------------------------------

TEST(JsonParse, NumbersKeepTheirKind) {
  struct Case {
    std::string text;
    Value want;  // compares kind and value
  };
  // Kind follows from spelling and range. Whole numbers from -2^63 to 2^64-1 stay integers, and
  // one step beyond either end turns into a float. A decimal point or exponent gives a float even
  // for a whole value, so 1e9 is not an integer. A bare -0 also becomes a float, since an integer
  // could not keep its sign.
  const std::vector<Case> cases = {
      {"0", Value(0)},
      {"18446744073709551615", Value(std::numeric_limits<std::uint64_t>::max())},
      {"18446744073709551616", Value(18446744073709551616.0)},
      {"-1", Value(-1)},
      {"-9223372036854775808", Value(std::numeric_limits<std::int64_t>::min())},
      {"-9223372036854775809", Value(-9223372036854775809.0)},
      {"1.0", Value(1.0)},
      {"1e9", Value(1e9)},
      {"2E+2", Value(200.0)},
      {"-0.0", Value(-0.0)},
      {"-0", Value(-0.0)},
      {" \t\r\n7 \r\n", Value(7)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto v = parse(c.text);
    ASSERT_TRUE(v.ok()) << v.error();
    EXPECT_EQ(*v, c.want);
    // Checks the kind directly, so the table does not rest solely on operator== telling integers
    // and floats apart.
    EXPECT_EQ(v->is_integer(), c.want.is_integer());
    if (c.want.is_float()) {
      // -0.0 == 0.0 holds for IEEE numbers, so equality cannot see a lost sign; only signbit shows
      // it.
      EXPECT_EQ(std::signbit(*v->as_f64()), std::signbit(*c.want.as_f64()));
    }
  }
  EXPECT_NE(*parse("1"), *parse("1.0"));
}

TEST(JsonParse, RefusesWhatIsNotOneStrictValue) {
  // Rows containing a NUL pass an explicit length, because building a std::string from a plain
  // literal would stop at the first NUL and test a different, possibly valid, text.
  const std::vector<std::string> cases = {
      "",
      "  \n",
      "\xEF\xBB\xBF{}",       // byte-order mark
      "{} x",                 // trailing data
      "1 2",                  // two values
      std::string("1\0", 2),  // NUL after the value (nlohmann takes it for the end)
      std::string("{}\0{", 4),
      "[1,]",  // trailing comma
      "{\"a\":1,}",
      "\"a\tb\"",  // raw control characters in a string
      "\"a\nb\"",
      std::string("\"\0\"", 3),
      "\"\xff\"",          // invalid UTF-8
      "\"\xc0\xaf\"",      // overlong
      "\"\xed\xa0\x80\"",  // encoded surrogate
      "\"\xe2\x82\"",      // cut short
      "\"\\ud800\"",       // lone surrogate escape
      "\"\\x41\"",         // unknown escape
      "01",
      "+1",
      ".5",
      "1.",
      "NaN",
      "1e400",  // beyond the float range
      "'a'",
      "// c\n1",
      "[1",
      "tru",
      "{\"a\" 1}",
      "{1:2}",
  };
  for (const auto& text : cases) {
    const auto v = parse(text);
    // PrintToString escapes control and non-ASCII bytes, which keeps a failure message readable
    // for these inputs.
    EXPECT_FALSE(v.ok()) << testing::PrintToString(text);
    // The error text is only asked for after a failure; a row that was wrongly accepted has
    // already been reported by the line above.
    if (!v.ok()) {
      EXPECT_FALSE(v.error().empty());
    }
  }
  // Columns count from 1: in `{} x` the stray x is the fourth character.
  EXPECT_EQ(parse("{} x").error(),
            "parse error at line 1, column 4: trailing characters after the value");
}

TEST(JsonParse, ErrorsDoNotEchoTheInput) {
  // A damaged token file must not put its token into a log line.
  const auto v = parse("{\"access_token\":\"secret-token\x01\"}");
  // The raw control byte sits inside the token string, so parsing fails while the token is the
  // text being scanned, the moment at which an error message would be most likely to quote it.
  ASSERT_FALSE(v.ok());
  EXPECT_EQ(v.error().find("secret"), std::string::npos) << v.error();
  // nlohmann puts "json.exception" into its own messages, so finding it here would mean that a
  // library text was passed through unchanged.
  EXPECT_EQ(v.error().find("json.exception"), std::string::npos) << v.error();
}

TEST(JsonParse, NestingIsLimited) {
  // Produces balanced brackets, so depth is the only thing that can make the result unacceptable.
  const auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  // Together with the next case this fixes the boundary exactly: 127 levels are read and 128 are
  // refused.
  EXPECT_TRUE(parse(nested(127)).ok());
  const auto too_deep = parse(nested(128));
  ASSERT_FALSE(too_deep.ok());
  EXPECT_EQ(too_deep.error(), "recursion limit exceeded");
  // This text would be refused anyway for its missing closing brackets. What matters is that the
  // parser returns an error at such a depth instead of using up the stack.
  EXPECT_FALSE(parse(std::string(100000, '[')).ok());
}

TEST(JsonParse, KeepsMembersInOrderWithRepeatedKeys) {
  // The key b appears twice with another member between, which shows both that repeats are kept
  // and that they are not moved together.
  const auto v = parse(R"({"b":1,"a":{"x":[true,null,"s"]},"b":3})");
  ASSERT_TRUE(v.ok()) << v.error();
  const Object& members = *v->as_object();
  ASSERT_EQ(members.size(), 3u);
  EXPECT_EQ(members[0].key, "b");
  EXPECT_EQ(members[1].key, "a");
  EXPECT_EQ(members[2].key, "b");
  EXPECT_EQ((*v)["b"], Value(3));  // general-value reading: the last one
  EXPECT_EQ((*v)["a"]["x"][2], Value("s"));
  // The writer emits the stored members as they are, so a repeated key survives a parse and write
  // unchanged.
  EXPECT_EQ(write_compact(*v), R"({"b":1,"a":{"x":[true,null,"s"]},"b":3})");
}

TEST(JsonParse, DecodesEscapes) {
  const auto v = parse(R"("\u00e9\ud83d\ude00\/\"\\\b\f\n\r\t\u0000")");
  ASSERT_TRUE(v.ok()) << v.error();
  // The length is given because the expected text ends in a NUL. The 15 bytes are 2 for U+00E9, 4
  // for the surrogate pair, which joins into one code point, and 9 for the single-character
  // escapes.
  EXPECT_EQ(*v->as_string(), std::string("\xc3\xa9\xf0\x9f\x98\x80/\"\\\b\f\n\r\t\0", 15));
}

// ---- Value ---------------------------------------------------------------------------------

TEST(JsonValue, BuildsAndReads) {
  // Construction from C++ values: an empty optional becomes null and a filled one becomes its
  // content, so `maybe` is stored as the plain integer 3.
  Value v = Value::object({{"n", 5},
                           {"s", "x"},
                           {"list", Value::array({1, -2, 2.5})},
                           {"none", std::nullopt},
                           {"maybe", std::optional<int>(3)}});
  EXPECT_EQ(write_compact(v), R"({"n":5,"s":"x","list":[1,-2,2.5],"none":null,"maybe":3})");
  EXPECT_EQ(Value(5), Value(5u));  // a non-negative integer has one kind, whatever its C++ type
  EXPECT_NE(Value(5), Value(5.0));
  // A missing key, an index past the end and a lookup inside a non-container all give null instead
  // of failing. That is what makes chained lookups possible without a check at each step.
  EXPECT_TRUE(v["missing"].is_null());
  EXPECT_TRUE(v["list"][7].is_null());
  EXPECT_TRUE(v["n"]["deeper"].is_null());
  EXPECT_EQ(v["list"].size(), 3u);
  EXPECT_EQ(v["list"][1].as_i64(), -2);
  // Integer accessors return nullopt when the value does not fit the requested type: -2 has no
  // unsigned form, and 2^64-1 has no signed 64-bit form.
  EXPECT_EQ(v["list"][1].as_u64(), std::nullopt);
  EXPECT_EQ(Value(std::numeric_limits<std::uint64_t>::max()).as_i64(), std::nullopt);
  EXPECT_EQ(v["list"][2].as_u64(), std::nullopt);  // a float is no integer
  // The conversion is one-way: an integer can be read as a float, but the 2.5 above is not
  // readable as an integer.
  EXPECT_EQ(v["n"].as_f64(), 5.0);

  // Setting an existing key replaces its value in place, so n stays first; a new key such as added
  // goes to the end. The expected text below depends on both.
  v.set("n", 6);
  v.set("added", true);
  Value list = Value::array();
  list.push_back("a");
  v.set("list", list);
  EXPECT_EQ(write_compact(v), R"({"n":6,"s":"x","list":["a"],"none":null,"maybe":3,"added":true})");
}

// ---- Record reading ------------------------------------------------------------------------

struct TextCase {
  std::string text;
  std::string want;  // "" accepted, "*" refused with any text, else the exact message
};

TEST(JsonRecord, HotkeyConfigMessages) {
  // Holds five members and leaves out `enabled`, so each row that uses it can supply that member,
  // misspell it or give it a wrong type.
  const std::string six = R"("id":"a","name":"n","key":"Q","modifiers":["Alt"],"action":"x")";
  // Object form: member order is free, unknown members are skipped whatever they contain, and
  // names are case-sensitive, so "Enabled" is merely unknown and `enabled` counts as missing.
  // Repeating a known member is an error. Array form: the length must match the field count here,
  // since no field has a default; 3 elements are too few and 7 too many, and each case has its own
  // wording.
  const std::vector<TextCase> cases = {
      {"{" + six + R"(,"enabled":true,"extra":{"deep":[1,{}]}})", ""},
      {R"({"enabled":true,"action":"x","modifiers":["Alt"],"key":"Q","name":"n","id":"a"})", ""},
      {"{" + six + R"(,"Enabled":true})", "missing field `enabled`"},
      {R"({"id":"a","key":"Q","modifiers":[],"action":"x"})", "missing field `name`"},
      {R"({"id":"a","name":"n","key":"Q","modifiers":"Alt","action":"x","enabled":true})",
       R"(invalid type: string "Alt", expected a sequence)"},
      {R"({"id":"a","name":"n","key":"Q","modifiers":null,"action":"x","enabled":true})",
       "invalid type: null, expected a sequence"},
      {R"({"id":"a","name":"n","key":"Q","modifiers":[1],"action":"x","enabled":true})",
       "invalid type: integer `1`, expected a string"},
      {"{" + six + R"(,"enabled":"true"})", R"(invalid type: string "true", expected a boolean)"},
      {"{" + six + R"(,"enabled":1})", "invalid type: integer `1`, expected a boolean"},
      {"{" + six + R"(,"enabled":true,"id":"b"})", "duplicate field `id`"},
      // The first fault in member order is reported.
      {R"({"enabled":"no","id":5})", R"(invalid type: string "no", expected a boolean)"},
      {R"(["a","n","Q",["Alt"],"x",true])", ""},
      {R"(["a","n","Q"])", "invalid length 3, expected struct HotkeyConfig with 6 elements"},
      {R"(["a","n","Q",["Alt"],"x",true,7])", "invalid length 7, expected fewer elements in array"},
      {R"(["a","n","Q",["Alt"],"x","yes"])", R"(invalid type: string "yes", expected a boolean)"},
      {"5", "invalid type: integer `5`, expected struct HotkeyConfig"},
      {"null", "invalid type: null, expected struct HotkeyConfig"},
      {R"("x")", R"(invalid type: string "x", expected struct HotkeyConfig)"},
  };
  // Every accepted row, whether object, reordered object or array, has to decode to this one
  // value. The strings differ from one another, so a value stored in the wrong field shows up.
  const HotkeyConfig want{"a", "n", "Q", {"Alt"}, "x", true};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto r = read_text<HotkeyConfig>(c.text);
    expect_outcome(outcome(r), c.want);
    if (r.ok()) {
      EXPECT_EQ(*r, want);
    }
  }
}

TEST(JsonRecord, HotkeyBindingMessages) {
  // The same rules on a second type, to show that the struct name and element count in the
  // messages come from the Record and are not fixed text.
  const std::vector<TextCase> cases = {
      {R"({"key":"F5","modifiers":["Ctrl","Shift"],"other":1})", ""},
      {R"({"key":"F5"})", "missing field `modifiers`"},
      {R"(["F5",["Ctrl","Shift"]])", ""},
      {"[]", "invalid length 0, expected struct HotkeyBinding with 2 elements"},
      {"{}", "missing field `key`"},
      {"true", "invalid type: boolean `true`, expected struct HotkeyBinding"},
      {"1.5", "invalid type: floating point `1.5`, expected struct HotkeyBinding"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto r = read_text<HotkeyBinding>(c.text);
    expect_outcome(outcome(r), c.want);
    if (r.ok()) {
      // The extra parentheses are needed: the preprocessor does not treat braces as grouping, so
      // the commas in the initializer would otherwise split the macro arguments.
      EXPECT_EQ(*r, (HotkeyBinding{"F5", {"Ctrl", "Shift"}}));
    }
  }
}

TEST(JsonRecord, TokenFileRules) {
  const std::string rest = R"("refresh_token":"r","user_id":"u")";
  // Inserts the expiry as raw JSON text rather than as a number, so rows can tell apart spellings
  // such as 1e9, 1.0 and a quoted "123".
  auto with_expiry = [&](const std::string& expires) {
    return R"({"access_token":"a",)" + rest + R"(,"expires_at":)" + expires + "}";
  };
  // Two kinds of refusal matter for expires_at. An integer outside the range, such as -1, is an
  // "invalid value". Anything that is not an integer is an "invalid type", including whole floats
  // such as 1.0. 18446744073709551616 falls in the second group because the parser has already
  // turned it into a float. Numbers in messages are formatted from the value, not copied from the
  // input, so 1e9 is reported as 1000000000.0.
  const std::vector<TextCase> cases = {
      {"{\n  \"access_token\": \"a\",\n  \"refresh_token\": \"r\",\n  \"expires_at\": 9,\n"
       "  \"user_id\": \"u\"\n}",
       ""},
      {with_expiry("9") + "\n  \t\r\n", ""},
      {R"({"x":[1,{"y":null}],"access_token":"a",)" + rest + R"(,"expires_at":9})", ""},
      {R"(["a","r",9,"u"])", ""},
      {R"(["a","r",9,"u",null])", "invalid length 5, expected fewer elements in array"},
      {"", "*"},
      {"\xEF\xBB\xBF" + with_expiry("9"), "*"},
      {with_expiry("9") + " x", "*"},
      {with_expiry("9") + with_expiry("9"), "*"},
      {"{}", "missing field `access_token`"},
      {R"("a")", R"(invalid type: string "a", expected struct TokenStorage)"},
      {"42", "invalid type: integer `42`, expected struct TokenStorage"},
      {R"({"access_token":"a","access_token":"a",)" + rest + R"(,"expires_at":9})",
       "duplicate field `access_token`"},
      {R"({"ACCESS_TOKEN":"a",)" + rest + R"(,"expires_at":9})", "missing field `access_token`"},
      {R"({"access_token":null,)" + rest + R"(,"expires_at":9})",
       "invalid type: null, expected a string"},
      {with_expiry("18446744073709551615"), ""},
      {with_expiry("0"), ""},
      {with_expiry("-1"), "invalid value: integer `-1`, expected u64"},
      {with_expiry("1.5"), "invalid type: floating point `1.5`, expected u64"},
      {with_expiry("1e9"), "invalid type: floating point `1000000000.0`, expected u64"},
      {with_expiry("1.0"), "invalid type: floating point `1.0`, expected u64"},
      {with_expiry(R"("123")"), R"(invalid type: string "123", expected u64)"},
      {with_expiry("null"), "invalid type: null, expected u64"},
      {with_expiry("18446744073709551616"),
       "invalid type: floating point `1.8446744073709552e19`, expected u64"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    expect_outcome(outcome(read_text<TokenStorage>(c.text)), c.want);
  }
}

TEST(JsonRecord, DefaultedAndOptionalFields) {
  // Holds the four leading string members; rows add the numbers, the flag and whichever optional
  // members they are about.
  const std::string head = R"("id":"w","user_id":"u","name":"n","position":"center")";
  struct Case {
    std::string text;
    std::string want;
    std::string image_url;
    std::optional<std::string> image_data;
  };
  // A default covers absence only. An explicit null for image_url is a type error because the
  // field is a plain string, while null for image_data is fine because the field is an optional.
  // In array form 7 elements use both defaults, 8 set image_url, and 6 are refused because a
  // required field is left without a value. A misnamed userId is skipped as unknown, so the error
  // is about `user_id`.
  const std::vector<Case> cases = {
      {"{" + head + R"(,"size":2,"opacity":0.5,"enabled":true})", "", "", std::nullopt},
      {"{" + head + R"(,"size":2,"opacity":0.5,"enabled":true,"image_url":"h","image_data":null})",
       "", "h", std::nullopt},
      {"{" + head + R"(,"size":2,"opacity":0.5,"enabled":true,"image_data":"d"})", "", "", "d"},
      {"{" + head + R"(,"size":2,"opacity":0.5,"enabled":true,"image_url":null})",
       "invalid type: null, expected a string", "", std::nullopt},
      {"{" + head + R"(,"size":2,"opacity":"0.5","enabled":true})",
       R"(invalid type: string "0.5", expected f64)", "", std::nullopt},
      {R"({"id":"w","userId":"u","name":"n","position":"c","size":2,"opacity":0.5,"enabled":true})",
       "missing field `user_id`", "", std::nullopt},
      {R"(["w","u","n","center",2,0.5,true])", "", "", std::nullopt},
      {R"(["w","u","n","center",2,0.5,true,"h"])", "", "h", std::nullopt},
      {R"(["w","u","n","center",2,0.5])",
       "invalid length 6, expected struct WatermarkSetting with 9 elements", "", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto r = read_text<WatermarkSetting>(c.text);
    expect_outcome(outcome(r), c.want);
    // Refused rows have no record to inspect; their last two columns are only placeholders.
    if (!r.ok()) continue;
    // The rows give the integer 2, so this also shows an integer being accepted for a double
    // field.
    EXPECT_EQ(r->size, 2.0);
    EXPECT_EQ(r->image_url, c.image_url);
    EXPECT_EQ(r->image_data, c.image_data);
  }
}

// Values are picked to stress the writer: a negative timestamp, a title with a quote, a backslash,
// a tab, a slash and two- and four-byte UTF-8 characters, whole-number doubles that must keep
// their .0, and 0.1f, which has no exact binary form.
const ActivityLog kSample{-5,
                          {"Unknown", "a\"b\\c\td/\xc3\xa9\xf0\x9f\x98\x80", {-8, 0, 1920, 1080}},
                          {100.0f, 0.1f},
                          false,
                          7,
                          {{0, "2024-01-02/a.webp"}, {1, "2024-01-02/b.webp"}},
                          "unknown"};

TEST(JsonRecord, ActivityLineWrittenAndReadBack) {
  const std::string line = write_compact(to_value(kSample));
  // The UTF-8 bytes stand in an ordinary literal between raw ones, because a raw string would keep
  // \xc3 as four characters. The expected line leaves the slash and the non-ASCII characters
  // unescaped.
  EXPECT_EQ(line, R"({"ts":-5,"active_window":{"app":"Unknown","title":"a\"b\\c\td/)"
                  "\xc3\xa9\xf0\x9f\x98\x80"
                  R"(","bounds":{"x":-8.0,"y":0.0,"w":1920.0,"h":1080.0}},"system":{"cpu":100.0,)"
                  R"("ram":0.1},"idle":false,"input_score":7,"screens":[{"screen_index":0,)"
                  R"("img":"2024-01-02/a.webp"},{"screen_index":1,"img":"2024-01-02/b.webp"}],)"
                  R"("user_id":"unknown"})");
  // A line ending after the value is only whitespace to the parser, so a line taken from a CRLF
  // file reads without trimming.
  const auto back = read_text<ActivityLog>(line + "\r\n");
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(*back, kSample);

  // Array form at every depth, mixed with objects, reads as the same record.
  const auto positional = read_text<ActivityLog>(
      R"([-5,["Unknown","a\"b\\c\td/\u00e9\ud83d\ude00",[-8,0,1920,1080]],{"ram":0.1,"cpu":100},)"
      R"(false,7,[[0,"2024-01-02/a.webp"],{"img":"2024-01-02/b.webp","screen_index":1}],"unknown"])");
  ASSERT_TRUE(positional.ok()) << positional.error();
  EXPECT_EQ(*positional, kSample);
}

TEST(JsonRecord, ActivityReaderRules) {
  // The screens argument is a whole fragment with its leading comma, not just a value, so passing
  // an empty string removes the member altogether.
  auto line = [](const std::string& ts, const std::string& system, const std::string& score,
                 const std::string& screens) {
    return R"({"ts":)" + ts +
           R"(,"active_window":{"app":"A","title":"T","bounds":{"x":0,"y":0,"w":1,"h":1}},)"
           R"("system":)" +
           system + R"(,"idle":true,"input_score":)" + score + screens + R"(,"user_id":"u"})";
  };
  const std::string sys = R"({"cpu":12,"ram":0.5})";
  const std::string none = R"(,"screens":[])";
  // Faults inside nested records and list elements surface with the inner message alone, without a
  // path to the place. The u32 limit is tested on both sides: 4294967295 is read, 4294967296 is
  // refused. A null is refused for a float even though the writers produce null for NaN and
  // infinity, so a record holding such a number can be written but not read back.
  const std::vector<TextCase> cases = {
      {line("1", sys, "0", none), ""},
      {line("1.0", sys, "0", none), "invalid type: floating point `1.0`, expected i64"},
      {line("1e9", sys, "0", none), "invalid type: floating point `1000000000.0`, expected i64"},
      {line("-9223372036854775808", sys, "0", none), ""},
      {line("1", sys, "-1", none), "invalid value: integer `-1`, expected u32"},
      {line("1", sys, "4294967296", none), "invalid value: integer `4294967296`, expected u32"},
      {line("1", sys, "4294967295", none), ""},
      {line("1", sys, "0", ""), "missing field `screens`"},
      {line("1", sys, "0", R"(,"screens":[{"screen_index":-1,"img":"x"}])"),
       "invalid value: integer `-1`, expected u64"},
      {line("1", sys, "0", R"(,"screens":[[0]])"),
       "invalid length 1, expected struct ScreenCapture with 2 elements"},
      {line("1", sys, "0", R"(,"screens":null)"), "invalid type: null, expected a sequence"},
      {line("1", R"({"cpu":null,"ram":1})", "0", none), "invalid type: null, expected f32"},
      {line("1", R"({"cpu":1,"ram":1,"cpu":2})", "0", none), "duplicate field `cpu`"},
      {line("1", R"([1,2,3])", "0", none), "invalid length 3, expected fewer elements in array"},
      {line("1", R"("busy")", "0", none),
       R"(invalid type: string "busy", expected struct SystemStats)"},
      {line("1", sys, "0", none) + line("1", sys, "0", none), "*"},
      {"", "*"},
      {" \r\n", "*"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    expect_outcome(outcome(read_text<ActivityLog>(c.text)), c.want);
  }
  // The table above checks messages only, so one accepted line is decoded again to confirm that
  // the integer 12 and the fraction 0.5 arrive as floats.
  const auto r = read_text<ActivityLog>(line("1", sys, "0", none));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->system.cpu, 12.0f);
  EXPECT_EQ(r->system.ram, 0.5f);
}

TEST(JsonRecord, LeafMessages) {
  struct Case {
    std::string what;
    // Kept as a callable so that each read runs inside the loop, under the trace label of its own
    // row.
    std::function<std::string()> read;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"u32 1.5", [] { return outcome(read_as<std::uint32_t>(Value(1.5))); },
       "invalid type: floating point `1.5`, expected u32"},
      {"u32 -1", [] { return outcome(read_as<std::uint32_t>(Value(-1))); },
       "invalid value: integer `-1`, expected u32"},
      {"u32 2^32", [] { return outcome(read_as<std::uint32_t>(Value(4294967296u))); },
       "invalid value: integer `4294967296`, expected u32"},
      {"i32 2^31", [] { return outcome(read_as<std::int32_t>(Value(2147483648u))); },
       "invalid value: integer `2147483648`, expected i32"},
      {"i32 -2^31-1", [] { return outcome(read_as<std::int32_t>(Value(-2147483649))); },
       "invalid value: integer `-2147483649`, expected i32"},
      {"u64 -1", [] { return outcome(read_as<std::uint64_t>(Value(-1))); },
       "invalid value: integer `-1`, expected u64"},
      {"i64 2^63", [] { return outcome(read_as<std::int64_t>(Value(9223372036854775808u))); },
       "invalid value: integer `9223372036854775808`, expected i64"},
      {"f64 string", [] { return outcome(read_as<double>(Value("3"))); },
       R"(invalid type: string "3", expected f64)"},
      {"f32 bool", [] { return outcome(read_as<float>(Value(true))); },
       "invalid type: boolean `true`, expected f32"},
      {"string seq", [] { return outcome(read_as<std::string>(Value::array())); },
       "invalid type: sequence, expected a string"},
      {"string map", [] { return outcome(read_as<std::string>(Value::object())); },
       "invalid type: map, expected a string"},
      {"string -0", [] { return outcome(read_as<std::string>(*parse("-0"))); },
       "invalid type: floating point `-0.0`, expected a string"},
      {"string from false", [] { return outcome(read_as<std::string>(Value(false))); },
       "invalid type: boolean `false`, expected a string"},
      {"vector map", [] { return outcome(read_as<std::vector<int>>(Value::object())); },
       "invalid type: map, expected a sequence"},
      {"vector element",
       [] {
         // The first element is valid and the second is not. The message is that of the faulty
         // element and does not give its index.
         return outcome(read_as<std::vector<int>>(Value::array({1, "2"})));
       },
       R"(invalid type: string "2", expected i32)"},
      {"optional wrong", [] { return outcome(read_as<std::optional<std::string>>(Value(1))); },
       "invalid type: integer `1`, expected a string"},
      {"escaped string",
       [] { return outcome(read_as<bool>(Value("q\"b\\n\n\t\x01\x7f\xc2\x85\xc3\xa9/"))); },
       R"(invalid type: string "q\"b\\n\n\t\u{1}\u{7f}\u{85})"
       "\xc3\xa9"
       R"(/", expected a boolean)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.read(), c.want);
  }
  // The largest u32 and the smallest i32 must still be accepted, which complements the
  // just-out-of-range rows in the table.
  EXPECT_EQ(*read_as<std::uint32_t>(Value(4294967295u)), 4294967295u);
  EXPECT_EQ(*read_as<std::int32_t>(Value(-2147483648)), -2147483648);
  EXPECT_EQ(*read_as<double>(Value(3)), 3.0);
  // A double is narrowed to the nearest float. The large integer further down needs more care:
  // floats near 2^53 are 2^30 apart, so 2^53 + 2^29 + 1 lies just above the midpoint and rounds
  // up. A detour through double would drop the final 1, leave an exact tie and round down to 2^53.
  EXPECT_EQ(*read_as<float>(Value(0.1)), 0.1f);
  // Narrowed once from the integer, not through a double: 2^53 + 2^29 + 1 rounds differently.
  EXPECT_EQ(*read_as<float>(Value(9007199791611905u)), static_cast<float>(9007199791611905u));
  // Null is the empty state of an optional, not a type error.
  EXPECT_EQ(*read_as<std::optional<int>>(Value()), std::nullopt);
  // Asking for a Value hands back the input as it is, so a record can hold a member of free form.
  EXPECT_EQ(*read_as<Value>(Value::array({1})), Value::array({1}));
}

// ---- Command arguments ---------------------------------------------------------------------

TEST(JsonArg, CommandBridgeTexts) {
  // One argument object serves all rows. Most members are wrong on purpose for the type that is
  // later asked of them, for example the text "true" for a boolean or a fraction for a width.
  const Value args = *parse(R"({
    "text": "hi", "width": 1.5, "height": -1, "index": -1, "n": null, "flag": "true",
    "mode": null, "action": "upload", "dup": 1, "dup": 2,
    "watermarkData": {"id":"w","userId":"u","name":"n","position":"c","size":1,"opacity":1,"enabled":true},
    "binding": {"key":"Q","key":"W","modifiers":[]}
  })");
  struct Case {
    std::string what;
    std::function<std::string()> read;
    std::string want;
  };
  // Each failure starts with the same prefix naming the key and the command, followed by the
  // reader's own message. An absent required key has a separate text, used for strings and records
  // alike and also when the arguments are not an object at all. A key that is present but null is
  // not treated as missing; it gets the type error instead.
  const std::vector<Case> cases = {
      {"present string",
       [&] { return outcome(arg<std::string>(args, "text", "copy_text_to_clipboard")); }, ""},
      {"missing required",
       [&] { return outcome(arg<std::string>(args, "title", "show_notification")); },
       "invalid args `title` for command `show_notification`: command show_notification missing "
       "required key title"},
      {"missing required record",
       [&] { return outcome(arg<HotkeyConfig>(args, "config", "register_hotkey")); },
       "invalid args `config` for command `register_hotkey`: command register_hotkey missing "
       "required key config"},
      {"null required", [&] { return outcome(arg<std::string>(args, "n", "save_user_id")); },
       "invalid args `n` for command `save_user_id`: invalid type: null, expected a string"},
      {"u32 fraction",
       [&] { return outcome(arg<std::uint32_t>(args, "width", "store_compare_first_screenshot")); },
       "invalid args `width` for command `store_compare_first_screenshot`: invalid type: "
       "floating point `1.5`, expected u32"},
      {"u32 negative",
       [&] {
         return outcome(arg<std::uint32_t>(args, "height", "store_compare_first_screenshot"));
       },
       "invalid args `height` for command `store_compare_first_screenshot`: invalid value: "
       "integer `-1`, expected u32"},
      {"u64 negative",
       [&] { return outcome(arg<std::uint64_t>(args, "index", "get_overlay_raw_data")); },
       "invalid args `index` for command `get_overlay_raw_data`: invalid value: integer `-1`, "
       "expected u64"},
      {"boolean as string",
       [&] { return outcome(arg<bool>(args, "flag", "update_tray_logging_status")); },
       "invalid args `flag` for command `update_tray_logging_status`: invalid type: string "
       "\"true\", expected a boolean"},
      {"optional wrong type",
       [&] {
         // An optional forgives absence and null only; a value of the wrong type is still an
         // error.
         return outcome(arg<std::optional<std::string>>(args, "width", "capture_full_screen"));
       },
       "invalid args `width` for command `capture_full_screen`: invalid type: floating point "
       "`1.5`, expected a string"},
      {"record fault",
       [&] {
         return outcome(arg<WatermarkSetting>(args, "watermarkData", "save_watermark_locally"));
       },
       "invalid args `watermarkData` for command `save_watermark_locally`: missing field "
       "`user_id`"},
      {"not an object",
       [&] { return outcome(arg<std::string>(Value(), "text", "copy_text_to_clipboard")); },
       "invalid args `text` for command `copy_text_to_clipboard`: command copy_text_to_clipboard "
       "missing required key text"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.read(), c.want);
  }

  // Absent and null both give an empty optional, so a command cannot tell the two apart through
  // this type.
  EXPECT_EQ(*arg<std::optional<std::string>>(args, "absent", "capture_full_screen"), std::nullopt);
  EXPECT_EQ(*arg<std::optional<std::string>>(args, "mode", "store_compare_first_screenshot"),
            std::nullopt);
  EXPECT_EQ(*arg<std::optional<std::string>>(args, "action", "capture_full_screen"), "upload");
  // A repeated key counts once with its last value, in the argument object and inside a
  // record argument alike, as after a general JSON value.
  EXPECT_EQ(*arg<int>(args, "dup", "x"), 2);
  // The binding holds `key` twice, with Q and then W. Read as an argument it succeeds with the
  // later value.
  const auto binding = arg<HotkeyBinding>(args, "binding", "test_hotkey");
  ASSERT_TRUE(binding.ok()) << binding.error();
  EXPECT_EQ(binding->key, "W");
  // The same member read directly still has both entries and is refused, so merging repeats is
  // something arg does, not parse or read.
  EXPECT_EQ(outcome(read<HotkeyBinding>(args["binding"])), "duplicate field `key`");
}

// ---- Writers -------------------------------------------------------------------------------

TEST(JsonWrite, TokenFileFormByteForByte) {
  const TokenStorage t{"a/\xc3\xa9\"\\\x01\x1b\x7f", "r\b\f\n\r\t", 18446744073709551615u, ""};
  // The pretty form indents by two spaces, puts a space after the colon and ends without a
  // newline. Existing files are compared in this form byte for byte, so even whitespace matters.
  EXPECT_EQ(write_pretty(to_value(t)),
            "{\n"
            "  \"access_token\": \"a/\xc3\xa9\\\"\\\\\\u0001\\u001b\x7f\",\n"
            "  \"refresh_token\": \"r\\b\\f\\n\\r\\t\",\n"
            "  \"expires_at\": 18446744073709551615,\n"
            "  \"user_id\": \"\"\n"
            "}");
  EXPECT_EQ(write_compact(to_value(t)),
            "{\"access_token\":\"a/\xc3\xa9\\\"\\\\\\u0001\\u001b\x7f\","
            "\"refresh_token\":\"r\\b\\f\\n\\r\\t\",\"expires_at\":18446744073709551615,"
            "\"user_id\":\"\"}");
  // Shows that reading undoes the escaping, including for the raw 0x7f and the empty user_id.
  const auto back = read_text<TokenStorage>(write_pretty(to_value(t)));
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(*back, t);
}

TEST(JsonWrite, Layouts) {
  // The keys are deliberately out of order at both levels, so insertion order and sorted order
  // give different texts.
  const Value v = Value::object({{"b", Value::object({{"z", 1}, {"a", Value::array()}})},
                                 {"B", Value::object()},
                                 {"\xc3\xa9", Value::array({1, Value::object({{"d", nullptr}})})},
                                 {"a", -2}});
  EXPECT_EQ(write_compact(v),
            "{\"b\":{\"z\":1,\"a\":[]},\"B\":{},\"\xc3\xa9\":[1,{\"d\":null}],\"a\":-2}");
  // Sorting applies at each level and goes by byte value: B (0x42) comes before a (0x61), and é,
  // whose first byte is 0xc3, comes last. Array elements keep their order.
  EXPECT_EQ(write_sorted(v),
            "{\"B\":{},\"a\":-2,\"b\":{\"a\":[],\"z\":1},\"\xc3\xa9\":[1,{\"d\":null}]}");
  // Empty containers stay on one line as [] or {}, while others put each element on a line of its
  // own.
  EXPECT_EQ(write_pretty(v),
            "{\n"
            "  \"b\": {\n"
            "    \"z\": 1,\n"
            "    \"a\": []\n"
            "  },\n"
            "  \"B\": {},\n"
            "  \"\xc3\xa9\": [\n"
            "    1,\n"
            "    {\n"
            "      \"d\": null\n"
            "    }\n"
            "  ],\n"
            "  \"a\": -2\n"
            "}");
  EXPECT_EQ(write_pretty(Value(1.0)), "1.0");
  EXPECT_EQ(write_pretty(Value::array()), "[]");
  // NaN and the infinities have no JSON form and turn into null. A Value made from a float
  // remembers its width, so 0.1f is written as 0.1; the same number cast to double first is
  // written with the digits a double needs, 0.10000000149011612.
  EXPECT_EQ(write_compact(Value::array(
                {std::numeric_limits<std::int64_t>::min(), std::numeric_limits<double>::quiet_NaN(),
                 -std::numeric_limits<double>::infinity(), 0.1f, 0.1, static_cast<double>(0.1f)})),
            "[-9223372036854775808,null,null,0.1,0.1,0.10000000149011612]");
}

TEST(JsonWrite, ScriptLiteralEscapesLineSeparators) {
  // The literal is split after each escape because b and c are hex digits and would otherwise be
  // read as part of \xa8 and \xa9.
  const Value v =
      Value::array({"a\xe2\x80\xa8"
                    "b\xe2\x80\xa9"
                    "c\xe2\x80\xaa</script>"});
  // The compact writer leaves U+2028 and U+2029 raw, which JSON permits.
  EXPECT_EQ(write_compact(v),
            "[\"a\xe2\x80\xa8"
            "b\xe2\x80\xa9"
            "c\xe2\x80\xaa</script>\"]");
  // Older JavaScript does not allow these two characters raw inside a string literal, so this
  // writer escapes them. U+202A, the next character after them, stays raw, which pins the range to
  // exactly two.
  EXPECT_EQ(write_script_literal(v), "[\"a\\u2028b\\u2029c\xe2\x80\xaa</script>\"]");
  // Keys go through the same escaping as values, and the usual escapes still apply.
  EXPECT_EQ(write_script_literal(Value::object({{"k\xe2\x80\xa8", "\"\n"}})),
            "{\"k\\u2028\":\"\\\"\\n\"}");
}

TEST(JsonWrite, FloatLayout) {
  // Digits are the shortest that read back to the same double; this table fixes their layout.
  // Plain notation runs from 1e-5 up to but not including 1e16, and whole numbers get .0 so they
  // remain floats. Outside that range an exponent is used, without plus sign or padding.
  // 1.2345678901234567e16 ends in 8 because doubles of that size are 2 apart and the odd number
  // cannot be stored.
  const std::vector<std::pair<double, std::string>> f64 = {
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {0.1, "0.1"},
      {1.0, "1.0"},
      {-8.0, "-8.0"},
      {100.0, "100.0"},
      {1920.0, "1920.0"},
      {12.5, "12.5"},
      {0.001, "0.001"},
      {1e15, "1000000000000000.0"},
      {1e16, "1e16"},
      {1.2345678901234567e16, "1.2345678901234568e16"},
      {123456789012.345, "123456789012.345"},
      {1e-5, "0.00001"},
      {1.5e-5, "0.000015"},
      {1e-6, "1e-6"},
      {1.5e-7, "1.5e-7"},
      {2.5e20, "2.5e20"},
      {-2.5e-20, "-2.5e-20"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e308"},
      {std::numeric_limits<double>::quiet_NaN(), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
      {-std::numeric_limits<double>::infinity(), "null"},
  };
  for (const auto& [d, want] : f64) EXPECT_EQ(format_f64(d), want) << d;

  // The float limits differ from those for double: plain notation still holds at 1e-6 and 1e12,
  // and the exponent form takes over at 1e-7 and 1e13. Padding uses zeros after the shortest
  // digits, so 1e12f is written as 1000000000000.0 although the stored value is 999999995904.
  const std::vector<std::pair<float, std::string>> f32 = {
      {0.0f, "0.0"},
      {-0.0f, "-0.0"},
      {0.1f, "0.1"},
      {0.3f, "0.3"},
      {-8.0f, "-8.0"},
      {100.0f, "100.0"},
      {1920.0f, "1920.0"},
      {12.5f, "12.5"},
      {1e12f, "1000000000000.0"},
      {1e13f, "1e13"},
      {16777216.0f, "16777216.0"},
      {1e16f, "1e16"},
      {1e-5f, "0.00001"},
      {1e-6f, "0.000001"},
      {1e-7f, "1e-7"},
      {1.5e-7f, "1.5e-7"},
      {2.5e20f, "2.5e20"},
      {std::numeric_limits<float>::max(), "3.4028235e38"},
      {std::numeric_limits<float>::denorm_min(), "1e-45"},
      {std::numeric_limits<float>::quiet_NaN(), "null"},
      {-std::numeric_limits<float>::infinity(), "null"},
  };
  for (const auto& [f, want] : f32) EXPECT_EQ(format_f32(f), want) << f;
}

TEST(JsonWrite, FloatsReadBackExactly) {
  // The fixed seed makes the generator produce the same sequence in each run, so a failure can be
  // repeated.
  std::mt19937_64 rng(20240611);
  // A failed ASSERT returns only from this lambda, so the loop goes on to the next number.
  auto check_f64 = [](double d) {
    const std::string text = format_f64(d);
    double back = 0;
    const auto res = std::from_chars(text.data(), text.data() + text.size(), back);
    // The end pointer must reach the end of the text; otherwise a valid number followed by
    // leftover characters would pass.
    ASSERT_EQ(res.ptr, text.data() + text.size()) << text;
    // Comparing bytes rather than using == also catches a lost sign on zero.
    EXPECT_EQ(std::memcmp(&back, &d, sizeof d), 0) << text;
    const auto parsed = parse(text);  // the writer's text stays a float for readers
    ASSERT_TRUE(parsed.ok()) << text;
    EXPECT_TRUE(parsed->is_float()) << text;
  };
  auto check_f32 = [](float f) {
    // Parses straight to float as well as through read_text. The second route matters because the
    // library must not lose a bit on its way from text to float.
    const std::string text = format_f32(f);
    float back = 0;
    const auto res = std::from_chars(text.data(), text.data() + text.size(), back);
    ASSERT_EQ(res.ptr, text.data() + text.size()) << text;
    EXPECT_EQ(std::memcmp(&back, &f, sizeof f), 0) << text;
    const auto read = read_text<float>(text);
    ASSERT_TRUE(read.ok()) << text;
    EXPECT_EQ(std::memcmp(&*read, &f, sizeof f), 0) << text;
  };
  for (int i = 0; i < 300; ++i) {
    // Random bit patterns cover every exponent; scaled values cover the layout boundaries.
    const std::uint64_t bits = rng();
    double d;
    // Copying the bytes is the defined way to view an integer as a double; a pointer cast would
    // break the aliasing rules.
    std::memcpy(&d, &bits, sizeof d);
    // NaN and infinity are skipped because they are written as null, which from_chars cannot read
    // as a number.
    if (std::isfinite(d)) check_f64(d);
    // Reuses the upper half of the same draw, so one random number feeds both widths.
    const auto bits32 = static_cast<std::uint32_t>(bits >> 32);
    float f;
    std::memcpy(&f, &bits32, sizeof f);
    if (std::isfinite(f)) check_f32(f);
    // The shift leaves 53 random bits, and scaling by 2^-53 gives a fraction from 0 up to but not
    // including 1. The power of ten runs from 10^-25 to 10^24, since rng() % 50 lies between 0 and
    // 49.
    const double scaled = std::ldexp(static_cast<double>(rng() >> 11), -53) *
                          std::pow(10.0, static_cast<int>(rng() % 50) - 25);
    check_f64(scaled);
    // The scaled value stays below 10^24, well within the float range, so the cast cannot overflow
    // to infinity.
    check_f32(static_cast<float>(scaled));
  }
}

}  // namespace
