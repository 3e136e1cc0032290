#pragma once
// The pure part of the page bridge: reading a command call off an ipc: request, deciding whether
// its origin may call at all, and turning a reply into what goes back over the wire.
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "shell/app_config.hpp"
#include "support/json.hpp"
#include "support/result.hpp"

namespace vx::shell::bridge {

inline constexpr std::string_view kIpcScheme = "ipc";
inline constexpr std::string_view kIpcPrefix = "ipc://localhost/";
// Names the extension's slot that holds the bytes of a raw reply; the body is a JSON marker.
inline constexpr std::string_view kRawSlotHeader = "X-Vexamora-Raw-Slot";

// "ipc://localhost/plugin%3Aevent%7Cemit?x" -> "plugin:event|emit". Fails for another host or an
// empty name.
Result<std::string> command_from_uri(std::string_view uri);

// "scheme://host[:port]" of an address; empty when it has none.
std::string origin_of(std::string_view uri);

// Pages of the app origin may call; loopback development servers only when `loopback` is set.
bool origin_allowed(std::string_view origin, bool loopback = kDevelopmentBuild);

// The argument object of a call: an empty body or null is {}; anything but an object fails.
Result<json::Value> parse_args(std::string_view command, std::string_view body);

struct HttpReply {
  unsigned status = 200;
  std::string content_type;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;  // besides Content-Type
};

HttpReply json_reply(const json::Value& value);
HttpReply failure_reply(std::string message, unsigned status = 400);
HttpReply raw_marker_reply(std::uint64_t slot);
// The answer to a call whose body is larger than `cap` bytes: it is refused unread.
HttpReply body_too_large_reply(std::string_view command, std::size_t cap);
// "256 MiB", "8 KiB" or "1000 bytes".
std::string size_text(std::size_t bytes);

// Event names: letters, digits, '-', '/', ':' and '_', at least one.
bool valid_event_name(std::string_view event);

// The script that hands an event to a page's listeners.
std::string dispatch_script(std::string_view event, const json::Value& payload);

}  // namespace vx::shell::bridge
