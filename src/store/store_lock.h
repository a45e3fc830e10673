// Serialises read-change-write of the identity folder's shared files
// (roster.json, subnet.json, peer-addrs.json). Those files are replaced whole
// and the last writer wins, so two changes made at once (two pairings, a
// pairing and a seed push from a peer) would lose one side's entries unless
// each holds this lock from its load to its last save.
//
// The lock is an exclusive lock on "<identity>/.store.lock": one handle per
// holder, so it excludes threads of this process as well as other processes.
// It is never taken while holding another store lock, and nothing blocks on
// the network while holding it: load, merge, save, release.
#pragma once

#include <expected>
#include <filesystem>

#include "platform/file_lock.h"
#include "store/error.h"

namespace qev::store {

class StoreLock {
 public:
  // Creates the identity folder when missing (mode 0700) and waits for the
  // lock without a time-out.
  static std::expected<StoreLock, IoError> acquire(const std::filesystem::path& identity_dir);
  // The same under the identity folder of the current home folder.
  static std::expected<StoreLock, IoError> acquire();

  StoreLock(StoreLock&&) noexcept = default;
  StoreLock& operator=(StoreLock&&) noexcept = default;

 private:
  explicit StoreLock(platform::FileLock lock) : lock_(std::move(lock)) {}
  platform::FileLock lock_;
};

}  // namespace qev::store
