#pragma once
// Addresses as a browser reads them (the WHATWG URL Standard's parser and serialiser), for code
// that must judge an address by the host a page would reach: lower-cased domains, IPv4 written
// in any of its short or numeric forms ("127.1", "0x7f000001") as four decimals, IPv6 compressed,
// international names in their ASCII form (UTS #46 through ICU).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vx::web_url {

struct Url {
  std::string scheme;  // lower case, without the colon
  std::string username;
  std::string password;
  // Serialised: a domain, dotted-decimal IPv4, "[...]" IPv6, an opaque host or "". None for an
  // address without an authority ("data:...", "mailto:...").
  std::optional<std::string> host;
  std::optional<std::uint16_t> port;  // none also when it is the scheme's default
  bool opaque_path = false;           // then path holds exactly one element
  std::vector<std::string> path;
  std::optional<std::string> query;
  std::optional<std::string> fragment;

  bool special() const;
  // The normalised address ("href").
  std::string serialize() const;
};

// Parses `input` (UTF-8), relative to `base` when given; nothing when it is no valid address.
std::optional<Url> parse(std::string_view input, const Url* base = nullptr);

// The host parser on its own (special schemes): the serialised host, or nothing.
std::optional<std::string> parse_host(std::string_view input);

// UTS #46 ToASCII with the URL Standard's options; nothing on failure.
std::optional<std::string> domain_to_ascii(std::string_view domain);

}  // namespace vx::web_url
