#include "store/machine_id.h"

#include <sodium.h>

#include <array>

#include "platform/env.h"
#include "platform/file_ops.h"
#include "platform/host_name.h"
#include "platform/machine_guid.h"
#include "store/atomic_write.h"
#include "store/hex.h"
#include "store/home.h"
#include "store/identity.h"
#include "store/read_file.h"
#include "platform/utf8.h"

namespace qev::store {

std::optional<std::string> local_machine_id() {
  std::optional<std::string> source = read_machine_guid();
  if (!source) source = machine_id_file();
  if (!source) return std::nullopt;
  return derive_machine_id(*source);
}

std::optional<std::string> read_machine_guid() {
  return read_machine_guid_from(platform::kMachineIdFile);
}

std::optional<std::string> read_machine_guid_from(const std::filesystem::path& path) {
  auto raw = platform::read_machine_guid_raw(path);
  if (!raw) return std::nullopt;
  std::string text = platform::utf8_lossy(*raw);
  std::string_view trimmed = platform::trim_unicode_space(text);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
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
    return std::nullopt;
  }
  std::string fresh = public_key_hex(public_identity(generate_identity()));
  if (path.has_parent_path()) platform::create_dir_with_mode(path.parent_path(), 0700);
  // The machine's identity: kept for good.
  if (!atomic_write(path, fresh,
                    WriteOptions{.mode = kPrivateFileMode, .durability = Durability::kFlushed})) {
    return std::nullopt;
  }
  return fresh;
}

std::string derive_machine_id(std::string_view source_id) {
  std::string_view id = platform::is_valid_utf8(source_id) ? platform::trim_unicode_space(source_id) : source_id;
  std::string input = "qev-machine-id:";
  input.append(id);
  std::array<uint8_t, crypto_hash_sha256_BYTES> digest;
  crypto_hash_sha256(digest.data(), reinterpret_cast<const unsigned char*>(input.data()),
                     input.size());
  return bytes_to_hex(digest);
}

std::optional<std::string> machine_label() {
  for (auto name : {platform::env_var("COMPUTERNAME"), platform::host_name()}) {
    if (!name || !platform::is_valid_utf8(*name)) continue;
    std::string_view trimmed = platform::trim_unicode_space(*name);
    if (!trimmed.empty()) return std::string(trimmed);
  }
  return std::nullopt;
}

}  // namespace qev::store
