// The pure part of the page bridge: no display needed.
#include <gtest/gtest.h>

#include "shell/gtk/bridge_logic.hpp"

namespace vx::shell::bridge {
namespace {

// The host must be exactly localhost and the scheme ipc. Query and fragment are cut off, and
// escapes are decoded, so %3A and %7C give the ":" and "|" of plugin commands. An incomplete
// escape such as "a%2" stays as written.
TEST(BridgeLogic, CommandNameComesFromThePathPercentDecoded) {
  struct Case {
    std::string uri;
    std::string command;  // empty: refused
  };
  const std::vector<Case> cases = {
      {"ipc://localhost/echo", "echo"},
      {"ipc://localhost/plugin%3Aevent%7Cemit", "plugin:event|emit"},
      {"ipc://localhost/get_overlay_raw_data?x=1#y", "get_overlay_raw_data"},
      {"ipc://localhost/a%2", "a%2"},
      {"ipc://localhost/", ""},
      {"ipc://elsewhere/echo", ""},
      {"vexamora://localhost/echo", ""},
  };
  for (const auto& c : cases) {
    auto got = command_from_uri(c.uri);
    if (c.command.empty()) {
      EXPECT_FALSE(got) << c.uri;
    } else {
      // Stops the test here, because the next line dereferences the result.
      ASSERT_TRUE(got) << c.uri;
      EXPECT_EQ(*got, c.command);
    }
  }
}

// The host is compared whole, so localhost.evil fails despite its prefix. Development adds http
// loopback on any port but not https, and an empty origin is refused in both modes.
TEST(BridgeLogic, OnlyTheAppOriginCallsOutsideDevelopment) {
  struct Case {
    std::string uri;
    std::string origin;
    bool release;  // admitted in a release build
    bool dev;      // admitted when loopback servers are
  };
  const std::vector<Case> cases = {
      {"vexamora://localhost/index.html", "vexamora://localhost", true, true},
      {"vexamora://localhost", "vexamora://localhost", true, true},
      {"vexamora://localhost.evil/x", "vexamora://localhost.evil", false, false},
      {"vexamora://other/index.html", "vexamora://other", false, false},
      {"http://127.0.0.1:1420/", "http://127.0.0.1:1420", false, true},
      {"http://localhost:5173/x?y", "http://localhost:5173", false, true},
      {"https://127.0.0.1/", "https://127.0.0.1", false, false},
      {"http://example.com/", "http://example.com", false, false},
      {"about:blank", "", false, false},
      {"", "", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.uri);
    EXPECT_EQ(origin_of(c.uri), c.origin);
    // The origin comes from the table, not from origin_of, so each function is checked on its own.
    EXPECT_EQ(origin_allowed(c.origin, false), c.release);
    EXPECT_EQ(origin_allowed(c.origin, true), c.dev);
  }
}

// An empty body and null both count as no arguments and give {}. Keys keep the order they were
// sent in, "b" before "a".
TEST(BridgeLogic, ArgumentsAreOneObject) {
  struct Case {
    std::string body;
    std::string args;  // compact JSON, or the failure text
    bool ok;
  };
  const std::vector<Case> cases = {
      {"", "{}", true},
      {"null", "{}", true},
      {R"({"b":1,"a":[true]})", R"({"b":1,"a":[true]})", true},
      {"[1]", "invalid args for command cmd: expected an object", false},
      {"\"x\"", "invalid args for command cmd: expected an object", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto got = parse_args("cmd", c.body);
    // Must be fatal: the next line reads the value or the error according to c.ok.
    ASSERT_EQ(bool(got), c.ok);
    EXPECT_EQ(c.ok ? json::write_compact(*got) : got.error(), c.args);
  }
  auto broken = parse_args("cmd", "{\"a\":");
  // Only the prefix is fixed for malformed JSON; the rest of the message may vary.
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().starts_with("invalid args for command cmd: ")) << broken.error();
}

TEST(BridgeLogic, RepliesMapToStatusTypeAndHeaders) {
  auto header = [](const HttpReply& r, std::string_view name) -> std::string {
    for (const auto& [n, v] : r.headers) {
      if (n == name) return v;
    }
    return "<none>";
  };
  const HttpReply json = json_reply(json::parse(R"({"z":1,"a":"\u2028"})").value());
  EXPECT_EQ(json.status, 200u);
  EXPECT_EQ(json.content_type, "application/json");
  EXPECT_EQ(json.body, "{\"z\":1,\"a\":\"\xE2\x80\xA8\"}");
  const HttpReply failure = failure_reply("Command x not found");
  EXPECT_EQ(failure.status, 400u);
  EXPECT_EQ(failure.content_type, "text/plain; charset=utf-8");
  EXPECT_EQ(failure.body, "Command x not found");
  // The reply carries just the slot number, and the page fetches the bytes with it separately.
  const HttpReply raw = raw_marker_reply(42);
  EXPECT_EQ(raw.status, 200u);
  EXPECT_EQ(raw.body, R"({"rawSlot":42})");
  EXPECT_EQ(header(raw, kRawSlotHeader), "42");
  for (const HttpReply* r : {&json, &failure, &raw}) {
    EXPECT_EQ(header(*r, "Access-Control-Allow-Origin"), "vexamora://localhost");
    EXPECT_EQ(header(*r, "Access-Control-Expose-Headers"), kRawSlotHeader);
  }
  EXPECT_EQ(header(json, kRawSlotHeader), "<none>");
}

TEST(BridgeLogic, EventNamesAndDispatchScripts) {
  for (std::string_view good : {"a", "screenshot-capture-started", "ns:event/x_1"}) EXPECT_TRUE(valid_event_name(good)) << good;
  // "é" is refused because letters outside ASCII do not count.
  for (std::string_view bad : {"", "a b", "a'b", "a\"b", "é", "a;b"}) EXPECT_FALSE(valid_event_name(bad)) << bad;
  // Every value goes in as a script literal: quotes stay inside strings and line separators are
  // escaped, so a payload cannot end the call.
  const std::string script = dispatch_script("ev", json::parse(R"({"t":"');alert(1)//\u2028"})").value());
  // The leading && makes the script do nothing in a page without the internals object. The single
  // quote needs no escape inside a double-quoted literal.
  EXPECT_EQ(script,
            "window.__VEXAMORA_INTERNALS__&&window.__VEXAMORA_INTERNALS__._dispatch(\"ev\","
            "{\"t\":\"');alert(1)//\\u2028\"});");
}

}  // namespace
}  // namespace vx::shell::bridge
