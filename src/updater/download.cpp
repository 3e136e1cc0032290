/*
 * Downloads a package by asking for one byte range after another and appending each reply to a
 * single buffer until it reaches the total the server stated. A partial reply is accepted when its
 * Content-Range starts where the buffer ends and agrees with its own body and the earlier total.
 * The observer is called on the downloading thread: Started once, Progress for each non-empty
 * piece, and Finished only after success. progress_payload turns such an event into JSON for the
 * page.
 */
#include "updater/download.hpp"

#include <charconv>

namespace vx::updater {

namespace {

struct ContentRange {
  std::uint64_t first = 0, last = 0, total = 0;
};

// "bytes 0-1023/4096"; an unknown total ("*") is not accepted.
std::optional<ContentRange> parse_content_range(std::string_view v) {
  if (!v.starts_with("bytes ")) return std::nullopt;
  v.remove_prefix(6);
  ContentRange r;
  // Reads one number up to `stop`, or to the end when `stop` is 0, and drops it from `v`. The
  // field must be digits throughout: "10x", an empty field or a value beyond 64 bits fails.
  auto read = [&v](std::uint64_t& out, char stop) {
    const auto end = stop ? v.find(stop) : v.size();
    if (end == std::string_view::npos || end == 0) return false;
    const auto [p, ec] = std::from_chars(v.data(), v.data() + end, out);
    if (ec != std::errc() || p != v.data() + end) return false;
    v.remove_prefix(stop ? end + 1 : end);
    return true;
  };
  // The reads consume `v`, so their order is the header's order. Refusing last < first keeps the
  // later last - first + 1 from wrapping.
  if (!read(r.first, '-') || !read(r.last, '/') || !read(r.total, 0) || r.last < r.first) return std::nullopt;
  return r;
}

}  // namespace

json::Value progress_payload(const DownloadEvent& event) {
  switch (event.kind) {
    case DownloadEvent::Kind::Started:
      return json::Value::object(
          {{"event", "Started"}, {"data", json::Value::object({{"contentLength", event.content_length}})}});
    case DownloadEvent::Kind::Progress:
      return json::Value::object(
          {{"event", "Progress"}, {"data", json::Value::object({{"chunkLength", event.chunk_length}})}});
    case DownloadEvent::Kind::Finished:
      break;
  }
  return json::Value::object({{"event", "Finished"}, {"data", json::Value::object()}});
}

Result<http::Bytes> download_package(const http::Client& client, const std::string& url,
                                     const DownloadLimits& limits, const DownloadObserver& observe) {
  if (!url.starts_with("https://") && !url.starts_with("http://")) {
    return Err{"Refusing to download the update from " + url + ": only http and https are allowed"};
  }
  // A limit of 256 << 20 reads "256 MiB"; one that is not a whole number of MiB is given in bytes.
  const std::string too_large =
      "The update package is larger than " +
      (limits.max_bytes % (1u << 20) == 0 ? std::to_string(limits.max_bytes >> 20) + " MiB"
                                          : std::to_string(limits.max_bytes) + " bytes");
  http::Bytes body;
  std::optional<std::uint64_t> total;
  bool started = false;
  // The total is unknown before the first reply, so at least one request is made.
  while (!total || body.size() < *total) {
    const std::uint64_t first = body.size();
    http::Request request;
    request.url = url;
    // Both ends of a range are inclusive, hence the - 1: with 1 MiB pieces the first is 0-1048575
    // and the next starts at 1048576.
    request.headers = {{"Range", "bytes=" + std::to_string(first) + "-" +
                                     std::to_string(first + limits.piece - 1)}};
    request.connect_timeout = limits.connect_timeout;
    request.total_timeout = limits.piece_timeout;
    // The cap is the whole package's, not one piece's, because a server that ignores ranges sends
    // everything at once.
    request.max_body = limits.max_bytes;
    http::Outcome outcome = client.send(request);
    if (!outcome) {
      if (outcome.error().kind() == http::ErrorKind::BodyTooLarge) return Err{too_large};
      return Err{"Failed to download the update: " + outcome.error().to_string()};
    }
    const http::Response& r = *outcome;
    std::size_t piece_size = r.body.size();
    // A 200 is accepted at offset 0 alone; later it would append the whole package to the bytes
    // already held.
    if (r.status == 200 && first == 0) {
      total = r.body.size();  // ranges not supported: this is the whole package
    } else if (r.status == 206) {
      const auto range = parse_content_range(r.header("Content-Range").value_or(""));
      // A changed total means the file changed between requests. An empty piece is refused because
      // the buffer would not grow and the loop would repeat the same request.
      if (!range || range->first != first || range->last - range->first + 1 != r.body.size() ||
          (total && *total != range->total) || range->total > limits.max_bytes ||
          r.body.empty()) {
        if (range && range->total > limits.max_bytes) return Err{too_large};
        return Err{std::string("Failed to download the update: the server sent an inconsistent range")};
      }
      total = range->total;
    } else {
      return Err{"Failed to download the update: server answered " + http::status_line(r.status)};
    }
    if (*total > limits.max_bytes) return Err{too_large};
    if (!started) {
      started = true;
      if (observe) observe({DownloadEvent::Kind::Started, total, 0});
    }
    body += r.body;
    if (observe && piece_size > 0) observe({DownloadEvent::Kind::Progress, std::nullopt, piece_size});
    if (*total == 0) break;
  }
  if (observe) observe({DownloadEvent::Kind::Finished, std::nullopt, 0});
  return body;
}

}  // namespace vx::updater
