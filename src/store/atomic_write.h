// Whole-file replacement: the new content goes to a temporary file beside
// the target and is renamed over the target, so a reader sees the old or the
// new file, never a mixture. How far the new file is flushed to the device
// first is the caller's explicit choice (Durability).
#pragma once


#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <string_view>
#include <system_error>

#include "platform/file_ops.h"
#include "store/error.h"

namespace qev::store {

using RenameFn =
    std::function<std::error_code(const std::filesystem::path&, const std::filesystem::path&)>;

inline constexpr int kRenameAttempts = 10;
inline constexpr platform::FileMode kPublicFileMode = 0644;
// For files that hold seeds, keys or the node's identity.
inline constexpr platform::FileMode kPrivateFileMode = 0600;

enum class Durability {
  // The new file, then the folder's entry for it, reach the device before
  // the write returns: after a power cut the target holds the old or the new
  // content, never an empty or partial file. For seeds, keys and stores.
  kFlushed,
  // Left to the system's own write-back, which costs the caller no waiting
  // on the device; after a power cut the target may be empty or old. For
  // status that is rewritten often and rebuilt at will (info.json).
  kBuffered,
};

struct WriteOptions {
  platform::FileMode mode = kPublicFileMode;
  // Stands in for rename(2); for tests that inject failures.
  RenameFn rename = {};
  // Callers state it (the default is the safe one).
  Durability durability = Durability::kFlushed;
};

// Replaces `target` with `content`. The temporary file is named after the
// target ("roster.json.tmp.<pid>.<n>", or "epoch.tmp..." when the target's
// name is missing or not UTF-8), unique to this writer, so writers of one
// target never share it. On any failure the temporary file is removed and
// the target is left as it was. Temporaries of this target that a process
// which has since ended left behind (a crash between write and rename) are
// removed first; see remove_stale_temporaries.
std::expected<void, IoError> atomic_write(const std::filesystem::path& target,
                                          std::string_view content,
                                          const WriteOptions& options = {});

// The temporary name atomic_write uses for `target`, less its unique tail.
std::filesystem::path temp_path_stem(const std::filesystem::path& target);

// Removes "<stem>.tmp.<pid>.<n>" files of `target` (pid and n decimal) whose
// process is no longer running. Never those of running processes (this one
// included) and never other names; failures are ignored.
void remove_stale_temporaries(const std::filesystem::path& target);

// Up to `limit` attempts; only retryable failures are tried again, after
// rename_backoff(n) for the n-th failure. Gives the last failure.
std::error_code rename_with_retry(int limit, const std::filesystem::path& from,
                                  const std::filesystem::path& to, const RenameFn& rename = {});

// Access denied and a sharing violation (on POSIX systems: permission
// denied, not permitted, busy), or a made-up failure of those kinds: see
// platform::is_transient_rename_error.
bool is_retryable_rename_error(std::error_code err);

// min(2 * failures, 50) milliseconds.
std::chrono::milliseconds rename_backoff(int failures);

}  // namespace qev::store
