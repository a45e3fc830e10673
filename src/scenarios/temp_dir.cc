/*
 * Creates the folder and removes it again, with an empty path marking an object that owns nothing.
 */
#include "scenarios/temp_dir.h"

#include "platform/file_ops.h"

namespace qev::scenarios {

std::expected<TempDir, std::string> TempDir::make() {
  auto dir = platform::make_temp_dir("qev-scenario-");
  if (!dir) return std::unexpected(dir.error().message());
  return TempDir(*dir);
}

TempDir::~TempDir() {
  // Moving clears the source's path, so the folder is removed once.
  if (path_.empty()) return;
  (void)platform::remove_tree(path_);
}

}  // namespace qev::scenarios
