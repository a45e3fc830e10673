/*
 * Finds a source id for this machine and hashes it into the machine id. The file is consulted only
 * when the installation id is missing, and is filled on first use so that later calls find the
 * same source id.
 */
#include "store/machine_id_file.h"

#include "platform/file_ops.h"
#include "platform/utf8.h"
#include "store/atomic_write.h"
#include "store/home.h"
#include "store/identity.h"
#include "store/machine_id.h"
#include "store/read_file.h"

namespace qev::store {

std::optional<std::string> local_machine_id() {
  std::optional<std::string> source = read_machine_guid();
  if (!source) source = machine_id_file();
  if (!source) return std::nullopt;
  return derive_machine_id(*source);
}

std::optional<std::string> machine_id_file() {
  auto path = machine_id_path();
  if (!path) return std::nullopt;
  return machine_id_file_at(*path);
}

std::optional<std::string> machine_id_file_at(const std::filesystem::path& path) {
  auto text = read_file(path);
  if (text) {
    // A source id we cannot decode now must survive: never replace it.
    if (!platform::is_valid_utf8(*text)) return std::nullopt;
    std::string_view trimmed = platform::trim_unicode_space(*text);
    if (!trimmed.empty()) return std::string(trimmed);
  } else if (text.error() != std::errc::no_such_file_or_directory) {
    // Any error but a missing file may hide a stored id, so none is generated over it.
    return std::nullopt;
  }
  // Reached for a missing or blank file; only the public half of the new key is kept.
  std::string fresh = public_key_hex(public_identity(generate_identity()));
  if (path.has_parent_path()) platform::create_dir_with_mode(path.parent_path(), 0700);
  // The machine's identity: kept for good.
  if (!atomic_write(path, fresh,
                    WriteOptions{.mode = kPrivateFileMode, .durability = Durability::kFlushed})) {
    // An id that was not stored is withheld, since the next call would generate a different one.
    return std::nullopt;
  }
  return fresh;
}

}  // namespace qev::store
