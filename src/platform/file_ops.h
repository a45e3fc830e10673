// File operations the store needs beyond what <filesystem> offers: files
// written and flushed to the device before they are renamed into place,
// renames that report the raw error, and folders made private at creation.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string_view>
#include <system_error>

namespace qev::platform {

// POSIX permission bits (0600, 0644, 0700, ...). Windows keeps files in the
// user's own profile folders, whose inherited ACLs already keep them
// private; it ignores these bits.
using FileMode = std::uint32_t;

// Creates `path` (it must not exist: O_EXCL), writes all of `bytes`, flushes
// the file to the device when `to_device` holds, and closes it. On failure
// the partly written file is removed.
std::error_code write_new_file(const std::filesystem::path& path, std::string_view bytes,
                               FileMode mode, bool to_device);

// write_new_file with the flush to the device.
std::error_code write_new_file_synced(const std::filesystem::path& path, std::string_view bytes,
                                      FileMode mode);

// rename(2): replaces an existing `to`. The error is the system's own
// (Windows: its error code, not a portable stand-in).
std::error_code rename_file(const std::filesystem::path& from, const std::filesystem::path& to);

// Whether a failed rename may succeed when tried again a moment later,
// because another program has the file open: on Windows the system errors 5
// (access denied) and 32 (sharing violation) and nothing else the system
// reports (33, a lock violation, is no rename's business); on POSIX systems
// EACCES, EPERM, EBUSY and ETXTBSY. A failure of the portable kinds (as a
// caller may make up one) counts when it is permission denied, operation
// not permitted, busy or text file busy.
bool is_transient_rename_error(std::error_code err);

// Renames `from` to `to` only when `to` does not exist; fails with
// std::errc::file_exists otherwise.
std::error_code rename_no_replace(const std::filesystem::path& from,
                                  const std::filesystem::path& to);

// Flushes a folder's entries (a rename into it) to the device.
std::error_code sync_dir(const std::filesystem::path& dir);

// How many flushes to the device write_new_file and sync_dir have asked for
// in this process: what a write's durability costs, for tests and benchmarks.
uint64_t device_flush_count();

// Creates the missing ancestors of `dir` as usual, then `dir` itself with
// exactly `mode`, whatever the umask. An existing `dir` is kept as it is and
// is no failure.
std::error_code create_dir_with_mode(const std::filesystem::path& dir, FileMode mode);

// Creates a new, empty folder named `prefix` plus a few random characters
// in the system's folder for temporary files, readable only by this user.
std::expected<std::filesystem::path, std::error_code> make_temp_dir(std::string_view prefix);

// Removes `path` and everything under it; a missing `path` is no failure.
// Unlike std::filesystem::remove_all it never waits for good: an entry that
// vanishes while the tree is being removed (a file another thread renames
// away) counts as removed, where the remove_all of GCC 12's library on
// Windows tries that entry again for ever. A tree that cannot be removed yet
// (a file another program holds open, one written into it meanwhile) is
// tried again for up to about two seconds; then the last failure.
std::error_code remove_tree(const std::filesystem::path& path);

// Whether `path` names a regular file (symbolic links followed) that this
// process may run: POSIX checks the execute permission, Windows only that
// the file exists (whether it runs is the extension's business).
bool is_runnable_file(const std::filesystem::path& path);

// The file's permission bits, or a failure when it cannot be stat'ed.
std::error_code file_mode(const std::filesystem::path& path, FileMode& mode);

// Whether anyone but the file's owner is granted any access to it: a group
// or other permission bit (POSIX). Windows: false, the file being in the
// user's own profile folders, whose inherited ACLs keep it private (see
// FileMode). A failure when it cannot be stat'ed.
std::expected<bool, std::error_code> open_to_others(const std::filesystem::path& path);

}  // namespace qev::platform
