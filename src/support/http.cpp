/*
 * Sends HTTP requests through libcurl and turns replies and failures into values and texts.
 * Client::send checks settings, method, headers, address and the plain-http policy, then loops
 * over perform, following redirects itself so that each new address passes the same address
 * checks. perform sets up one easy handle and run_transfer drives it, while on_header and on_body
 * fill a Sink that becomes the Response. The request helpers build a Request and call send;
 * expect_success and decode_text turn its outcome into text for callers. The list of hosts allowed
 * over plain http is shared by all clients and guarded by a mutex.
 */
#include "support/http.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <random>

#include "support/runtime.hpp"
#include "support/unicode.hpp"

namespace vx::http {

using unicode::put_utf8;

namespace {

// Works on ASCII letters alone and ignores the locale, so names and hosts compare the same on
// every system; bytes from 0x80 up stay as they are.
char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), ascii_lower);
  return out;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f'; }

// The result is a view into the caller's text and must not outlive it. Text made only of blanks
// gives an empty view.
std::string_view trim(std::string_view text) {
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  return text;
}

// Error texts must not leak the query (presigned signatures) or fragment.
std::string without_query(std::string_view url) {
  // Cuts at whichever mark comes first, so /p?sig=1#x becomes /p. With neither mark present the
  // search gives npos and the whole text is kept.
  return std::string(url.substr(0, url.find_first_of("?#")));
}

// ---- curl start-up and handles ----

CURLcode global_init() {
  // A function-local static runs exactly once, even when threads race to the first request.
  static const CURLcode rc = curl_global_init(CURL_GLOBAL_DEFAULT);
  // The first result is kept, so a failed start is reported to every later caller and is not tried
  // again.
  return rc;
}

// With these deleters unique_ptr frees each libcurl object on every return path, the early error
// returns included.
struct EasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
struct MultiDeleter {
  void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};
using Easy = std::unique_ptr<CURL, EasyDeleter>;
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;
using Url = std::unique_ptr<CURLU, UrlDeleter>;
using Multi = std::unique_ptr<CURLM, MultiDeleter>;

// Copies the part because libcurl's buffer has to go back through curl_free. A part that is absent
// and one that could not be read both answer nullopt.
std::optional<std::string> url_part(CURLU* u, CURLUPart part, unsigned flags = 0) {
  char* raw = nullptr;
  if (curl_url_get(u, part, &raw, flags) != CURLUE_OK || raw == nullptr) return std::nullopt;
  std::string out(raw);
  curl_free(raw);
  return out;
}

// ---- addresses and the plain-http policy ----

struct Address {
  std::string text;  // normalised: lower-case host, no default port
  std::string scheme;
  // Lower-case. An IPv6 address keeps its brackets, which is the form is_loopback compares with.
  std::string host;
};

std::mutex g_plain_hosts_mutex;
// Entries are stored in lower case by allow_plain_http_host, so a lookup with a normalised host
// needs no further folding. Read and write it only under the mutex above.
std::vector<std::string> g_plain_hosts;

// Splits and normalises an address in one place, so that the policy check, the origin comparison
// and the transfer all work on the same text. Refuses what does not parse, schemes other than http
// and https, and an empty host.
Result<Address, Error> parse_address(std::string_view text) {
  Url u(curl_url());
  if (!u) return Err{Error(ErrorKind::Builder, {}, "out of memory")};
  const std::string owned(text);
  // The flag lets libcurl parse schemes it has no support for. They then reach the scheme test
  // below and come out as SchemeRefused rather than as a parsing failure.
  const CURLUcode rc =
      curl_url_set(u.get(), CURLUPART_URL, owned.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc != CURLUE_OK) return Err{Error(ErrorKind::Builder, {}, curl_url_strerror(rc))};
  Address a;
  a.scheme = lower(url_part(u.get(), CURLUPART_SCHEME).value_or(""));
  if (a.scheme != "http" && a.scheme != "https") {
    return Err{Error(ErrorKind::SchemeRefused, without_query(owned), "URL scheme is not allowed")};
  }
  a.host = lower(url_part(u.get(), CURLUPART_HOST).value_or(""));
  if (a.host.empty()) return Err{Error(ErrorKind::Builder, {}, "URL has no host")};
  // Written back so that the full text carries the same lower-case host as a.host.
  curl_url_set(u.get(), CURLUPART_HOST, a.host.c_str(), 0);
  // A port that is the scheme's default is left out: https with port 443 and https with no port
  // give the same text.
  a.text = url_part(u.get(), CURLUPART_URL, CURLU_NO_DEFAULT_PORT).value_or(owned);
  return a;
}

bool is_loopback(const std::string& host) {
  if (host == "localhost" || host == "[::1]") return true;
  // libcurl has already written numeric IPv4 forms as four dotted decimals.
  if (host.rfind("127.", 0) != 0) return false;
  return std::count(host.begin(), host.end(), '.') == 3 &&
         host.find_first_not_of("0123456789.") == std::string::npos;
}

// Three sources can allow a host: the client's loopback switch, the client's own list and the
// process-wide list. The host must already be in lower case, as parse_address leaves it.
bool plain_http_allowed(const ClientSettings& s, const std::string& host) {
  if (s.allow_plain_http_loopback && is_loopback(host)) return true;
  for (const auto& h : s.plain_http_hosts) {
    // The client's entries are kept as the caller wrote them, so they are folded here at each
    // comparison.
    if (lower(h) == host) return true;
  }
  std::lock_guard lock(g_plain_hosts_mutex);
  return std::find(g_plain_hosts.begin(), g_plain_hosts.end(), host) != g_plain_hosts.end();
}

// Answers nullopt when the address may be used; https passes without a look at the lists. send
// calls this for the first address and again for each redirect target.
std::optional<Error> check_policy(const ClientSettings& s, const Address& a) {
  if (a.scheme == "http" && !plain_http_allowed(s, a.host)) {
    return Error(ErrorKind::SchemeRefused, without_query(a.text),
                 "plain http to this host is refused");
  }
  return std::nullopt;
}

// ---- one transfer ----

struct Sink {
  std::size_t cap = 0;
  // Set by on_body so that perform can tell its own refusal from another write error.
  bool too_large = false;
  int status = 0;
  // True once the blank line after a final header block has been seen. perform uses it to tell a
  // failure before the reply from one in its body.
  bool headers_done = false;
  Headers headers;
  Bytes body;
};

// libcurl calls this once for each header line, the status line and the closing blank line
// included. The data has no terminating zero, hence the view with a length.
size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* sink = static_cast<Sink*>(user);
  const size_t n = size * count;
  std::string_view line(data, n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.rfind("HTTP/", 0) == 0) {
    // A new block: interim 1xx replies come before the final one.
    sink->headers.clear();
    sink->headers_done = false;
    // Takes the three characters after the first space, so "HTTP/1.1 404 Not Found" gives 404. A
    // line without a space gives 0.
    const size_t sp = line.find(' ');
    sink->status =
        sp == std::string_view::npos ? 0 : std::atoi(std::string(line.substr(sp + 1, 3)).c_str());
  } else if (line.empty()) {
    // The blank line after an interim 100 ends that block only; the final reply is still to come.
    if (sink->status >= 200) sink->headers_done = true;
  } else if ((line.front() == ' ' || line.front() == '\t') && !sink->headers.empty()) {
    // An old-style folded line continues the previous value and is joined to it with one space.
    sink->headers.back().second += ' ';
    sink->headers.back().second += trim(line);
  } else if (const size_t colon = line.find(':'); colon != std::string_view::npos) {
    // Names keep the case they came in and repeated names stay separate entries, so lookups have
    // to compare without regard to case.
    sink->headers.emplace_back(std::string(line.substr(0, colon)),
                               std::string(trim(line.substr(colon + 1))));
  }
  // Any other count would make libcurl fail the transfer, so a line that fits no form is skipped
  // and still counted as taken.
  return n;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* sink = static_cast<Sink*>(user);
  const size_t n = size * count;
  // Checked before appending, so the body never grows past the cap. With a cap of 10 and 6 bytes
  // held, a piece of 4 fits and a piece of 5 ends the transfer.
  if (sink->body.size() + n > sink->cap) {
    sink->too_large = true;
    return 0;  // aborts the transfer
  }
  sink->body.append(data, n);
  return n;
}

// What is sent to one address. send keeps a single Hop and redirect_hop changes it in place
// between transfers.
struct Hop {
  std::string method;
  Address address;
  Headers headers;
  Bytes body;
};

struct HopResult {
  Response response;
  // The redirect target as libcurl resolved it against the address just used, so a relative
  // Location is already absolute here.
  std::optional<std::string> location;
};

bool has_header(const Headers& headers, std::string_view name) {
  return std::any_of(headers.begin(), headers.end(),
                     [&](const auto& h) { return header_name_equals(h.first, name); });
}

bool carries_body(const Hop& hop) {
  // POST, PUT and PATCH count even with an empty body, so that a length of zero is sent; other
  // methods, such as DELETE, count only when there are bytes to send.
  return !hop.body.empty() || hop.method == "POST" || hop.method == "PUT" || hop.method == "PATCH";
}

std::string no_proxy_list() {
  // Loopback never goes through a proxy, whatever the environment says.
  std::string list = "localhost,127.0.0.0/8,::1";
  for (const char* name : {"no_proxy", "NO_PROXY"}) {
    if (const char* v = std::getenv(name); v != nullptr && *v != '\0') {
      list = std::string(v) + "," + list;
      break;
    }
  }
  return list;
}

// A stop aborts the transfer from two sides: the progress callback tells libcurl to give up
// the next time it runs, and the wake-up ends the wait for the socket at once rather than at
// libcurl's next progress call (up to a second on an idle connection).
struct Abort {
  CURLM* multi = nullptr;
  // Atomic because the stop callback may set it on another thread while the transfer loop reads
  // it.
  std::atomic<bool> stopped{false};
};

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  // Any value other than 0 makes libcurl end the transfer with CURLE_ABORTED_BY_CALLBACK.
  return static_cast<Abort*>(user)->stopped.load() ? 1 : 0;
}

// Runs one transfer on a multi handle of its own (nothing shared with other requests) so that
// the wait can be woken. `stopped` tells whether the stop ended it.
CURLcode run_transfer(CURL* h, const std::stop_token& stop, bool& stopped) {
  Multi multi(curl_multi_init());
  if (!multi) return CURLE_OUT_OF_MEMORY;
  // Must outlive both the stop callback and the transfer, which hold its address; that is why it
  // is declared outside the block below.
  Abort abort;
  abort.multi = multi.get();
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &abort);
  // Progress calls are off by default, and on_progress would never run without this.
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  if (curl_multi_add_handle(multi.get(), h) != CURLM_OK) return CURLE_FAILED_INIT;
  // Stays the answer only if the transfer ends without a completion message.
  CURLcode rc = CURLE_GOT_NOTHING;
  {
    // Destroyed before the handles: it waits for a callback running on another thread.
    std::stop_callback wake(stop, [&abort] {
      // The flag is set before the wake-up, so the loop finds it set when the wait ends. If the
      // stop was requested earlier, this runs at once, while the callback object is being built.
      abort.stopped = true;
      curl_multi_wakeup(abort.multi);
    });
    for (;;) {
      int running = 0;
      if (curl_multi_perform(multi.get(), &running) != CURLM_OK) {
        rc = CURLE_FAILED_INIT;
        break;
      }
      // Nothing is running any more, so the transfer's own result is waiting in the message queue.
      if (running == 0) {
        int left = 0;
        while (CURLMsg* msg = curl_multi_info_read(multi.get(), &left)) {
          if (msg->msg == CURLMSG_DONE) rc = msg->data.result;
        }
        break;
      }
      // Tested after perform, so a transfer that completes in the same round as a stop keeps its
      // result instead of being reported as aborted.
      if (abort.stopped) {
        rc = CURLE_ABORTED_BY_CALLBACK;
        break;
      }
      // libcurl shortens the wait to its own next timeout (connect and total limits).
      if (curl_multi_poll(multi.get(), nullptr, 0, 1000, nullptr) != CURLM_OK) {
        rc = CURLE_FAILED_INIT;
        break;
      }
    }
  }
  // The easy handle has to leave the multi handle before that one is cleaned up; the caller still
  // reads reply data from it.
  curl_multi_remove_handle(multi.get(), h);
  // Read after the callback object is gone, so no other thread can change it between here and the
  // return.
  stopped = abort.stopped;
  return rc;
}

// Makes one exchange with one address and does not follow redirects. The settings, headers and
// method are expected to have been checked by send.
Result<HopResult, Error> perform(const Hop& hop, const ClientSettings& s, std::size_t cap,
                                 std::optional<Millis> connect_timeout,
                                 std::optional<std::chrono::steady_clock::time_point> deadline,
                                 const std::stop_token& stop) {
  const std::string shown = without_query(hop.address.text);
  Millis remaining{0};
  if (deadline) {
    // Each hop gets what is left of the common deadline: with a limit of 10 seconds and 7 used by
    // earlier hops, this one has 3.
    remaining = std::chrono::duration_cast<Millis>(*deadline - std::chrono::steady_clock::now());
    // The cast drops fractions, so less than a millisecond counts as none. Zero must not go on to
    // libcurl, where it means no limit at all.
    if (remaining.count() <= 0) return Err{Error(ErrorKind::Timeout, shown, "time limit reached")};
  }
  Easy easy(curl_easy_init());
  if (!easy) return Err{Error(ErrorKind::Builder, {}, "curl_easy_init failed")};
  CURL* h = easy.get();

  curl_slist* raw_list = nullptr;
  auto add = [&](const std::string& line) {
    if (curl_slist* next = curl_slist_append(raw_list, line.c_str())) raw_list = next;
  };
  for (const auto& [name, value] : hop.headers) {
    // "Name:" alone would tell libcurl to drop the header; "Name;" sends it empty.
    add(value.empty() ? name + ";" : name + ": " + value);
  }
  // A name with nothing after the colon removes a header libcurl would add by itself, here its
  // catch-all Accept.
  if (!has_header(hop.headers, "Accept")) add("Accept:");
  // Keeps libcurl from announcing a larger body with Expect and then waiting for a 100 reply
  // before sending it.
  add("Expect:");
  // Without this libcurl would label a body of unstated type as form data.
  if (carries_body(hop) && !has_header(hop.headers, "Content-Type")) add("Content-Type:");
  // libcurl stores only the pointer, so the list has to live until the transfer is over.
  Slist list(raw_list);

  Sink sink;
  sink.cap = cap;
  std::array<char, CURL_ERROR_SIZE> errbuf{};
  const std::string no_proxy = no_proxy_list();

  curl_easy_setopt(h, CURLOPT_URL, hop.address.text.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);  // followed by hand, to check each hop
  // Keeps libcurl from using signals for its timeouts, which would not suit a process with several
  // threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  // The value 2 requires the certificate to name the host; the option above covers only the chain
  // of issuers.
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(h, CURLOPT_NOPROXY, no_proxy.c_str());
  // Keeps a proxy's own reply to CONNECT out of on_header, where it would look like a header block
  // from the server.
  curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf.data());
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, list.get());
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &sink);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
  // Lets libcurl refuse a reply by its declared length before reading it; on_body catches replies
  // that declare none. A cap too large for curl_off_t is not passed on, as the cast would turn it
  // negative.
  if (cap < static_cast<std::size_t>(INT64_MAX)) {
    curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(cap));
  }
  if (!s.user_agent.empty()) curl_easy_setopt(h, CURLOPT_USERAGENT, s.user_agent.c_str());
  if (connect_timeout) {
    // At least 1, because 0 would select libcurl's default connect limit instead of a very short
    // one.
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(std::max<Millis::rep>(1, connect_timeout->count())));
  }
  if (deadline) curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(remaining.count()));

  if (hop.method == "HEAD") {
    // Tells libcurl that no body follows. Changing only the method name would leave it waiting for
    // the length the reply declares.
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else if (carries_body(hop)) {
    // The size is given because a body may contain zero bytes and libcurl would otherwise measure
    // it as a C string. The body is not copied, so hop must stay unchanged until the transfer
    // ends.
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(hop.body.size()));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, hop.body.data());
    // Setting a body makes libcurl send POST, so any other method, a GET with a body included,
    // needs its name put in.
    if (hop.method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, hop.method.c_str());
  } else if (hop.method != "GET") {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, hop.method.c_str());
  }

  bool stopped = false;
  const CURLcode rc = run_transfer(h, stop, stopped);
  std::string detail = curl_easy_strerror(rc);
  // The buffer starts zeroed, so a first character means libcurl wrote a more specific text for
  // this transfer.
  if (errbuf[0] != '\0') detail += std::string(": ") + errbuf.data();

  if (rc != CURLE_OK) {
    // Comes first because an abort has an error code too and would otherwise be taken for a
    // connection or body failure.
    if (stopped) return Err{Error(ErrorKind::Cancelled, shown, "stopped before the reply was in")};
    // Adds the status only when the reply had got far enough. Error::to_string words a timeout
    // differently depending on whether one is present.
    auto fail = [&](ErrorKind kind) {
      Error e(kind, shown, detail);
      // libcurl refuses an oversized Content-Length while still reading the headers.
      if (sink.headers_done || (kind == ErrorKind::BodyTooLarge && sink.status >= 200))
        e.with_status(sink.status);
      return Err{std::move(e)};
    };
    // A refusal by on_body arrives as a plain write error, so the flag has to be looked at before
    // the code is classified further.
    if (sink.too_large || rc == CURLE_FILESIZE_EXCEEDED) return fail(ErrorKind::BodyTooLarge);
    if (rc == CURLE_OPERATION_TIMEDOUT) return fail(ErrorKind::Timeout);
    if (rc == CURLE_URL_MALFORMAT) return Err{Error(ErrorKind::Builder, {}, detail)};
    if (rc == CURLE_UNSUPPORTED_PROTOCOL)
      return Err{Error(ErrorKind::SchemeRefused, shown, detail)};
    // After the headers the failure lies in the body. What fails earlier, such as name lookup,
    // connecting or the TLS handshake, falls through to Connect.
    if (sink.headers_done) return fail(ErrorKind::BodyRead);
    return Err{Error(ErrorKind::Connect, shown, detail)};
  }

  HopResult out;
  long code = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code);
  out.response.status = static_cast<int>(code);
  out.response.headers = std::move(sink.headers);
  out.response.body = std::move(sink.body);
  out.response.url = hop.address.text;
  char* location = nullptr;
  if (curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &location) == CURLE_OK && location != nullptr) {
    // Copied here because the text belongs to the easy handle, which is freed on return.
    out.location = location;
  }
  return out;
}

bool is_redirect(int status) {
  // Other 3xx replies, 300 and 304 among them, go back to the caller as they are.
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Compares scheme, host and port. The default port is filled in on both sides, so a written port
// and an implied one match when they are equal; http and https on one host still differ.
bool same_origin(const Address& a, const Address& b) {
  auto origin = [](const Address& x) {
    Url u(curl_url());
    curl_url_set(u.get(), CURLUPART_URL, x.text.c_str(), 0);
    return x.scheme + "://" + x.host + ":" +
           url_part(u.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT).value_or("");
  };
  return origin(a) == origin(b);
}

// Rewrites the hop for the next address the way browsers and common clients do: 301/302/303
// turn a non-GET into a bodiless GET, 307/308 resend as is, and credentials stay behind when
// the origin changes.
void redirect_hop(Hop& hop, int status, Address next) {
  if (status == 301 || status == 302 || status == 303) {
    // HEAD stays HEAD, as turning it into GET would fetch a body nobody asked for.
    if (hop.method != "GET" && hop.method != "HEAD") hop.method = "GET";
    hop.body.clear();
    // These headers describe a body that is no longer sent.
    std::erase_if(hop.headers, [](const auto& h) {
      return header_name_equals(h.first, "Content-Type") ||
             header_name_equals(h.first, "Content-Length") ||
             header_name_equals(h.first, "Content-Encoding") ||
             header_name_equals(h.first, "Transfer-Encoding");
    });
  }
  if (!same_origin(hop.address, next)) {
    std::erase_if(hop.headers, [](const auto& h) {
      return header_name_equals(h.first, "Authorization") ||
             header_name_equals(h.first, "Cookie") ||
             header_name_equals(h.first, "Proxy-Authorization") ||
             header_name_equals(h.first, "WWW-Authenticate");
    });
  }
  // Done last, since the origin check above still needs the old address.
  hop.address = std::move(next);
}

// Accepts the token form HTTP requires of methods and header names: at least one character, and no
// space, colon, control character or byte above ASCII.
bool is_token(std::string_view text) {
  static constexpr std::string_view kSpecials = "!#$%&'*+-.^_`|~";
  if (text.empty()) return false;
  return std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
           kSpecials.find(c) != std::string_view::npos;
  });
}

// Stops at the first bad entry and answers nullopt when all pass. An empty value is accepted, and
// perform has its own way of sending one.
std::optional<Error> check_headers(const Headers& headers) {
  for (const auto& [name, value] : headers) {
    if (!is_valid_header_name(name)) return Error(ErrorKind::Builder, {}, "invalid header name");
    if (!is_valid_header_value(value)) return Error(ErrorKind::Builder, {}, "invalid header value");
  }
  return std::nullopt;
}

std::optional<Error> check_settings(const ClientSettings& s) {
  if (auto e = check_headers(s.default_headers)) return e;
  // The user agent is stored apart from the headers but ends up in a header line, so it follows
  // the same rule.
  if (!is_valid_header_value(s.user_agent))
    return Error(ErrorKind::Builder, {}, "invalid user agent");
  // Zero is allowed and makes the first redirect to be followed an error.
  if (s.max_redirects < 0) return Error(ErrorKind::Builder, {}, "negative redirect limit");
  return std::nullopt;
}

// ---- text decoding ----

constexpr char32_t kReplacement = 0xFFFD;

// Each maximal ill-formed subsequence becomes one U+FFFD (the WHATWG decoder's rule).
std::string decode_utf8(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  // needed is how many continuation bytes the current sequence takes and seen how many have come;
  // needed is 0 between characters. lo and hi bound the next continuation byte.
  int needed = 0, seen = 0;
  char32_t cp = 0;
  unsigned char lo = 0x80, hi = 0xBF;
  for (size_t i = 0; i < in.size();) {
    const auto b = static_cast<unsigned char>(in[i]);
    if (needed == 0) {
      ++i;
      if (b < 0x80) {
        out += static_cast<char>(b);
      } else if (b >= 0xC2 && b <= 0xDF) {
        needed = 1;
        cp = b & 0x1F;
      } else if (b >= 0xE0 && b <= 0xEF) {
        // After 0xE0 a second byte below 0xA0 would be an overlong form; after 0xED one above 0x9F
        // would be a surrogate.
        if (b == 0xE0) lo = 0xA0;
        if (b == 0xED) hi = 0x9F;
        needed = 2;
        cp = b & 0x0F;
      } else if (b >= 0xF0 && b <= 0xF4) {
        // After 0xF0 the raised lower bound shuts out overlong forms; after 0xF4 the lowered upper
        // bound keeps the result at or below U+10FFFF.
        if (b == 0xF0) lo = 0x90;
        if (b == 0xF4) hi = 0x8F;
        needed = 3;
        cp = b & 0x07;
      } else {
        // A stray continuation byte or one that can start no sequence: 0x80 to 0xC1, and 0xF5
        // upwards.
        put_utf8(out, kReplacement);
      }
      continue;
    }
    if (b < lo || b > hi) {
      // The byte starts over; it is not consumed here.
      needed = seen = 0;
      cp = 0;
      lo = 0x80;
      hi = 0xBF;
      // For E2 82 41 this writes one replacement for the first two bytes, and the next round reads
      // 41 as the letter A.
      put_utf8(out, kReplacement);
      continue;
    }
    ++i;
    // The narrower bounds apply to the second byte only, so the full range comes back after it.
    lo = 0x80;
    hi = 0xBF;
    // Each byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
    cp = (cp << 6) | (b & 0x3F);
    if (++seen == needed) {
      put_utf8(out, cp);
      needed = seen = 0;
      cp = 0;
    }
  }
  // Input that ends inside a sequence gives one replacement, however many of its bytes were there.
  if (needed != 0) put_utf8(out, kReplacement);
  return out;
}

// windows-1252 as browsers decode it; also what the labels latin1 and iso-8859-1 mean on the web.
std::string decode_windows_1252(std::string_view in) {
  static constexpr std::array<char16_t, 32> k80 = {
      0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
      0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
      0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};
  std::string out;
  // A first estimate only: a table entry of 0x0800 or more takes three bytes in UTF-8, and the
  // string grows if needed.
  out.reserve(in.size() * 2);
  for (const char c : in) {
    const auto b = static_cast<unsigned char>(c);
    // Only 0x80 to 0x9F go through the table. Every other byte is its own code point, so 0xE9
    // becomes U+00E9.
    put_utf8(out, (b >= 0x80 && b < 0xA0) ? k80[b - 0x80] : b);
  }
  return out;
}

// Expects the byte-order mark to have been removed; the caller states the order.
std::string decode_utf16(std::string_view in, bool big_endian) {
  std::string out;
  out.reserve(in.size());
  // Holds the first half of a surrogate pair until the next unit shows whether the second half
  // follows.
  std::optional<char16_t> lead;
  for (size_t i = 0; i + 1 < in.size(); i += 2) {
    const auto a = static_cast<unsigned char>(in[i]), b = static_cast<unsigned char>(in[i + 1]);
    const char16_t unit =
        big_endian ? static_cast<char16_t>((a << 8) | b) : static_cast<char16_t>((b << 8) | a);
    if (lead) {
      if (unit >= 0xDC00 && unit <= 0xDFFF) {
        // Each half gives ten bits: D83D DE00 is 0x10000 + 0xF400 + 0x200, which is U+1F600.
        put_utf8(out, 0x10000 + ((static_cast<char32_t>(*lead) - 0xD800) << 10) + (unit - 0xDC00));
        lead.reset();
        continue;
      }
      // The held half had no partner. It is replaced, and the current unit is then judged on its
      // own below, where it may itself start a new pair.
      put_utf8(out, kReplacement);
      lead.reset();
    }
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      lead = unit;
    } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
      put_utf8(out, kReplacement);
    } else {
      put_utf8(out, unit);
    }
  }
  // One replacement covers whatever is left over, be it a waiting half, a single odd byte or both.
  if (lead || in.size() % 2 != 0) put_utf8(out, kReplacement);
  return out;
}

enum class Charset { Utf8, Windows1252, Utf16Le, Utf16Be };

Charset charset_for_label(std::string_view label) {
  const std::string l = lower(trim(label));
  // Compared with the trimmed, lower-case label. The ASCII names are here because windows-1252
  // agrees with ASCII below 0x80.
  static constexpr std::array<std::string_view, 17> k1252 = {
      "windows-1252", "cp1252",          "x-cp1252", "iso-8859-1", "iso8859-1",     "iso88591",
      "iso_8859-1",   "iso_8859-1:1987", "latin1",   "l1",         "cp819",         "ibm819",
      "iso-ir-100",   "csisolatin1",     "ascii",    "us-ascii",   "ansi_x3.4-1968"};
  if (std::find(k1252.begin(), k1252.end(), l) != k1252.end()) return Charset::Windows1252;
  // A UTF-16 label that states no byte order is read as little-endian.
  if (l == "utf-16" || l == "utf-16le" || l == "unicode" || l == "ucs-2" || l == "csunicode" ||
      l == "iso-10646-ucs-2" || l == "unicodefeff") {
    return Charset::Utf16Le;
  }
  if (l == "utf-16be" || l == "unicodefffe") return Charset::Utf16Be;
  return Charset::Utf8;  // utf-8 and its aliases, and every label we do not know
}

// The charset parameter of a media type, quoted or not; nothing when the type does not parse.
std::optional<std::string> charset_param(std::string_view content_type) {
  const size_t semi = content_type.find(';');
  // With no semicolon the whole text is the type. One without a slash is not a media type, and its
  // parameters are then ignored.
  if (trim(content_type.substr(0, semi)).find('/') == std::string_view::npos) return std::nullopt;
  if (semi == std::string_view::npos) return std::nullopt;
  std::string_view rest = content_type.substr(semi + 1);
  while (!rest.empty()) {
    while (!rest.empty() && (is_space(rest.front()) || rest.front() == ';')) rest.remove_prefix(1);
    // Whichever comes first decides: an equals sign means a value follows, a semicolon or the end
    // means the parameter has none.
    const size_t eq = rest.find_first_of("=;");
    const std::string name = lower(trim(rest.substr(0, eq)));
    if (eq == std::string_view::npos || rest[eq] == ';') {
      // rest now begins with the semicolon, which the next round strips, so a parameter without a
      // value is skipped and the search goes on.
      rest = eq == std::string_view::npos ? std::string_view{} : rest.substr(eq);
      continue;
    }
    rest.remove_prefix(eq + 1);
    std::string value;
    if (!rest.empty() && rest.front() == '"') {
      size_t i = 1;
      for (; i < rest.size() && rest[i] != '"'; ++i) {
        // A backslash makes the next character literal, so an escaped quote joins the value
        // instead of ending it.
        if (rest[i] == '\\' && i + 1 < rest.size()) ++i;
        value += rest[i];
      }
      // Steps past the closing quote. If there is none, i already stands at the end, and the
      // minimum keeps the cut within the text.
      rest.remove_prefix(std::min(rest.size(), i + 1));
      const size_t next = rest.find(';');
      rest = next == std::string_view::npos ? std::string_view{} : rest.substr(next);
    } else {
      const size_t end = rest.find(';');
      value = std::string(trim(rest.substr(0, end)));
      rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end);
    }
    // The first charset parameter wins, even when its value is empty.
    if (name == "charset") return value;
  }
  return std::nullopt;
}

// ---- multipart ----

std::string random_boundary() {
  // Four groups of 16 hex digits and three dashes make 67 characters, within the 70 that multipart
  // allows for a boundary.
  std::random_device rd;
  std::string out;
  for (int i = 0; i < 4; ++i) {
    const std::uint64_t v = (static_cast<std::uint64_t>(rd()) << 32) | rd();
    // Sixteen digits and the terminating zero.
    char buf[17];
    std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(v));
    if (i > 0) out += '-';
    out += buf;
  }
  return out;
}

// Quotes in names are percent-escaped the way browsers send form data.
std::string quote_param(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    // A raw quote would end the parameter and a raw line break would end the header line, so a"b
    // is written as a%22b.
    if (c == '"')
      out += "%22";
    else if (c == '\r')
      out += "%0D";
    else if (c == '\n')
      out += "%0A";
    else
      out += c;
  }
  return out + "\"";
}

}  // namespace

// ---- public ----

bool header_name_equals(std::string_view a, std::string_view b) {
  // The sizes are compared first, since std::equal would otherwise read past the end of a shorter
  // b.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return ascii_lower(x) == ascii_lower(y);
         });
}

bool is_valid_header_name(std::string_view name) { return is_token(name); }

bool is_valid_header_value(std::string_view value) {
  return std::none_of(value.begin(), value.end(), [](char c) {
    // Without the cast, bytes from 0x80 up would be negative where char is signed and be refused
    // as control characters. Tab is allowed; carriage return, line feed and zero are not, so a
    // value cannot start another header line.
    const auto b = static_cast<unsigned char>(c);
    return (b < 0x20 && b != '\t') || b == 0x7F;
  });
}

std::optional<std::string> Response::header(std::string_view name) const {
  // Answers the first match only. A header that may be repeated has to be gathered from headers
  // itself.
  for (const auto& [n, v] : headers) {
    if (header_name_equals(n, name)) return v;
  }
  return std::nullopt;
}

// The query is cut off here, so no creator of an Error has to remember to do it.
Error::Error(ErrorKind kind, std::string url, std::string detail)
    : kind_(kind), url_(without_query(url)), detail_(std::move(detail)) {}

Error& Error::with_status(int status) {
  status_ = status;
  return *this;
}

// Gives the short text for the kind, with the address where one is known. The detail is not part
// of it and has to be asked for separately.
std::string Error::to_string() const {
  auto for_url = [&](std::string text) {
    return url_.empty() ? text : text + " for url (" + url_ + ")";
  };
  switch (kind_) {
    case ErrorKind::Builder:
    case ErrorKind::SchemeRefused:
      return for_url("builder error");
    case ErrorKind::Connect:
      return for_url("error sending request");
    case ErrorKind::Timeout:
      // No reply in time is a send failure; a body that stalls is one that did not decode.
      return status_ ? std::string(kDecodeFailure) : for_url("error sending request");
    case ErrorKind::Redirect:
      return for_url("error following redirect");
    case ErrorKind::BodyTooLarge:
      return for_url("response body exceeds the size limit");
    case ErrorKind::BodyRead:
      return "error reading a body from connection";
    case ErrorKind::Decode:
      return std::string(kDecodeFailure);
    case ErrorKind::Cancelled:
      return for_url("request cancelled");
    case ErrorKind::Status: {
      const int code = status_.value_or(0);
      // An error that carries no status counts as 0 and so takes the client wording.
      const char* prefix = code < 500 ? "HTTP status client error" : "HTTP status server error";
      return for_url(std::string(prefix) + " (" + status_line(code) + ")");
    }
  }
  return "error";
}

// Applies to all clients in the process from the next check on. It takes the bare host, without
// scheme or port, and adding one twice changes nothing.
void allow_plain_http_host(std::string host) {
  std::lock_guard lock(g_plain_hosts_mutex);
  g_plain_hosts.push_back(lower(host));
}

// Does not consult the plain-http policy: an http address gives its host even if send would refuse
// it. Unparsable addresses and other schemes give nullopt.
std::optional<std::string> host_of(std::string_view url) {
  auto address = parse_address(url);
  if (!address) return std::nullopt;
  return std::move(address->host);
}

Client::Client() = default;
Client::Client(ClientSettings settings) : settings_(std::move(settings)) {}

Result<Client, Error> Client::build(ClientSettings settings) {
  if (global_init() != CURLE_OK)
    return Err{Error(ErrorKind::Builder, {}, "libcurl failed to start")};
  // Reports bad settings when the client is made rather than at its first request.
  if (auto e = check_settings(settings)) return Err{std::move(*e)};
  return Client(std::move(settings));
}

Outcome Client::send(const Request& request) const {
  if (global_init() != CURLE_OK)
    return Err{Error(ErrorKind::Builder, {}, "libcurl failed to start")};
  // Repeated here because a client made by a constructor has not been through build.
  if (auto e = check_settings(settings_)) return Err{std::move(*e)};
  if (!is_token(request.method)) return Err{Error(ErrorKind::Builder, {}, "invalid method")};
  if (auto e = check_headers(request.headers)) return Err{std::move(*e)};
  auto address = parse_address(request.url);
  if (!address) return Err{address.take_error()};
  if (auto e = check_policy(settings_, *address)) return Err{std::move(*e)};

  // From here on a value in the request outranks the client's setting.
  const std::size_t cap = request.max_body.value_or(settings_.max_body);
  const bool follow = request.follow_redirects.value_or(settings_.follow_redirects);
  const auto connect_timeout =
      request.connect_timeout ? request.connect_timeout : settings_.connect_timeout;
  const auto total = request.total_timeout ? request.total_timeout : settings_.total_timeout;
  std::optional<std::chrono::steady_clock::time_point> deadline;
  // One deadline for the whole call, redirects included; the connect limit, in contrast, starts
  // afresh with each hop.
  if (total) deadline = std::chrono::steady_clock::now() + *total;
  // A token in the request that can be stopped takes precedence over the one from
  // current_stop_token.
  const std::stop_token stop = request.stop.stop_possible() ? request.stop : current_stop_token();
  if (stop.stop_requested())
    return Err{Error(ErrorKind::Cancelled, address->text, "stopped before the request was sent")};

  Hop hop{request.method, std::move(*address), request.headers, request.body};
  for (const auto& [name, value] : settings_.default_headers) {
    // A header in the request replaces the default of the same name. Since defaults are added one
    // at a time, a name listed twice among them is sent once, with its first value.
    if (!has_header(hop.headers, name)) hop.headers.emplace_back(name, value);
  }

  for (int redirects = 0;; ++redirects) {
    auto result = perform(hop, settings_, cap, connect_timeout, deadline, stop);
    if (!result) return Err{result.take_error()};
    HopResult& r = *result;
    // A redirect status without a target is an ordinary reply, and so is any redirect when
    // following is off.
    if (!follow || !is_redirect(r.response.status) || !r.location) return std::move(r.response);
    const std::string here = hop.address.text;
    // The counter holds the redirects already followed: with a limit of 2, two are followed and
    // the third is an error.
    if (redirects >= settings_.max_redirects)
      return Err{Error(ErrorKind::Redirect, here, "too many redirects")};
    auto next = parse_address(*r.location);
    // These errors name the address that sent the redirect, not the target it gave.
    if (!next) return Err{Error(ErrorKind::Redirect, here, next.error().detail())};
    if (auto e = check_policy(settings_, *next))
      return Err{Error(ErrorKind::Redirect, here, e->detail())};
    redirect_hop(hop, r.response.status, std::move(*next));
  }
}

Outcome get(const Client& client, std::string url, Headers extra) {
  Request r;
  r.url = std::move(url);
  r.headers = std::move(extra);
  return client.send(r);
}

Outcome post_json(const Client& client, std::string url, std::string json_text, Headers extra) {
  Request r;
  r.method = "POST";
  r.url = std::move(url);
  r.headers.emplace_back("Content-Type", "application/json");
  // The extra headers are added after the content type and do not replace it, so a second
  // Content-Type in extra would be a second line.
  for (auto& h : extra) r.headers.push_back(std::move(h));
  r.body = std::move(json_text);
  return client.send(r);
}

Outcome put_bytes(const Client& client, std::string url, Bytes body, std::string content_type,
                  Headers extra) {
  Request r;
  r.method = "PUT";
  r.url = std::move(url);
  r.headers.emplace_back("Content-Type", std::move(content_type));
  for (auto& h : extra) r.headers.push_back(std::move(h));
  r.body = std::move(body);
  return client.send(r);
}

Outcome post_multipart(const Client& client, std::string url, const Multipart& form,
                       Headers extra) {
  Request r;
  r.method = "POST";
  r.url = std::move(url);
  // Must come from the same form as the body below, because the receiver finds the parts by this
  // boundary.
  r.headers.emplace_back("Content-Type", form.content_type());
  for (auto& h : extra) r.headers.push_back(std::move(h));
  r.body = form.body();
  return client.send(r);
}

Outcome error_for_status(Outcome outcome) {
  // The reply's body is dropped with the outcome here; callers that want its text should use
  // expect_success instead. An outcome that is already an error passes through.
  if (outcome && outcome->status >= 400 && outcome->status <= 599) {
    return Err{Error(ErrorKind::Status, outcome->url).with_status(outcome->status)};
  }
  return outcome;
}

std::string_view reason_phrase(int status) {
  struct Phrase {
    int code;
    std::string_view text;
  };
  // The IANA registry's phrases, plus 418 as common clients keep it; 306 is registered as
  // unused and so has none.
  static constexpr Phrase kPhrases[] = {
      {100, "Continue"},
      {101, "Switching Protocols"},
      {102, "Processing"},
      {103, "Early Hints"},
      {200, "OK"},
      {201, "Created"},
      {202, "Accepted"},
      {203, "Non-Authoritative Information"},
      {204, "No Content"},
      {205, "Reset Content"},
      {206, "Partial Content"},
      {207, "Multi-Status"},
      {208, "Already Reported"},
      {226, "IM Used"},
      {300, "Multiple Choices"},
      {301, "Moved Permanently"},
      {302, "Found"},
      {303, "See Other"},
      {304, "Not Modified"},
      {305, "Use Proxy"},
      {307, "Temporary Redirect"},
      {308, "Permanent Redirect"},
      {400, "Bad Request"},
      {401, "Unauthorized"},
      {402, "Payment Required"},
      {403, "Forbidden"},
      {404, "Not Found"},
      {405, "Method Not Allowed"},
      {406, "Not Acceptable"},
      {407, "Proxy Authentication Required"},
      {408, "Request Timeout"},
      {409, "Conflict"},
      {410, "Gone"},
      {411, "Length Required"},
      {412, "Precondition Failed"},
      {413, "Content Too Large"},
      {414, "URI Too Long"},
      {415, "Unsupported Media Type"},
      {416, "Range Not Satisfiable"},
      {417, "Expectation Failed"},
      {418, "I'm a teapot"},
      {421, "Misdirected Request"},
      {422, "Unprocessable Content"},
      {423, "Locked"},
      {424, "Failed Dependency"},
      {425, "Too Early"},
      {426, "Upgrade Required"},
      {428, "Precondition Required"},
      {429, "Too Many Requests"},
      {431, "Request Header Fields Too Large"},
      {451, "Unavailable For Legal Reasons"},
      {500, "Internal Server Error"},
      {501, "Not Implemented"},
      {502, "Bad Gateway"},
      {503, "Service Unavailable"},
      {504, "Gateway Timeout"},
      {505, "HTTP Version Not Supported"},
      {506, "Variant Also Negotiates"},
      {507, "Insufficient Storage"},
      {508, "Loop Detected"},
      {510, "Not Extended"},
      {511, "Network Authentication Required"},
  };
  for (const Phrase& p : kPhrases) {
    if (p.code == status) return p.text;
  }
  // An unlisted code gives an empty view, which status_line replaces with a text of its own.
  return {};
}

std::string status_line(int status) {
  const std::string_view phrase = reason_phrase(status);
  return std::to_string(status) + " " +
         std::string(phrase.empty() ? "<unknown status code>" : phrase);
}

std::string decode_text(std::string_view bytes, std::string_view content_type) {
  // A byte-order mark outranks the declared charset.
  if (bytes.substr(0, 3) == "\xEF\xBB\xBF") return decode_utf8(bytes.substr(3));
  // The mark is cut off before decoding, so it does not turn up as a character at the start of the
  // text.
  if (bytes.substr(0, 2) == "\xFE\xFF") return decode_utf16(bytes.substr(2), true);
  if (bytes.substr(0, 2) == "\xFF\xFE") return decode_utf16(bytes.substr(2), false);
  const auto label = charset_param(content_type);
  // No charset parameter means UTF-8, just as an unknown label does.
  switch (label ? charset_for_label(*label) : Charset::Utf8) {
    case Charset::Windows1252:
      return decode_windows_1252(bytes);
    case Charset::Utf16Le:
      return decode_utf16(bytes, false);
    case Charset::Utf16Be:
      return decode_utf16(bytes, true);
    case Charset::Utf8:
      break;
  }
  return decode_utf8(bytes);
}

std::string body_text(const Response& response) {
  return decode_text(response.body, response.header("Content-Type").value_or(""));
}

std::string parse_failure(std::string_view what) {
  return "Failed to parse response: " + std::string(what);
}

Result<Response> expect_success(Outcome outcome) {
  if (!outcome) {
    const Error e = outcome.take_error();
    if (const auto status = e.status()) {
      // A success status on an error means the reply began well and its body then failed, which is
      // worded as a parsing failure. With another status no body is at hand, so the text ends
      // after the colon.
      if (*status >= 200 && *status <= 299) return Err{parse_failure(e.to_string())};
      return Err{"Server error " + status_line(*status) + ": "};
    }
    return Err{"Network error: " + e.to_string()};
  }
  if (!outcome->is_success()) {
    // The server's own message is decoded by its declared charset and added in full.
    return Err{"Server error " + status_line(outcome->status) + ": " + body_text(*outcome)};
  }
  return std::move(outcome).value();
}

Result<std::string> expect_success_text(Outcome outcome) {
  Result<Response> ok = expect_success(std::move(outcome));
  if (!ok) return Err{ok.take_error()};
  return body_text(*ok);
}

Multipart::Multipart() : boundary_(random_boundary()) {}
// The given boundary must not occur in any part's data, or the receiver would split the part
// there.
Multipart::Multipart(std::string boundary) : boundary_(std::move(boundary)) {}

Multipart& Multipart::text(std::string name, std::string value) {
  // With no file name set, body writes neither a filename nor a Content-Type for this part.
  parts_.push_back(Part{std::move(name), std::nullopt, {}, std::move(value)});
  return *this;
}

Multipart& Multipart::file(std::string name, std::string filename, std::string content_type,
                           Bytes data) {
  if (content_type.empty()) content_type = "application/octet-stream";
  parts_.push_back(
      Part{std::move(name), std::move(filename), std::move(content_type), std::move(data)});
  return *this;
}

std::string Multipart::content_type() const { return "multipart/form-data; boundary=" + boundary_; }

Bytes Multipart::body() const {
  Bytes out;
  for (const Part& p : parts_) {
    // Each part is a boundary line, its headers, a blank line and the data as it is. The line
    // break after the data belongs to the next boundary, so the receiver does not count it as
    // content.
    out += "--" + boundary_ + "\r\n";
    out += "Content-Disposition: form-data; name=" + quote_param(p.name);
    if (p.filename) out += "; filename=" + quote_param(*p.filename);
    out += "\r\n";
    if (p.filename) out += "Content-Type: " + p.content_type + "\r\n";
    out += "\r\n";
    out += p.data;
    out += "\r\n";
  }
  // The two trailing dashes mark the end of the form; one without parts consists of this line
  // alone.
  out += "--" + boundary_ + "--\r\n";
  return out;
}

}  // namespace vx::http
