/*
 * Derives a repeatable identifier by hashing a machine id and a host name. get_device_id takes the
 * first from read_machine_id and the second from the injected function, or from system_host_name
 * when that function is empty.
 */
#include "auth/device_id.hpp"

#include <limits.h>
#include <unistd.h>

#include "auth/sha256.hpp"
#include "support/files.hpp"
#include "support/unicode.hpp"

namespace vx::auth {

namespace {

std::string replace_invalid_utf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    if (const auto d = unicode::decode_utf8(text)) {
      out.append(text.substr(0, d->length));
      text.remove_prefix(d->length);
    } else {
      // Only one byte is dropped per failure, so decoding resumes right behind it: "a\xFFb"
      // becomes a, U+FFFD, b.
      out.append("\xEF\xBF\xBD");  // U+FFFD
      text.remove_prefix(1);
    }
  }
  return out;
}

}  // namespace

std::string read_machine_id(const std::vector<std::filesystem::path>& files) {
  for (const auto& file : files) {
    auto text = files::read_to_string(file);
    if (!text) continue;
    std::string_view id = *text;
    while (!id.empty() && id.back() == '\0') id.remove_suffix(1);
    // NULs go first, so "abc\n\0" yields "abc".
    return std::string(unicode::trim(id));
  }
  return std::string(kFallbackMachineId);
}

std::optional<std::string> system_host_name() {
  // The zeroed last byte is withheld from gethostname, so even a truncated name stays terminated.
  char buf[HOST_NAME_MAX + 1] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return std::nullopt;
  return replace_invalid_utf8(buf);
}

std::string get_device_id(const DeviceSources& sources) {
  const std::string machine_id = read_machine_id(sources.machine_id_files);
  const std::optional<std::string> host = sources.host_name ? sources.host_name() : system_host_name();
  return sha256_hex(machine_id + "-" + (host ? *host : std::string(kUnknownHost)));
}

}  // namespace vx::auth
