/*
 * Reads a whole file through the platform layer, handing on just its bytes or its unchanged error
 * code.
 */
#include "store/read_file.h"

#include "platform/file_identity.h"

namespace qev::store {

std::expected<std::string, std::error_code> read_file(const std::filesystem::path& path) {
  auto file = platform::read_identified_file(path);
  if (!file) return std::unexpected(file.error());
  return std::move(file->bytes);
}

}  // namespace qev::store
