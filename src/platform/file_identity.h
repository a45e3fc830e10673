// Which file a path names at a given moment, and reading a file together
// with that identity, so a caller can tell later whether the name still
// leads to the file it read or to one put there since (an atomic replacement
// brings a new file under the old name).
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <system_error>

namespace qev::platform {

// POSIX: the device and inode numbers. Windows: the volume serial number
// and the file index.
struct FileIdentity {
  uint64_t volume = 0;
  uint64_t index = 0;
  bool operator==(const FileIdentity&) const = default;
};

// The identity of the file `path` names now (symbolic links followed).
std::expected<FileIdentity, std::error_code> file_identity(const std::filesystem::path& path);

struct IdentifiedFile {
  std::string bytes;
  FileIdentity identity;  // of the very file the bytes came from
};

// Reads the whole file through one handle. The error is the one the system
// gave (no_such_file_or_directory when there is no such file; too many
// files open, access denied, I/O error, is a directory, ...).
std::expected<IdentifiedFile, std::error_code> read_identified_file(
    const std::filesystem::path& path);

}  // namespace qev::platform
