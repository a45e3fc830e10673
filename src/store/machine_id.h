// The machine id (64 lowercase hex digits, stable across runs) and the
// machine label (the computer's name) that peers know this machine by.
// Nothing is cached: every call reads its sources again.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace qev::store {

// derive_machine_id of read_machine_guid, else of machine_id_file; nothing
// only when neither gives a source id.
std::optional<std::string> local_machine_id();

// The operating system's installation id, trimmed; nothing when it cannot
// be read or is blank.
std::optional<std::string> read_machine_guid();
std::optional<std::string> read_machine_guid_from(const std::filesystem::path& path);

// The source id kept in <home>/identity/machine-id. A missing or blank file
// gets a new random id (written without a line break, mode 0600); a file
// that exists but cannot be read now gives nothing and is left alone.
std::optional<std::string> machine_id_file();
std::optional<std::string> machine_id_file_at(const std::filesystem::path& path);

// SHA-256 of "qev-machine-id:" followed by the trimmed source id, in hex.
std::string derive_machine_id(std::string_view source_id);

// The computer's name, trimmed: COMPUTERNAME when it holds one (Windows
// sets it), else the host name (POSIX systems have no COMPUTERNAME; the
// host name is their counterpart). Nothing when neither is UTF-8 and not
// blank. Read again at every call.
std::optional<std::string> machine_label();

}  // namespace qev::store
