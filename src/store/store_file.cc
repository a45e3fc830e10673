/*
 * Reads, sets aside and replaces whole JSON files. read_store_document only reads, and sorts a
 * failure into unreadable or damaged; load_store_document builds on it and hands a damaged file to
 * set_aside_damaged, together with the identity of the file that was read. That identity ties the
 * two steps together: a file swapped in between is read again instead of moved.
 * save_store_document is the way back and refuses documents nested too deep. No state is kept
 * between calls; the file on disk is all they share.
 */
#include "store/store_file.h"

#include <fmt/format.h>

#include <chrono>
#include <cstdio>

#include "platform/file_ops.h"
#include "platform/log.h"
#include "platform/path_text.h"
#include "store/atomic_write.h"

namespace qev::store {
namespace {

// Reads after which a file that keeps being replaced between our read and
// our setting it aside is reported instead of read again.
constexpr int kLoadAttempts = 3;

void say(std::string&& line) { platform::event_line(std::move(line)); }

}  // namespace

// `check` runs only on a document that parsed, and the text it returns becomes the reason just as
// a parse error does; both end as kDamaged.
std::expected<std::optional<Json>, StoreReadError> read_store_document(
    const std::filesystem::path& path, RecordAt record_at,
    const std::function<std::optional<std::string>(const Json&)>& check) {
  const std::string name = platform::path_to_utf8_lossy(path);
  auto file = platform::read_identified_file(path);
  if (!file) {
    if (file.error() == std::errc::no_such_file_or_directory) return std::nullopt;
    return std::unexpected(StoreReadError{
        StoreReadError::Kind::kUnreadable,
        IoError{file.error(), fmt::format("{} cannot be read: {}", name, file.error().message())},
        {},
        {}});
  }
  std::string reason;
  auto doc = parse_store_json(file->bytes, record_at);
  if (!doc) {
    reason = doc.error();
  } else if (auto bad = check(*doc)) {
    reason = std::move(*bad);
  } else {
    return std::move(*doc);
  }
  std::string problem = "does not parse: " + reason;
  // The initialisers in braces run left to right, so `problem` is formatted into the message
  // before it is moved from. The identity comes from the same read as the bytes, not from a later
  // look at the path.
  return std::unexpected(StoreReadError{
      StoreReadError::Kind::kDamaged,
      IoError::with_text(std::errc::illegal_byte_sequence, fmt::format("{} {}", name, problem)), std::move(problem),
      file->identity});
}

std::expected<std::optional<Json>, IoError> load_store_document(
    const std::filesystem::path& path, RecordAt record_at,
    const std::function<std::optional<std::string>(const Json&)>& check) {
  // Only kReplaced leads to another round. If the file vanished meanwhile, set_aside_damaged also
  // answers kReplaced, and the next read gives nothing, as for a missing file. After a third
  // kReplaced the loop ends and the load fails.
  for (int attempt = 0; attempt < kLoadAttempts; ++attempt) {
    auto doc = read_store_document(path, record_at, check);
    if (doc) return std::move(*doc);
    const StoreReadError& failed = doc.error();
    if (failed.kind == StoreReadError::Kind::kUnreadable) {
      say(fmt::format("store: {}; left as it is, and not saved over\n", failed.error.message()));
      return std::unexpected(failed.error);
    }
    switch (set_aside_damaged(path, failed.identity, failed.problem)) {
      case SetAside::kDone:
        return std::nullopt;
      case SetAside::kReplaced:
        continue;  // a save replaced it since: read what is there now
      case SetAside::kFailed:
        return std::unexpected(IoError::with_text(
            std::errc::io_error, fmt::format("{} and could not be set aside", failed.error.message())));
    }
  }
  say(fmt::format("store: {} kept changing while it was read; left as it is, and not saved "
                  "over\n",
                  platform::path_to_utf8_lossy(path)));
  return std::unexpected(IoError::with_text(
      std::errc::resource_unavailable_try_again,
      fmt::format("{} kept changing while it was read", platform::path_to_utf8_lossy(path))));
}

IoError unread_store_error(const std::filesystem::path& path) {
  return IoError::with_text(
      std::errc::operation_canceled,
      fmt::format("{} was not read when this store was loaded; not saving over it",
                  platform::path_to_utf8_lossy(path)));
}

SetAside set_aside_damaged(const std::filesystem::path& path,
                           const platform::FileIdentity& read, std::string_view reason) {
  auto now = std::chrono::system_clock::now().time_since_epoch();
  long long secs = std::chrono::duration_cast<std::chrono::seconds>(now).count();
  std::filesystem::path base = path;
  // A clock set before 1970 gives 0, which keeps a minus sign out of the name.
  base += fmt::format(".bad-{}", secs < 0 ? 0 : secs);
  std::error_code err;
  // A taken name moves on to the next suffix: `.bad-1700000000`, then `.bad-1700000000.1`, up to
  // `.99`. Other rename errors stop the loop at once; after 100 taken names `err` still holds
  // file_exists for the message below.
  for (int n = 0; n < 100; ++n) {
    // Checked right before each rename: a caller holding the StoreLock has
    // no other writer to fear, and one that does not narrows the gap to this.
    auto current = platform::file_identity(path);
    if (!current) {
      if (current.error() == std::errc::no_such_file_or_directory) return SetAside::kReplaced;
      err = current.error();
      break;
    }
    if (*current != read) return SetAside::kReplaced;
    auto aside = base;
    if (n > 0) aside += fmt::format(".{}", n);
    err = platform::rename_no_replace(path, aside);
    if (!err) {
      say(fmt::format("store: {} {}; kept as {} and read as empty\n", platform::path_to_utf8_lossy(path), reason,
                      platform::path_to_utf8_lossy(aside)));
      return SetAside::kDone;
    }
    if (err != std::errc::file_exists) break;
  }
  say(fmt::format("store: {} {}, and it could not be set aside: {}; left as it is, and not saved "
                  "over\n",
                  platform::path_to_utf8_lossy(path), reason, err.message()));
  return SetAside::kFailed;
}

std::expected<void, IoError> save_store_document(const std::filesystem::path& path,
                                                 const Json& doc, platform::FileMode mode) {
  auto dir = path.parent_path();
  // A bare file name has an empty parent path, so there is no folder to create.
  if (!dir.empty()) {
    if (auto err = platform::create_dir_with_mode(dir, 0700)) {
      return std::unexpected(IoError::from(err));
    }
  }
  if (json_depth(doc) > kMaxJsonDepth) {
    return std::unexpected(IoError::with_text(
        std::errc::invalid_argument, fmt::format("nested deeper than {} levels; not saved", kMaxJsonDepth)));
  }
  std::string text;
  // dump throws for a string that is not valid UTF-8; the exception becomes an ordinary error
  // result here.
  try {
    text = doc.dump(2);
  } catch (const Json::exception& ex) {
    return std::unexpected(IoError::with_text(std::errc::invalid_argument, ex.what()));
  }
  // Seeds, the roster, peer addresses: kept for good.
  return atomic_write(path, text, WriteOptions{.mode = mode, .durability = Durability::kFlushed});
}

}  // namespace qev::store
