// The operating system's installation identifier. On Linux this is the
// content of /etc/machine-id (systemd's stable per-installation id), which
// stands where Windows keeps the registry value MachineGuid.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace qev::platform {

inline constexpr const char* kMachineIdFile = "/etc/machine-id";

// The raw bytes of `path` (default /etc/machine-id), or nothing when it
// cannot be read or is larger than any identifier could be. The caller
// decodes and trims.
std::optional<std::string> read_machine_guid_raw(
    const std::filesystem::path& path = kMachineIdFile);

}  // namespace qev::platform
