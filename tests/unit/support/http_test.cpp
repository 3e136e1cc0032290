/*
 * Drives the HTTP client against a server inside the test process and checks what was sent and
 * what comes back. A test registers a canned reply or a handler for a method and path, sends a
 * request and reads the outcome; the server's request log then shows what arrived, or that nothing
 * did. Failures are checked twice: by kind and status on the outcome, and by the text that
 * expect_success makes of it, which tells network, server and parse failures apart. Handlers that
 * hold a reply back wait until the test calls release. Status lines, text decoding and the
 * multipart format are tested without a server.
 */
#include "support/http.hpp"

#include <gtest/gtest.h>

#include <future>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/test_server.hpp"

namespace {

using namespace std::chrono_literals;
using vx::http::Client;
using vx::http::ClientSettings;
using vx::http::ErrorKind;
using vx::http::Request;
using vx::testing::ClosedPort;
using vx::testing::TestServer;

// A test gets a new server and a default client, so the request log starts empty and at(0) is the
// first request of that test. The client is declared last and therefore destroyed before the
// server.
class HttpTest : public ::testing::Test {
 protected:
  TestServer server;
  Client client;
};

// ---- status texts ----

TEST(HttpStatusLine, StandardPhraseOrUnknown) {
  // Codes without a standard phrase, such as 306, 420, 509 and 599, keep their number and get a
  // fixed placeholder, so the line is not left without a text.
  const std::vector<std::pair<int, std::string>> cases = {
      {100, "100 Continue"},
      {103, "103 Early Hints"},
      {203, "203 Non-Authoritative Information"},
      {226, "226 IM Used"},
      {306, "306 <unknown status code>"},
      {308, "308 Permanent Redirect"},
      {401, "401 Unauthorized"},
      {404, "404 Not Found"},
      {418, "418 I'm a teapot"},
      {420, "420 <unknown status code>"},
      {429, "429 Too Many Requests"},
      {451, "451 Unavailable For Legal Reasons"},
      {503, "503 Service Unavailable"},
      {509, "509 <unknown status code>"},
      {511, "511 Network Authentication Required"},
      {599, "599 <unknown status code>"},
  };
  for (const auto& [code, line] : cases) EXPECT_EQ(vx::http::status_line(code), line) << code;
}

struct ConventionCase {
  int status;
  std::string body;
  std::string content_type;
  bool ok;
  std::string expected;  // the text on success, the error text otherwise
};

// Any reply outside the success range becomes "Server error", the status line and the decoded
// body. The body follows the charset of the reply: byte E9 labelled ISO-8859-1 turns into C3 A9,
// while FF without a label is broken UTF-8 and turns into the replacement character EF BF BD.
TEST_F(HttpTest, RepliesFollowTheServiceConventions) {
  const std::vector<ConventionCase> cases = {
      {200, R"({"a":1})", "application/json", true, R"({"a":1})"},
      {204, "", "text/plain", true, ""},
      {401, "invalid token", "text/plain", false, "Server error 401 Unauthorized: invalid token"},
      {503, "", "text/plain", false, "Server error 503 Service Unavailable: "},
      {599, "odd", "text/plain", false, "Server error 599 <unknown status code>: odd"},
      {500, "caf\xE9", "text/plain; charset=ISO-8859-1", false,
       "Server error 500 Internal Server Error: caf\xC3\xA9"},
      {404, "x\xFFy", "text/plain", false, "Server error 404 Not Found: x\xEF\xBF\xBDy"},
  };
  for (const auto& c : cases) {
    // Registering the same method and path again replaces the reply of the previous row.
    server.reply("POST", "/api/v1/auth/token", c.status, c.body, c.content_type);
    const auto text = vx::http::expect_success_text(
        vx::http::post_json(client, server.url("/api/v1/auth/token"), "{}"));
    // Has to stop the test on a mismatch, because the next line reads the text or the error
    // depending on what the row expects.
    ASSERT_EQ(text.ok(), c.ok) << c.status;
    EXPECT_EQ(c.ok ? *text : text.error(), c.expected) << c.status;
  }
}

TEST(HttpConventions, ConnectionRefusedNamesTheAddress) {
  const ClosedPort closed;
  const std::string url = closed.url("/api/v1/auth/refresh");
  const auto outcome = vx::http::post_json(Client{}, url, R"({"refresh_token":"r"})");
  ASSERT_FALSE(outcome.ok());
  EXPECT_EQ(outcome.error().kind(), ErrorKind::Connect);
  // No reply arrived, so there is no status, and the failure is worded as a network error that
  // names the address.
  EXPECT_FALSE(outcome.error().status().has_value());
  EXPECT_EQ(vx::http::expect_success(outcome).error(),
            "Network error: error sending request for url (" + url + ")");
}

TEST_F(HttpTest, UnparsableSuccessBodyIsAParseFailure) {
  server.reply("GET", "/users/me", 200, "<html>", "text/html");
  const auto parsed =
      vx::http::expect_success_parsed<int>(vx::http::get(client, server.url("/users/me")),
                                           [](const vx::http::Bytes& body) -> std::optional<int> {
                                             // The parser signals failure with nullopt. The caller
                                             // then gets a fixed text without the body, so
                                             // "<html>" does not appear in the message.
                                             if (body == "42") return 42;
                                             return std::nullopt;
                                           });
  ASSERT_FALSE(parsed.ok());
  EXPECT_EQ(parsed.error(), "Failed to parse response: error decoding response body");

  server.reply("GET", "/users/me", 200, "42");
  const auto good =
      vx::http::expect_success_parsed<int>(vx::http::get(client, server.url("/users/me")),
                                           [](const vx::http::Bytes& body) -> std::optional<int> {
                                             if (body == "42") return 42;
                                             return std::nullopt;
                                           });
  ASSERT_TRUE(good.ok());
  EXPECT_EQ(*good, 42);
}

TEST_F(HttpTest, BodyThatBreaksOffCountsAsUnreadable) {
  // A Content-Length of 100 with only 10 bytes before the connection closes.
  const std::vector<std::pair<int, std::string>> cases = {
      {200, "Failed to parse response: error reading a body from connection"},
      {503, "Server error 503 Service Unavailable: "},
  };
  // The same broken body is judged by its status: with 200 the missing body is the failure, with
  // 503 the server error comes first and its body text is just left empty.
  for (const auto& [status, expected] : cases) {
    // The handler runs on a server thread and keeps its own copy of the status.
    server.on("GET", "/broken", [status = status](const httplib::Request&, httplib::Response& res) {
      res.status = status;
      res.set_content_provider(100, "text/plain", [](size_t, size_t, httplib::DataSink& sink) {
        sink.write("0123456789", 10);
        // Returning false ends the transfer after 10 of the 100 announced bytes.
        return false;
      });
    });
    const auto outcome = vx::http::get(client, server.url("/broken"));
    ASSERT_FALSE(outcome.ok());
    EXPECT_EQ(outcome.error().kind(), ErrorKind::BodyRead);
    // The status line had arrived before the body broke off, so the status stays available on the
    // error.
    EXPECT_EQ(outcome.error().status(), status);
    EXPECT_EQ(vx::http::expect_success(outcome).error(), expected);
  }
}

// ---- limits ----

TEST_F(HttpTest, BodyCapAppliesWithAndWithoutContentLength) {
  struct Case {
    std::size_t size;
    bool chunked;
    bool ok;
  };
  // The cap is 16, so the rows sit on it and one above it. Without chunking the length is
  // announced up front; with chunking the client learns it as the data arrives.
  const std::vector<Case> cases = {
      {16, false, true}, {17, false, false}, {16, true, true}, {17, true, false}};
  for (const auto& c : cases) {
    const std::string body(c.size, 'x');
    server.on("GET", "/blob", [&](const httplib::Request&, httplib::Response& res) {
      if (!c.chunked) {
        res.set_content(body, "application/octet-stream");
        return;
      }
      res.set_chunked_content_provider("application/octet-stream",
                                       [&](size_t, httplib::DataSink& sink) {
                                         // Sent as 8 bytes and then 8 or 9, so no single piece
                                         // exceeds the cap of 16. Just the running sum does, at 8
                                         // + 9 = 17.
                                         sink.write(body.data(), 8);
                                         sink.write(body.data() + 8, body.size() - 8);
                                         sink.done();
                                         return true;
                                       });
    });
    Request r;
    r.url = server.url("/blob");
    r.max_body = 16;
    const auto outcome = client.send(r);
    ASSERT_EQ(outcome.ok(), c.ok) << c.size << (c.chunked ? " chunked" : "");
    if (c.ok) {
      EXPECT_EQ(outcome->body, body);
    } else {
      // An oversized body is an error of its own and not a shortened success. With status 200 it
      // is worded as a parse failure, with the address added.
      EXPECT_EQ(outcome.error().kind(), ErrorKind::BodyTooLarge);
      EXPECT_EQ(
          vx::http::expect_success(outcome).error(),
          "Failed to parse response: response body exceeds the size limit for url (" + r.url + ")");
    }
  }
}

TEST_F(HttpTest, NoReplyWithinTheLimitIsANetworkError) {
  server.on("GET", "/slow", [&](const httplib::Request&, httplib::Response& res) {
    // Holds the reply until release() below, so nothing but the time limit can end the request.
    server.wait_for_release();
    res.set_content("late", "text/plain");
  });
  Request r;
  r.url = server.url("/slow");
  r.total_timeout = 200ms;  // a bound on the test, not something measured
  const auto outcome = client.send(r);
  // Released before the first ASSERT, which may leave the test early, so the handler is not still
  // waiting at that point.
  server.release();
  ASSERT_FALSE(outcome.ok());
  EXPECT_EQ(outcome.error().kind(), ErrorKind::Timeout);
  // The limit ran out before a status line came, so this timeout is a network error. The next test
  // has the same kind with a status and gets a different text.
  EXPECT_EQ(vx::http::expect_success(outcome).error(),
            "Network error: error sending request for url (" + r.url + ")");
}

TEST_F(HttpTest, BodyThatStallsPastTheLimitIsAParseFailure) {
  server.on("GET", "/stall", [&](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("application/json",
                                     [&](size_t offset, httplib::DataSink& sink) {
                                       // The first call sends five bytes, which delivers the
                                       // headers and the start of the body. The next call comes
                                       // with offset 5 and blocks.
                                       if (offset == 0) {
                                         sink.write("{\"a\":", 5);
                                         return true;
                                       }
                                       server.wait_for_release();
                                       return false;
                                     });
  });
  Request r;
  r.url = server.url("/stall");
  r.total_timeout = 200ms;
  const auto outcome = client.send(r);
  server.release();
  ASSERT_FALSE(outcome.ok());
  EXPECT_EQ(outcome.error().kind(), ErrorKind::Timeout);
  // The headers had arrived, so the timeout carries status 200. That status is what turns the text
  // into a parse failure instead of a network error.
  EXPECT_EQ(outcome.error().status(), 200);
  EXPECT_EQ(vx::http::expect_success(outcome).error(),
            "Failed to parse response: error decoding response body");
}

// A stop aborts a request wherever it waits: for the reply, halfway through the body, or before
// it was sent (the server then never hears of it). The server holds both replies for longer
// than the test runs, so only the stop can end them.
TEST_F(HttpTest, AStopAbortsTheRequestWhereverItWaits) {
  // Tells the stopper thread that the body is under way. A promise can be set and its future taken
  // once, which fits the single "body" row; a second such row would need a promise of its own.
  std::promise<void> body_started;
  server.on("GET", "/held", [&](const httplib::Request&, httplib::Response& res) {
    server.wait_for_release();
    res.set_content("late", "text/plain");
  });
  server.on("GET", "/stall", [&](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("application/json", [&](size_t offset, httplib::DataSink& sink) {
      if (offset == 0) {
        sink.write("{\"a\":", 5);
        body_started.set_value();
        return true;
      }
      server.wait_for_release();
      return false;
    });
  });
  struct Case {
    const char* path;
    const char* stop_when;  // "before", "request", "body"
  };
  const Case cases[] = {{"/held", "before"}, {"/held", "request"}, {"/stall", "body"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stop_when);
    // The log grows from row to row, so counts are compared with the value at the start of the
    // row: 0, 0 and 1 for the three rows.
    const std::size_t heard = server.request_count();
    std::stop_source stop;
    Request r;
    r.url = server.url(c.path);
    r.stop = stop.get_token();
    std::thread stopper;
    if (std::string_view(c.stop_when) == "before") {
      // The token is already stopped when send is called, and no thread is started.
      stop.request_stop();
    } else {
      // The stop has to come from another thread because send blocks this one. It waits for proof
      // that the request got far enough, the first body bytes or one more logged request, so no
      // sleep is needed.
      stopper = std::thread([&] {
        if (std::string_view(c.stop_when) == "body") body_started.get_future().wait();
        else server.wait_for_requests(heard + 1);
        stop.request_stop();
      });
    }
    const auto outcome = client.send(r);
    // Joined before the first ASSERT: if that left the test with the thread still joinable, its
    // destructor would terminate the process.
    if (stopper.joinable()) stopper.join();
    ASSERT_FALSE(outcome.ok());
    EXPECT_EQ(outcome.error().kind(), ErrorKind::Cancelled);
    // A stop is worded as a network error in all three rows, also when the body had already begun.
    // A timeout at that point gives a parse failure instead.
    EXPECT_EQ(vx::http::expect_success(outcome).error(),
              "Network error: request cancelled for url (" + r.url + ")");
    // A request stopped beforehand adds nothing to the log; the other two add one each.
    EXPECT_EQ(server.request_count(), heard + (std::string_view(c.stop_when) == "before" ? 0 : 1));
  }
  // Called after the last row, since an earlier release would let the held replies finish and end
  // a request without the stop.
  server.release();
}

// ---- what is refused before anything is sent ----

TEST_F(HttpTest, OnlyHttpAndHttpsAddressesAreAccepted) {
  struct Case {
    std::string url;
    ErrorKind kind;
    std::string text;
  };
  // A refused scheme and an address that cannot be parsed share the wording "builder error" and
  // differ in kind. The unparsable text is not repeated in the message, because there is no
  // address to show.
  const std::vector<Case> cases = {
      {"file:///etc/passwd", ErrorKind::SchemeRefused,
       "builder error for url (file:///etc/passwd)"},
      {"ftp://127.0.0.1/x", ErrorKind::SchemeRefused, "builder error for url (ftp://127.0.0.1/x)"},
      {"not a url", ErrorKind::Builder, "builder error"},
      // Plain http leaves the machine only for hosts the policy names; the query never shows.
      {"http://example.com/img.png?sig=secret", ErrorKind::SchemeRefused,
       "builder error for url (http://example.com/img.png)"},
  };
  for (const auto& c : cases) {
    const auto outcome = vx::http::get(client, c.url);
    ASSERT_FALSE(outcome.ok()) << c.url;
    EXPECT_EQ(outcome.error().kind(), c.kind) << c.url;
    EXPECT_EQ(outcome.error().to_string(), c.text);
    EXPECT_EQ(vx::http::expect_success(outcome).error(), "Network error: " + c.text);
  }
}

TEST_F(HttpTest, PlainHttpPolicyNamesTheHostsAllowed) {
  server.reply("GET", "/ok", 200, "fine");
  ClientSettings strict;
  // The test server is reached over plain http on loopback, which default settings allow. With
  // this off its address is refused like any other, and the empty log proves that nothing was
  // sent.
  strict.allow_plain_http_loopback = false;
  const auto refused = vx::http::get(Client(strict), server.url("/ok"));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().kind(), ErrorKind::SchemeRefused);
  EXPECT_EQ(server.request_count(), 0u);

  // Naming the host is enough by itself; the loopback switch is still off.
  strict.plain_http_hosts = {"127.0.0.1"};
  const auto allowed = vx::http::get(Client(strict), server.url("/ok"));
  ASSERT_TRUE(allowed.ok());
  EXPECT_EQ(allowed->body, "fine");
}

TEST_F(HttpTest, InvalidHeadersAreBuilderErrors) {
  Request r;
  r.url = server.url("/x");
  // A line break in the value would start a second header on the wire. The request is refused as a
  // whole, and the log stays empty.
  r.headers = {{"Authorization", "Bearer a\nInjected: 1"}};
  const auto outcome = client.send(r);
  ASSERT_FALSE(outcome.ok());
  EXPECT_EQ(outcome.error().to_string(), "builder error");
  EXPECT_EQ(server.request_count(), 0u);

  ClientSettings bad;
  // A space is not allowed in a header name. Default headers are checked when the client is built,
  // so the error comes from build and not from the first request.
  bad.default_headers = {{"Bad Name", "v"}};
  const auto built = Client::build(bad);
  ASSERT_FALSE(built.ok());
  EXPECT_EQ(built.error().kind(), ErrorKind::Builder);
  EXPECT_TRUE(Client::build(ClientSettings{}).ok());
}

// ---- what goes on the wire ----

TEST_F(HttpTest, JsonPostCarriesOnlyTheConventionalHeaders) {
  server.reply("POST", "/auth/refresh", 200, "{}");
  // 3u << 19 is 1,572,864, so the body is about 1.5 MiB. It has to arrive whole and without an
  // Expect header.
  const std::string json = R"({"refresh_token":")" + std::string(3u << 19, 'r') + R"("})";
  ASSERT_TRUE(vx::http::post_json(client, server.url("/auth/refresh"), json).ok());
  const auto sent = server.requests().at(0);
  EXPECT_EQ(sent.method, "POST");
  EXPECT_EQ(sent.body, json);
  EXPECT_EQ(sent.header("Content-Type"), "application/json");
  EXPECT_EQ(sent.header("Accept"), "*/*");
  EXPECT_FALSE(sent.has_header("Authorization"));
  EXPECT_FALSE(sent.has_header("Expect"));  // no 100-continue stall on larger bodies
  // There is no default User-Agent; the header appears when the settings name one, as in the next
  // test.
  EXPECT_FALSE(sent.has_header("User-Agent"));
}

TEST_F(HttpTest, CallerHeadersAndSettingsReachTheServer) {
  server.reply("GET", "/users/me", 200, "{}");
  ClientSettings settings;
  settings.user_agent = "Vexamora/1.0";
  // The caller writes "accept" in lower case while the default is spelled "Accept". Names are
  // compared without regard to case, so the two must not both be sent.
  const auto outcome =
      vx::http::get(Client(settings), server.url("/users/me"),
                    {{"Authorization", "Bearer tok"}, {"accept", "application/json"}});
  ASSERT_TRUE(outcome.ok());
  const auto sent = server.requests().at(0);
  EXPECT_EQ(sent.header("Authorization"), "Bearer tok");
  EXPECT_EQ(sent.headers.count("Accept"), 1u);  // the caller's replaces the default
  EXPECT_EQ(sent.header("Accept"), "application/json");
  EXPECT_EQ(sent.header("User-Agent"), "Vexamora/1.0");
  EXPECT_FALSE(sent.has_header("Content-Type"));
}

TEST_F(HttpTest, MethodsCarryTheirBodies) {
  struct Case {
    std::string method;
    std::string body;
  };
  // The PUT body starts with a NUL byte, and its length is given so that all five bytes are kept.
  // An implementation that treated bodies as C strings would send nothing.
  const std::vector<Case> cases = {{"GET", ""},
                                   {"PUT", std::string("\x00\x01png", 5)},
                                   {"PATCH", "p"},
                                   {"DELETE", ""},
                                   {"POST", ""}};
  for (const auto& c : cases) {
    server.on(c.method, "/m", [](const httplib::Request& req, httplib::Response& res) {
      // The handler echoes the method in a header that is read back in lower case below, which
      // also checks that reply headers are found regardless of case.
      res.set_header("X-Seen-Method", req.method);
      res.set_content("done", "text/plain");
    });
    Request r;
    r.method = c.method;
    r.url = server.url("/m");
    r.body = c.body;
    const auto outcome = client.send(r);
    ASSERT_TRUE(outcome.ok()) << c.method;
    EXPECT_EQ(outcome->header("x-seen-method"), c.method);
    // The log keeps the requests of earlier rows, so the current one is the last.
    const auto sent = server.requests().back();
    EXPECT_EQ(sent.method, c.method);
    EXPECT_EQ(sent.body, c.body) << c.method;
    EXPECT_FALSE(sent.has_header("Content-Type")) << c.method;  // none unless the caller names one
  }
}

TEST_F(HttpTest, PresignedPutSendsTheFileAndHidesTheQueryInErrors) {
  const std::string file("\x89PNG\r\n\x1a\n\x00\x00", 10);
  server.reply("PUT", "/bucket/shot.webp", 403, "denied");
  // The query acts as a credential here. It has to reach the server, which the count at the end of
  // this block confirms, but must be missing from the error text.
  const std::string url = server.url("/bucket/shot.webp?X-Amz-Signature=secret");
  const auto outcome =
      vx::http::error_for_status(vx::http::put_bytes(client, url, file, "image/png"));
  ASSERT_FALSE(outcome.ok());
  // error_for_status turns a 4xx reply into a "client error" and a 5xx reply into a "server
  // error". The reply body "denied" is not part of the text.
  EXPECT_EQ(outcome.error().to_string(), "HTTP status client error (403 Forbidden) for url (" +
                                             server.url("/bucket/shot.webp") + ")");
  const auto sent = server.requests().at(0);
  EXPECT_EQ(sent.body, file);
  EXPECT_EQ(sent.header("Content-Type"), "image/png");
  EXPECT_EQ(sent.query.count("X-Amz-Signature"), 1u);

  server.reply("POST", "/sync/log", 502, "");
  const auto server_error =
      vx::http::error_for_status(vx::http::post_json(client, server.url("/sync/log"), "{}"));
  EXPECT_EQ(server_error.error().to_string(),
            "HTTP status server error (502 Bad Gateway) for url (" + server.url("/sync/log") + ")");
  // The same path now answers 204, which passes through as a success although its body is empty.
  server.reply("POST", "/sync/log", 204, "");
  EXPECT_TRUE(
      vx::http::error_for_status(vx::http::post_json(client, server.url("/sync/log"), "{}")).ok());
}

// ---- redirects ----

TEST_F(HttpTest, RedirectsRewriteTheMethodAsBrowsersDo) {
  struct Case {
    int status;
    std::string method_after;
    bool body_kept;
  };
  // For 301, 302 and 303 the POST is followed by a GET without body or Content-Type. 307 and 308
  // repeat the POST with both.
  const std::vector<Case> cases = {{301, "GET", false},
                                   {302, "GET", false},
                                   {303, "GET", false},
                                   {307, "POST", true},
                                   {308, "POST", true}};
  // Both methods are registered for the target, so a wrong method shows in the check of the method
  // and not as a 404.
  server.on("GET", "/new", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("moved", "text/plain");
  });
  server.on("POST", "/new", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("moved", "text/plain");
  });
  for (const auto& c : cases) {
    server.on("POST", "/old", [status = c.status](const httplib::Request&, httplib::Response& res) {
      res.status = status;
      // The location is relative and has to be resolved against the address of the request; the
      // outcome then reports the final address.
      res.set_header("Location", "/new");
    });
    const std::size_t before = server.request_count();
    const auto outcome = vx::http::post_json(client, server.url("/old"), R"({"k":1})");
    ASSERT_TRUE(outcome.ok()) << c.status;
    EXPECT_EQ(outcome->body, "moved");
    EXPECT_EQ(outcome->url, server.url("/new"));
    const auto log = server.requests();
    // Each row adds exactly two entries, the first request and the one that followed the redirect.
    // Stopping the test here keeps back() below from reading the wrong one.
    ASSERT_EQ(log.size(), before + 2);
    const auto& followed = log.back();
    EXPECT_EQ(followed.method, c.method_after) << c.status;
    EXPECT_EQ(followed.body, c.body_kept ? R"({"k":1})" : "") << c.status;
    EXPECT_EQ(followed.has_header("Content-Type"), c.body_kept) << c.status;
  }
}

TEST_F(HttpTest, CredentialsStayWithTheirOrigin) {
  // Both servers run on the same machine at the same time and so differ in port. A different port
  // alone already makes another origin, and the Authorization header must not go there.
  TestServer other;
  other.reply("GET", "/b", 200, "b");
  server.reply("GET", "/b", 200, "b");
  server.on("GET", "/away", [&](const httplib::Request&, httplib::Response& res) {
    res.set_redirect(other.url("/b"));
  });
  server.on("GET", "/home",
            [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/b"); });

  ASSERT_TRUE(vx::http::get(client, server.url("/away"), {{"Authorization", "Bearer t"}}).ok());
  EXPECT_FALSE(other.requests().at(0).has_header("Authorization"));
  ASSERT_TRUE(vx::http::get(client, server.url("/home"), {{"Authorization", "Bearer t"}}).ok());
  // The relative redirect stays on the same server, so the header is sent again. back() is used
  // because the log also holds the requests before it.
  EXPECT_EQ(server.requests().back().header("Authorization"), "Bearer t");
}

TEST_F(HttpTest, RedirectsThatCannotBeFollowed) {
  server.on("GET", "/loop",
            [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/loop"); });
  server.on("GET", "/ftp", [](const httplib::Request&, httplib::Response& res) {
    res.set_redirect("ftp://127.0.0.1/file");
  });
  // "/loop" points to itself, so it ends when the client gives up following. "/ftp" leads to a
  // scheme the client does not follow. Both errors name the address that was asked for, not the
  // target of the redirect.
  for (const std::string path : {"/loop", "/ftp"}) {
    const auto outcome = vx::http::get(client, server.url(path));
    ASSERT_FALSE(outcome.ok()) << path;
    EXPECT_EQ(outcome.error().kind(), ErrorKind::Redirect);
    EXPECT_EQ(outcome.error().to_string(),
              "error following redirect for url (" + server.url(path) + ")");
  }

  Request r;
  r.url = server.url("/loop");
  // With following switched off a redirect is an ordinary success: the caller gets the 302 and its
  // Location header and can decide.
  r.follow_redirects = false;
  const auto unfollowed = client.send(r);
  ASSERT_TRUE(unfollowed.ok());
  EXPECT_EQ(unfollowed->status, 302);
  EXPECT_EQ(unfollowed->header("location"), "/loop");
}

// ---- text decoding ----

TEST(HttpBodyText, CharsetOfContentTypeDecidesTheDecoding) {
  struct Case {
    std::string what;
    std::string content_type;
    // Literals are split after a hex escape where the next letter is also a hex digit, such as "b"
    // or "c". The UTF-16 rows pass a length because they contain NUL bytes.
    std::string bytes;
    std::string text;
  };
  // The charset picks the decoder, and a missing or unknown one means UTF-8. Broken input never
  // fails but gives replacement characters: a cut-off four-byte sequence gives one, while C0 AF
  // gives two because neither byte can start a character. In UTF-16BE the pair D83D DE00 joins to
  // U+1F600, and the DC00 after it stands alone and is replaced.
  const std::vector<Case> cases = {
      {"no type means UTF-8", "", "caf\xC3\xA9", "caf\xC3\xA9"},
      {"one U+FFFD per broken sequence", "text/plain",
       "a\xF0\x9F\x98"
       "b\xC0\xAF"
       "c\xE2\x82",
       "a\xEF\xBF\xBD"
       "b\xEF\xBF\xBD\xEF\xBF\xBD"
       "c\xEF\xBF\xBD"},
      {"surrogate code points are not UTF-8", "text/plain", "\xED\xA0\x80",
       "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"latin1", "text/plain; charset=latin1", "caf\xE9", "caf\xC3\xA9"},
      {"quoted, upper case, web meaning of iso-8859-1", "text/html; charset=\"ISO-8859-1\"", "\x80",
       "\xE2\x82\xAC"},
      {"windows-1252", "text/plain;charset=windows-1252", "\x93hi\x94",
       "\xE2\x80\x9Chi\xE2\x80\x9D"},
      {"charset after another parameter", "text/plain; format=flowed; charset=latin1", "\xE9",
       "\xC3\xA9"},
      {"unknown charset falls back to UTF-8", "text/plain; charset=x-klingon", "caf\xC3\xA9",
       "caf\xC3\xA9"},
      {"not a media type", "charset=latin1", "caf\xE9", "caf\xEF\xBF\xBD"},
      {"utf-16le", "text/plain; charset=utf-16le", std::string("h\0i\0", 4), "hi"},
      {"utf-16be with a pair and a lone surrogate", "text/plain; charset=utf-16be",
       std::string("\xD8\x3D\xDE\x00\xDC\x00", 6), "\xF0\x9F\x98\x80\xEF\xBF\xBD"},
      {"a byte-order mark outranks the label", "text/plain; charset=latin1",
       "\xEF\xBB\xBF"
       "caf\xC3\xA9",
       "caf\xC3\xA9"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(vx::http::decode_text(c.bytes, c.content_type), c.text) << c.what;
}

// ---- multipart ----

TEST(HttpMultipart, BodyHasTheFormDataShape) {
  const std::string png("\x89PNG\0\x01", 6);
  // A fixed boundary makes the whole body predictable, so it can be compared byte for byte.
  vx::http::Multipart form("XyZ");
  // Parts appear in the order they are added. A quote in a file name is written as %22, since a
  // raw one would end the quoted name early, and an empty content type becomes
  // application/octet-stream.
  form.text("user_id", "u1")
      .file("file", "shot \"1\".png", "image/png", png)
      .file("raw", "a.bin", "", "z");
  EXPECT_EQ(form.content_type(), "multipart/form-data; boundary=XyZ");
  EXPECT_EQ(
      form.body(),
      "--XyZ\r\nContent-Disposition: form-data; name=\"user_id\"\r\n\r\nu1\r\n"
      "--XyZ\r\nContent-Disposition: form-data; name=\"file\"; filename=\"shot %221%22.png\"\r\n"
      "Content-Type: image/png\r\n\r\n" +
          png +
          "\r\n"
          "--XyZ\r\nContent-Disposition: form-data; name=\"raw\"; filename=\"a.bin\"\r\n"
          "Content-Type: application/octet-stream\r\n\r\nz\r\n"
          "--XyZ--\r\n");
  // Forms built without a boundary make their own, and two of them must differ.
  EXPECT_NE(vx::http::Multipart().boundary(), vx::http::Multipart().boundary());
}

TEST_F(HttpTest, MultipartUploadIsReadableByAServer) {
  server.reply("POST", "/upload", 201, "");
  vx::http::Multipart form;
  // The content holds a NUL byte, line breaks and dashes at the end, right before the delimiter
  // that also starts with dashes. The length of 11 keeps all of it.
  const std::string png("\x89PNG\r\n\x1a\n\x00--", 11);
  form.text("kind", "screenshot").file("file", "s.png", "image/png", png);
  ASSERT_TRUE(vx::http::post_multipart(client, server.url("/upload"), form).ok());
  // These are the parts as the server's own parser understood them, which checks the format
  // independently of the text comparison above. Plain text fields are listed here too.
  const auto files = server.requests().at(0).files;
  // Checked first because find on a missing name gives end(), which must not be dereferenced.
  ASSERT_EQ(files.count("kind"), 1u);
  EXPECT_EQ(files.find("kind")->second.content, "screenshot");
  ASSERT_EQ(files.count("file"), 1u);
  EXPECT_EQ(files.find("file")->second.filename, "s.png");
  EXPECT_EQ(files.find("file")->second.content_type, "image/png");
  EXPECT_EQ(files.find("file")->second.content, png);
}

// ---- threads ----

TEST_F(HttpTest, SendsFromSeveralThreadsShareNothing) {
  for (int t = 0; t < 4; ++t)
    server.reply("GET", "/t" + std::to_string(t), 200, "reply " + std::to_string(t));
  // Sized before the threads start and never resized. A thread writes to its own element alone, so
  // no lock is needed.
  std::vector<std::string> bodies(4);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 5; ++i) {
        const auto outcome = vx::http::get(client, server.url("/t" + std::to_string(t)));
        // An error is appended like a reply, so a failed request shows its text in the comparison
        // below instead of getting lost in the thread.
        bodies[t] += outcome.ok() ? outcome->body + ";" : outcome.error().to_string() + ";";
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < 4; ++t) {
    // Thread 2, for instance, must have collected "reply 2;" five times; a reply delivered to the
    // wrong thread would break the string.
    std::string expected;
    for (int i = 0; i < 5; ++i) expected += "reply " + std::to_string(t) + ";";
    EXPECT_EQ(bodies[t], expected);
  }
}

}  // namespace
