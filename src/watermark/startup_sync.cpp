#include "watermark/startup_sync.hpp"

#include <optional>

#include "support/files.hpp"
#include "support/http.hpp"
#include "support/json.hpp"
#include "support/log.hpp"
#include "support/runtime.hpp"
#include "support/text.hpp"
#include "watermark/local_store.hpp"
#include "watermark/remote_images.hpp"

namespace vx::watermark {

Result<WatermarkResponse> parse_watermark_response(std::string_view body) {
  auto value = json::parse(body);
  if (!value) return Err{value.take_error()};
  // The positional form must hold both values; the record reader would let the list be cut off.
  if (value->is_array() && value->size() != 2) {
    return Err{vx::fmt("invalid length {}, expected struct WatermarkResponse with 2 elements", value->size())};
  }
  return json::read<WatermarkResponse>(*value, json::Keys::unique);
}

Status sync_watermark_at_startup(shell::App& app, const WatermarkServices& services, const std::string& user_id) {
  const auto path = watermark_file_path(app);
  if (!path) return Err{std::string(files::kNoAppDataDir)};
  log::info(kLogTarget, "🔄 Syncing watermarks from API for user: {}", user_id);

  http::Request request;
  request.url = services.api_base + "/watermark/list";
  if (services.access_token) {
    if (auto token = services.access_token(app)) request.headers.emplace_back("Authorization", "Bearer " + *token);
  }
  request.connect_timeout = kConnectLimit;
  request.total_timeout = kAttemptLimit;
  // The service's own redirects are the client's to follow; only pictures are checked hop by hop.
  request.follow_redirects = true;
  // One client for the list and every picture of this run.
  const http::Client client = download_client(services.hosts);
  std::optional<http::Outcome> outcome;
  block_in_place([&] { outcome.emplace(client.send(request)); });
  if (!*outcome) {
    const http::Error& e = outcome->error();
    // A body that broke off after a good status is a reply that could not be read.
    if (e.status() && *e.status() >= 200 && *e.status() <= 299) {
      return Err{vx::fmt("Failed to parse JSON: {}", e.to_string())};
    }
    return Err{vx::fmt("Failed to fetch from API: {}", e.to_string())};
  }
  const http::Response& response = **outcome;
  if (response.status == 401) {
    log::info(kLogTarget, "⚠️ Watermark sync: not authenticated (401), skipping");
    return {};
  }
  if (!response.is_success()) {
    const std::string status = http::status_line(response.status);
    log::info(kLogTarget, "⚠️ Watermark sync failed: API returned status: {}", status);
    if (services.report_error) services.report_error(vx::fmt("Watermark sync failed: API returned status {}", status));
    return {};
  }
  auto reply = parse_watermark_response(response.body);
  if (!reply) return Err{vx::fmt("Failed to parse JSON: {}", http::kDecodeFailure)};
  if (!reply->watermarks) return {};

  std::vector<WatermarkSetting> enabled;
  for (WatermarkSetting& w : *reply->watermarks) {
    if (w.enabled) enabled.push_back(std::move(w));
  }
  if (enabled.empty()) {
    // A reply that says it failed is no proof that the user has no watermarks.
    if (!reply->success) return {};
    log::info(kLogTarget, "ℹ️ No enabled watermarks found for user, clearing local file");
    auto lock = lock_watermark_file();
    if (files::exists(*path)) static_cast<void>(files::remove_file(*path));
    return {};
  }

  log::info(kLogTarget, "📥 Found {} enabled watermark(s)", enabled.size());
  std::vector<WatermarkSetting> synced;
  for (WatermarkSetting& w : enabled) {
    auto picture = download_watermark_image(services, client, w.image_url);
    if (!picture) {
      log::info(kLogTarget, "⚠️ Failed to download image for '{}': {}", w.name, picture.error());
      if (services.report_error) {
        services.report_error(vx::fmt("Failed to download watermark '{}': {}", w.name, picture.error()));
      }
      continue;
    }
    w.image_data = std::move(*picture);
    log::info(kLogTarget, "  ✅ Downloaded image for watermark: {}", w.name);
    synced.push_back(std::move(w));
  }
  if (synced.empty()) return {};
  {
    auto lock = lock_watermark_file();
    if (Status saved = save_local_watermarks(*path, synced); !saved) return saved;
  }
  log::info(kLogTarget, "✅ Synced {} watermark(s) from API", synced.size());
  return {};
}

}  // namespace vx::watermark
