/*
 * Turns ipc: addresses and bodies into command calls, and results into HTTP-shaped answers,
 * without toolkit objects or state of its own. A request goes through command_from_uri,
 * origin_allowed and parse_args in that order. Its outcome leaves through one of the reply
 * builders, which all end in with_cors so that the page can read status and body. dispatch_script
 * serves the other direction, carrying an event from the shell into a page.
 */
#include "shell/gtk/bridge_logic.hpp"

#include "shell/assets.hpp"
#include "shell/grant.hpp"
#include "support/text.hpp"

namespace vx::shell::bridge {

namespace {

HttpReply with_cors(HttpReply reply) {
  // Without it the page sees only "Load failed"; the custom header must be exposed to be read.
  reply.headers.emplace_back("Access-Control-Allow-Origin", std::string(kAppOrigin));
  reply.headers.emplace_back("Access-Control-Expose-Headers", std::string(kRawSlotHeader));
  reply.headers.emplace_back("Cache-Control", "no-store");
  return reply;
}

}  // namespace

Result<std::string> command_from_uri(std::string_view uri) {
  if (!uri.starts_with(kIpcPrefix)) return Err{"not a command address: " + std::string(uri)};
  std::string_view rest = uri.substr(kIpcPrefix.size());
  // Cut before decoding, so an encoded %3F or %23 stays part of the name; with neither mark
  // present the whole rest is kept.
  rest = rest.substr(0, rest.find_first_of("?#"));
  std::string command = percent_decode(rest);
  if (command.empty()) return Err{std::string("no command named in ") + std::string(uri)};
  return command;
}

std::string origin_of(std::string_view uri) {
  const auto scheme_end = uri.find("://");
  if (scheme_end == std::string_view::npos || scheme_end == 0) return {};
  const auto host_end = uri.find_first_of("/?#", scheme_end + 3);
  // Without a path, query or fragment host_end is npos, and the whole address is the origin.
  return std::string(uri.substr(0, host_end));
}

bool origin_allowed(std::string_view origin, bool loopback) {
  if (origin == kAppOrigin) return true;
  return loopback && is_loopback_http_origin(origin);
}

Result<json::Value> parse_args(std::string_view command, std::string_view body) {
  if (body.empty()) return json::Value::object({});
  Result<json::Value> parsed = json::parse(body);
  if (!parsed) return Err{vx::fmt("invalid args for command {}: {}", command, parsed.error())};
  if (parsed->is_null()) return json::Value::object({});
  if (!parsed->is_object()) return Err{vx::fmt("invalid args for command {}: expected an object", command)};
  return parsed;
}

HttpReply json_reply(const json::Value& value) {
  return with_cors({200, "application/json", json::write_compact(value), {}});
}

HttpReply failure_reply(std::string message, unsigned status) {
  return with_cors({status, "text/plain; charset=utf-8", std::move(message), {}});
}

HttpReply raw_marker_reply(std::uint64_t slot) {
  // Slot 7 gives the body {"rawSlot":7} and the header value 7.
  HttpReply reply = with_cors({200, "application/json", "{\"rawSlot\":" + std::to_string(slot) + "}", {}});
  reply.headers.emplace_back(std::string(kRawSlotHeader), std::to_string(slot));
  return reply;
}

HttpReply body_too_large_reply(std::string_view command, std::size_t cap) {
  return failure_reply(vx::fmt("Command {} failed: its arguments are larger than {}", command, size_text(cap)), 413);
}

std::string size_text(std::size_t bytes) {
  constexpr std::size_t kKiB = 1024, kMiB = kKiB * kKiB;
  // Only whole multiples use a larger unit: 8192 reads 8 KiB, while 1536 stays 1536 bytes.
  if (bytes >= kMiB && bytes % kMiB == 0) return vx::fmt("{} MiB", bytes / kMiB);
  if (bytes >= kKiB && bytes % kKiB == 0) return vx::fmt("{} KiB", bytes / kKiB);
  return vx::fmt("{} bytes", bytes);
}

bool valid_event_name(std::string_view event) {
  if (event.empty()) return false;
  for (char c : event) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '/' || c == ':' || c == '_';
    if (!ok) return false;
  }
  return true;
}

std::string dispatch_script(std::string_view event, const json::Value& payload) {
  // The && guard makes the script do nothing in a page without the internals object. Both
  // arguments go in as script literals, so quotes inside them do not end the call.
  return "window.__VEXAMORA_INTERNALS__&&window.__VEXAMORA_INTERNALS__._dispatch(" +
         json::write_script_literal(json::Value(std::string(event))) + "," +
         json::write_script_literal(payload) + ");";
}

}  // namespace vx::shell::bridge
