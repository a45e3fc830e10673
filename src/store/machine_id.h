// The machine id (64 lowercase hex digits, stable across runs) and the
// machine label (the computer's name) that peers know this machine by.
// Nothing is cached: every call reads its sources again. The machine id as
// a whole, which falls back on a source id of its own making, is in
// store/machine_id_file.h.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace qev::store {

// The operating system's installation id, trimmed; nothing when it cannot
// be read or is blank. Windows: the registry value MachineGuid; Linux:
// /etc/machine-id.
std::optional<std::string> read_machine_guid();
// The same from a file (Linux; Windows reads the registry whatever `path`).
std::optional<std::string> read_machine_guid_from(const std::filesystem::path& path);

// SHA-256 of "qev-machine-id:" followed by the trimmed source id, in hex.
std::string derive_machine_id(std::string_view source_id);

// The computer's name, trimmed: COMPUTERNAME when it holds one (Windows
// sets it), else the host name (POSIX systems have no COMPUTERNAME; the
// host name is their counterpart). Nothing when neither is UTF-8 and not
// blank. Read again at every call.
std::optional<std::string> machine_label();

}  // namespace qev::store
