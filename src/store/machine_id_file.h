// The machine id, and the source id kept in <home>/identity/machine-id for a
// machine whose installation id cannot be read. A new source id is the
// public key of a new Ed25519 key (store/identity.h), so this part of the
// store needs libsodium and is the library qev_store_keys.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace qev::store {

// derive_machine_id of read_machine_guid, else of machine_id_file; nothing
// only when neither gives a source id.
std::optional<std::string> local_machine_id();

// The source id kept in <home>/identity/machine-id. A missing or blank file
// gets a new random id (written without a line break, mode 0600); a file
// that exists but cannot be read now gives nothing and is left alone.
std::optional<std::string> machine_id_file();
std::optional<std::string> machine_id_file_at(const std::filesystem::path& path);

}  // namespace qev::store
