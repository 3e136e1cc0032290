#pragma once
// Blocking HTTP client over libcurl, and the conventions every service request follows.
// One easy handle per request: nothing (connections, cookies, DNS cache) is shared between
// two sends. Async callers run `send` on the runtime's blocking pool.
#include <chrono>
#include <cstddef>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/result.hpp"

namespace vx::http {

// Raw octets; std::string is only the container.
using Bytes = std::string;
// Ordered name/value pairs; names compare case-insensitively.
using Headers = std::vector<std::pair<std::string, std::string>>;
using Millis = std::chrono::milliseconds;

bool header_name_equals(std::string_view a, std::string_view b);
// A header name is an RFC 9110 token; a value holds no control character but the tab, no DEL.
bool is_valid_header_name(std::string_view name);
bool is_valid_header_value(std::string_view value);

struct Request {
  std::string method = "GET";
  std::string url;
  Headers headers;
  Bytes body;
  // Unset fields take the client's settings.
  std::optional<Millis> connect_timeout;
  std::optional<Millis> total_timeout;  // from the start until the body has been read
  std::optional<std::size_t> max_body;
  std::optional<bool> follow_redirects;
  // Aborts the request once signalled. Left empty: the stop token of the runtime whose thread
  // sends it (vx::current_stop_token()), so a stopping program never waits on the network.
  std::stop_token stop;
};

struct Response {
  int status = 0;
  Headers headers;
  Bytes body;
  std::string url;  // the address that answered, after redirects

  // First value of the header, case-insensitive name.
  std::optional<std::string> header(std::string_view name) const;
  bool is_success() const { return status >= 200 && status <= 299; }
};

enum class ErrorKind {
  Builder,        // unparsable address, bad method or header, client settings invalid
  SchemeRefused,  // not http/https, or plain http to a host the policy does not allow
  Connect,        // no connection, TLS failure, request not sent, no reply
  Timeout,        // a time limit ran out (before or after the status arrived)
  Redirect,       // a redirect that cannot or may not be followed, or too many
  BodyTooLarge,   // the reply body passed the size cap
  BodyRead,       // the reply body broke off
  Decode,         // the body is not what the caller expected
  Status,         // an error status turned into an error by `error_for_status`
  Cancelled,      // the request's stop token was signalled before the reply was in
};

class Error {
 public:
  Error(ErrorKind kind, std::string url = {}, std::string detail = {});

  ErrorKind kind() const { return kind_; }
  // The address involved, without its query and fragment (presigned addresses carry secrets
  // there); empty when the failure names no address.
  const std::string& url() const { return url_; }
  // The underlying wording (libcurl's or ours) for logs; not part of `to_string`.
  const std::string& detail() const { return detail_; }
  // The reply's status when it had arrived before the failure (a body that broke off).
  std::optional<int> status() const { return status_; }
  Error& with_status(int status);

  // One line in the wording that callers show: "error sending request for url (...)" etc.
  std::string to_string() const;

 private:
  ErrorKind kind_;
  std::string url_;
  std::string detail_;
  std::optional<int> status_;
};

using Outcome = Result<Response, Error>;

struct ClientSettings {
  Headers default_headers = {{"Accept", "*/*"}};  // a request's own header of that name wins
  std::string user_agent;                         // empty: no User-Agent is sent
  std::optional<Millis> connect_timeout = Millis(10'000);
  std::optional<Millis> total_timeout = Millis(120'000);
  std::size_t max_body = 32u << 20;
  bool follow_redirects = true;
  int max_redirects = 10;
  // Plain http goes only to loopback (when allowed) and to the hosts named here or through
  // `allow_plain_http_host`; everything else must be https.
  bool allow_plain_http_loopback = true;
  std::vector<std::string> plain_http_hosts;
};

// Adds a host (compared case-insensitively, no port) to which every client may speak plain
// http: the configured service address when it is not https. Process-wide, thread-safe.
void allow_plain_http_host(std::string host);
// The host of an http or https address as the policy compares it (lower case, no port); nothing
// for an address that does not parse.
std::optional<std::string> host_of(std::string_view url);

class Client {
 public:
  Client();
  explicit Client(ClientSettings settings);
  // Checks the settings and libcurl's start-up; "Failed to build HTTP client: {}" takes its text.
  static Result<Client, Error> build(ClientSettings settings);

  const ClientSettings& settings() const { return settings_; }

  // Blocks until the reply and its whole body are in, or a failure. Safe from any thread.
  Outcome send(const Request& request) const;

 private:
  ClientSettings settings_;
};

// Requests shaped once for every feature: a body goes with its Content-Type, nothing else
// is added (no Authorization unless the caller passes it in `extra`).
Outcome get(const Client& client, std::string url, Headers extra = {});
Outcome post_json(const Client& client, std::string url, std::string json_text, Headers extra = {});
Outcome put_bytes(const Client& client, std::string url, Bytes body, std::string content_type,
                  Headers extra = {});

// A reply with a status from 400 to 599 becomes a Status error:
// "HTTP status client error (404 Not Found) for url (...)". Other replies pass through.
Outcome error_for_status(Outcome outcome);

// "Unauthorized" for 401; empty for a code without a standard phrase.
std::string_view reason_phrase(int status);
// "401 Unauthorized", "599 <unknown status code>".
std::string status_line(int status);

// The body as UTF-8 text, decoded by the charset of Content-Type (UTF-8 when none or unknown;
// malformed input becomes U+FFFD). A byte-order mark picks the encoding and is dropped.
std::string body_text(const Response& response);
std::string decode_text(std::string_view bytes, std::string_view content_type);

inline constexpr std::string_view kDecodeFailure = "error decoding response body";

// The service request conventions:
//   no reply                    -> "Network error: {}"
//   status 200..299             -> the response (its body raw)
//   a 2xx body that broke off   -> "Failed to parse response: {}"
//   any other status            -> "Server error {code} {reason}: {body text}"
//                                  (a body that cannot be read counts as empty)
Result<Response> expect_success(Outcome outcome);
Result<std::string> expect_success_text(Outcome outcome);
// "Failed to parse response: {what}".
std::string parse_failure(std::string_view what = kDecodeFailure);

// expect_success, then `parse(const Bytes&) -> std::optional<T>`; nothing parsed gives
// "Failed to parse response: error decoding response body".
template <class T, class Parse>
Result<T> expect_success_parsed(Outcome outcome, Parse&& parse) {
  Result<Response> ok = expect_success(std::move(outcome));
  if (!ok) return Err{ok.take_error()};
  std::optional<T> parsed = parse(ok->body);
  if (!parsed) return Err{parse_failure()};
  return std::move(*parsed);
}

// A multipart/form-data body of text fields and file parts, in the order added.
class Multipart {
 public:
  Multipart();  // a random boundary
  explicit Multipart(std::string boundary);

  Multipart& text(std::string name, std::string value);
  // An empty content type sends "application/octet-stream".
  Multipart& file(std::string name, std::string filename, std::string content_type, Bytes data);

  const std::string& boundary() const { return boundary_; }
  std::string content_type() const;  // "multipart/form-data; boundary=..."
  Bytes body() const;

 private:
  struct Part {
    std::string name;
    std::optional<std::string> filename;
    std::string content_type;
    Bytes data;
  };
  std::string boundary_;
  std::vector<Part> parts_;
};

Outcome post_multipart(const Client& client, std::string url, const Multipart& form,
                       Headers extra = {});

}  // namespace vx::http
