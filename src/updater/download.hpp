#pragma once
// Fetching an update package in ranged pieces through the shared HTTP client, so the page can
// show progress while the client's address policy, time limits and size caps still apply.
// A server that ignores ranges sends the whole package in its first reply; that works too,
// with a single progress step.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "support/http.hpp"
#include "support/json.hpp"
#include "support/result.hpp"

namespace vx::updater {

struct DownloadEvent {
  enum class Kind { Started, Progress, Finished };
  Kind kind = Kind::Started;
  std::optional<std::uint64_t> content_length;  // Started
  std::uint64_t chunk_length = 0;               // Progress
};
using DownloadObserver = std::function<void(const DownloadEvent&)>;

// The payload of "updater://download-progress": {event, data}.
json::Value progress_payload(const DownloadEvent& event);

struct DownloadLimits {
  std::size_t max_bytes = 256u << 20;
  std::size_t piece = 1u << 20;  // bytes per request, and so per progress event
  http::Millis connect_timeout{10'000};
  http::Millis piece_timeout{120'000};
};

// The whole package, or a failure; never a partial body.
Result<http::Bytes> download_package(const http::Client& client, const std::string& url,
                                     const DownloadLimits& limits, const DownloadObserver& observe);

}  // namespace vx::updater
