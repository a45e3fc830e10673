/*
 * Cleans the raw texts that identify this computer and hashes a source id into a fixed-length id.
 * The caller passes the installation id on to the hashing step; the label takes no part in it.
 */
#include "store/machine_id.h"

#include "platform/env.h"
#include "platform/hex.h"
#include "platform/host_name.h"
#include "platform/machine_guid.h"
#include "platform/sha256.h"
#include "platform/utf8.h"

namespace qev::store {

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

std::string derive_machine_id(std::string_view source_id) {
  // Bytes that are not valid UTF-8 are hashed untrimmed, so such a source id still gives a stable
  // result.
  std::string_view id = platform::is_valid_utf8(source_id) ? platform::trim_unicode_space(source_id) : source_id;
  std::string input = "qev-machine-id:";
  input.append(id);
  return platform::hex_lower(platform::sha256(input));
}

std::optional<std::string> machine_label() {
  // Both sources are read before the loop starts; a missing, invalid or blank first one falls
  // through to the second.
  for (auto name : {platform::env_var("COMPUTERNAME"), platform::host_name()}) {
    if (!name || !platform::is_valid_utf8(*name)) continue;
    std::string_view trimmed = platform::trim_unicode_space(*name);
    if (!trimmed.empty()) return std::string(trimmed);
  }
  return std::nullopt;
}

}  // namespace qev::store
