/*
 * Downloads watermark pictures and turns them into data URIs, for the page or for watermark.json.
 * An address must pass check_image_address before the first request, and each redirect target must
 * pass it again, so redirects are followed by hand in attempt instead of by the HTTP client.
 * download_watermark_image wraps that in retries with growing pauses. cache_watermark_locally
 * downloads first and takes the file lock afterwards, so a slow server does not hold up other
 * changes to the list.
 */
#include "watermark/remote_images.hpp"

#include <algorithm>
#include <optional>

#include "support/base64.hpp"
#include "support/files.hpp"
#include "support/log.hpp"
#include "support/runtime.hpp"
#include "support/text.hpp"
#include "support/unicode.hpp"
#include "support/web_url.hpp"
#include "watermark/local_store.hpp"

namespace vx::watermark {

namespace {

bool ends_with(std::string_view text, std::string_view end) {
  return text.size() >= end.size() && text.substr(text.size() - end.size()) == end;
}

bool allowed_host(const std::string& host, const ImageHosts& hosts) {
  if (std::find(hosts.exact.begin(), hosts.exact.end(), host) != hosts.exact.end()) return true;
  // An empty suffix would match any host, so it has to be ruled out first.
  return !hosts.suffix.empty() && ends_with(host, hosts.suffix);
}

bool is_redirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

std::string send_failure(const http::Error& e) {
  // A failure after the status line arrived is one of reading the body.
  if (e.status()) return vx::fmt("Failed to read watermark image: {}", e.to_string());
  return vx::fmt("Failed to download watermark image: {}", e.to_string());
}

std::string redirect_failure(const std::string& from, std::string why) {
  return send_failure(http::Error(http::ErrorKind::Redirect, from, std::move(why)));
}

// One attempt: a GET of `url`, each redirect checked before it is followed. The body, or the
// attempt's failure text.
Result<std::string> attempt(const ImageHosts& hosts, const http::Client& client, const std::string& url) {
  std::string current = url;
  // One deadline covers the whole chain of redirects: each request gets the time that is left.
  // That can be zero or negative after slow hops, hence the minimum of one millisecond below.
  const auto deadline = std::chrono::steady_clock::now() + kAttemptLimit;
  for (int hops = 0;; ++hops) {
    http::Request request;
    request.url = current;
    request.follow_redirects = false;
    request.connect_timeout = kConnectLimit;
    request.total_timeout = std::max(http::Millis(1), std::chrono::duration_cast<http::Millis>(
                                                          deadline - std::chrono::steady_clock::now()));
    // Filled from inside the callback, hence the optional; block_in_place wraps the send because
    // it blocks the thread.
    std::optional<http::Outcome> outcome;
    block_in_place([&] { outcome.emplace(client.send(request)); });
    if (!*outcome) return Err{send_failure(outcome->error())};
    http::Response& response = **outcome;
    const auto location = response.header("Location");
    // A redirect status without a Location header is not followed and falls through to the success
    // test.
    if (is_redirect(response.status) && location) {
      // `hops` counts the redirects already followed, so a limit of n allows n + 1 requests.
      if (hops >= kMaxRedirects) return Err{redirect_failure(current, "too many redirects")};
      const auto base = web_url::parse(current);
      const auto next = base ? web_url::parse(*location, &*base) : std::nullopt;
      if (!next) return Err{redirect_failure(current, "redirect address does not parse")};
      auto checked = check_image_address(next->serialize(), hosts);
      if (!checked) return Err{redirect_failure(current, checked.take_error())};
      current = std::move(*checked);
      continue;
    }
    if (!response.is_success()) {
      return Err{vx::fmt("Watermark image download returned {}", http::status_line(response.status))};
    }
    // An empty body counts as a failed attempt, as it would give a data URI without a picture.
    if (response.body.empty()) return Err{std::string("Watermark image download was empty")};
    return std::move(response.body);
  }
}

}  // namespace

// Returns the parsed address written out again, not the text it was given. Requests use this form,
// so what was checked is also what is fetched.
Result<std::string> check_image_address(std::string_view address, const ImageHosts& hosts) {
  const auto url = web_url::parse(unicode::trim(address));
  if (!url) return Err{std::string("Invalid image URL.")};
  if (!url->host) return Err{std::string("Image URL has no host.")};
  const std::string& host = *url->host;
  // Plain http is accepted for these two names alone, and just when `loopback` is set; otherwise
  // they need https and a place in the host list like other names.
  if (hosts.loopback && (host == "localhost" || host == "127.0.0.1")) {
    if (url->scheme != "http" && url->scheme != "https") return Err{std::string("Image URL must use http or https.")};
  } else {
    if (url->scheme != "https") return Err{std::string("Image URL must use https.")};
    if (!allowed_host(host, hosts)) return Err{std::string("Image host is not allowed.")};
  }
  return url->serialize();
}

// The type is taken from the address's ending, not from the bytes: "A.JPEG" is labelled
// image/jpeg, and an address with any other ending image/png.
std::string data_uri(std::string_view address, std::string_view bytes) {
  std::string lower(address);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; });
  const bool jpeg = ends_with(lower, ".jpg") || ends_with(lower, ".jpeg");
  std::string out = jpeg ? "data:image/jpeg;base64," : "data:image/png;base64,";
  out += base64::encode(bytes);
  return out;
}

http::Client download_client(const ImageHosts& hosts) {
  http::ClientSettings settings;
  settings.follow_redirects = false;
  settings.allow_plain_http_loopback = hosts.loopback;
  settings.connect_timeout = kConnectLimit;
  settings.total_timeout = kAttemptLimit;
  return http::Client(std::move(settings));
}

Result<std::string> download_watermark_image(const WatermarkServices& services, const http::Client& client,
                                             std::string_view address) {
  if (unicode::is_blank(address)) return Err{std::string(kNoImage)};
  auto checked = check_image_address(address, services.hosts);
  // A refused address returns before the loop, since repeating the check would give the same
  // answer.
  if (!checked) return Err{checked.take_error()};
  std::string failure;
  for (int made = 0; made < kDownloadAttempts; ++made) {
    // No wait before the first attempt, then one step, two steps and so on; an empty `pause` skips
    // the waiting.
    if (made > 0 && services.pause) services.pause(made * kRetryStep);
    auto body = attempt(services.hosts, client, *checked);
    // The caller's address decides the picture type, even when redirects led elsewhere.
    if (body) return data_uri(address, *body);
    failure = body.take_error();
  }
  // Only the last attempt's failure is reported.
  return Err{std::move(failure)};
}

Result<std::string> fetch_remote_image_data_uri(const WatermarkServices& services, std::string_view url) {
  auto checked = check_image_address(url, services.hosts);
  if (!checked) return Err{checked.take_error()};
  return download_watermark_image(services, download_client(services.hosts), *checked);
}

Status cache_watermark_locally(shell::App& app, const WatermarkServices& services, WatermarkSetting record) {
  const std::string address(unicode::trim(record.image_url));
  if (address.empty()) return Err{std::string(kNoImage)};
  const auto path = watermark_file_path(app);
  // Resolved before the download, so a missing data folder costs no network traffic.
  if (!path) return Err{std::string(files::kNoAppDataDir)};
  auto picture = download_watermark_image(services, download_client(services.hosts), address);
  if (!picture) return Err{picture.take_error()};
  record.image_url = address;
  record.image_data = std::move(*picture);
  {
    auto lock = lock_watermark_file();
    // Loaded after the download, so changes saved in the meantime are in the list and are kept.
    auto list = load_for_change(*path);
    if (!list) return Err{list.take_error()};
    auto same = std::find_if(list->begin(), list->end(), [&](const WatermarkSetting& w) { return w.id == record.id; });
    if (same != list->end()) {
      *same = record;
    } else {
      list->push_back(record);
    }
    if (Status saved = save_local_watermarks(*path, *list); !saved) return saved;
  }
  log::info(kLogTarget, "✅ Cached watermark '{}' locally", record.name);
  return {};
}

}  // namespace vx::watermark
