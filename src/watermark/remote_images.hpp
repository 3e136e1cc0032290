#pragma once
// Watermark pictures fetched from the web and handed back as data URIs: the download with its
// retries, the address check every download passes (also at each redirect), the editor's fetch
// command and the cache command that stores a record with its downloaded picture.
#include <string>
#include <string_view>

#include "shell/app.hpp"
#include "support/http.hpp"
#include "support/result.hpp"
#include "watermark/record.hpp"
#include "watermark/services.hpp"

namespace vx::watermark {

inline constexpr std::string_view kNoImage = "This watermark has no image to download.";
inline constexpr int kDownloadAttempts = 3;
inline constexpr Clock::duration kRetryStep = std::chrono::milliseconds(400);
// Each attempt is bounded: a host that never answers must not hold a task for good.
inline constexpr std::chrono::seconds kConnectLimit{10};
inline constexpr std::chrono::seconds kAttemptLimit{30};
inline constexpr int kMaxRedirects = 10;

// Trims the address, parses it as a browser would and judges the host as the parser writes it:
// loopback names (when allowed) over http or https, every other host over https and on the
// list. Answers the normalised address, or "Invalid image URL.", "Image URL has no host.",
// "Image URL must use http or https.", "Image URL must use https.", "Image host is not allowed.".
Result<std::string> check_image_address(std::string_view address, const ImageHosts& hosts);

// "data:image/jpeg;base64,…" when the address, ASCII lower-cased, ends ".jpg" or ".jpeg";
// "image/png" otherwise, whatever the bytes.
std::string data_uri(std::string_view address, std::string_view bytes);

// The client every watermark download goes through: redirects are followed by hand, so that
// each hop passes the address check.
http::Client download_client(const ImageHosts& hosts);

// The picture at `address` as a data URI. A blank address fails at once with kNoImage; an
// address that fails the check fails with its text, without a request; otherwise up to three
// attempts, 400 ms and 800 ms apart, the last failure's text being the answer.
Result<std::string> download_watermark_image(const WatermarkServices& services, const http::Client& client,
                                             std::string_view address);

// The editor's fetch: the address check, then the download of the normalised address.
Result<std::string> fetch_remote_image_data_uri(const WatermarkServices& services, std::string_view url);

// Downloads the record's picture (whatever image_data it came with) and puts the record in place
// of the first entry with its id, or at the end. Answers nothing on success.
Status cache_watermark_locally(shell::App& app, const WatermarkServices& services, WatermarkSetting record);

}  // namespace vx::watermark
