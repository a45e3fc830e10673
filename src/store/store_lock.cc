/*
 * Makes sure the identity folder exists, then locks `.store.lock` inside it; the folder comes
 * first because a lock file cannot be created in a missing one. The overload without arguments
 * finds the folder and calls the other.
 */
#include "store/store_lock.h"

#include "platform/file_ops.h"
#include "store/home.h"

namespace qev::store {

std::expected<StoreLock, IoError> StoreLock::acquire(const std::filesystem::path& identity_dir) {
  if (auto err = platform::create_dir_with_mode(identity_dir, 0700)) {
    return std::unexpected(IoError::from(err));
  }
  auto lock = platform::FileLock::acquire(identity_dir / ".store.lock");
  if (!lock) return std::unexpected(IoError::from(lock.error()));
  return StoreLock(std::move(*lock));
}

std::expected<StoreLock, IoError> StoreLock::acquire() {
  auto dir = identity_dir();
  if (!dir) return std::unexpected(dir.error());
  return acquire(*dir);
}

}  // namespace qev::store
