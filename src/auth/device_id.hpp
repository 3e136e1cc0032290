#pragma once
// The device identifier: names this computer to the service without revealing anything about
// it. Computed anew on every use from the machine id and the host name; never stored.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vx::auth {

// Used whenever no machine-id file can be read: the same 15 characters everywhere.
inline constexpr std::string_view kFallbackMachineId = "vexamora-device";
inline constexpr std::string_view kUnknownHost = "unknown-host";

// Where the identifier's two inputs come from; tests substitute both.
struct DeviceSources {
  std::vector<std::filesystem::path> machine_id_files = {"/etc/machine-id",
                                                         "/var/lib/dbus/machine-id"};
  // The host name, or nothing when it cannot be read.
  std::function<std::optional<std::string>()> host_name;  // empty: the system's
};

// The first machine-id file that can be read as UTF-8, trailing NULs dropped and white space
// trimmed (an empty id is kept); kFallbackMachineId when none can.
std::string read_machine_id(const std::vector<std::filesystem::path>& files);

// The system's host name, case kept and nothing trimmed, bytes that are not UTF-8 replaced by
// U+FFFD; nothing when it cannot be read.
std::optional<std::string> system_host_name();

// SHA-256 of "{machine id}-{host name}" as 64 lower-case hexadecimal digits. Never fails.
std::string get_device_id(const DeviceSources& sources = {});

}  // namespace vx::auth
