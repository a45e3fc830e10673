// Loading and saving the roster, subnet and peer-address files: read whole,
// decoded whole, replaced whole.
//
// A load tells two kinds of trouble apart. A file that was read and is
// damaged (not UTF-8, not JSON, or failing its record check) is set aside as
// "<name>.bad-<unix seconds>" with one line on standard error, and the load
// gives an empty store: the damaged bytes are kept, and the next save starts
// afresh. A file that could not be read at all (too many open files, access
// denied, an I/O error, ...) says nothing about its content: it is left as
// it is, the load fails with that error (one line on standard error), and
// nothing may be saved over it.
#pragma once


#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/file_identity.h"
#include "platform/file_ops.h"
#include "store/error.h"
#include "store/json_record.h"

namespace qev::store {

// Why a store file gave no document.
struct StoreReadError {
  enum class Kind {
    kUnreadable,  // it could not be read at all
    kDamaged,     // it was read and does not parse (or fails its check)
  };
  Kind kind;
  // "<path> cannot be read: <cause>", "<path> does not parse: <reason>":
  // the file and where in it, never what it holds.
  IoError error;
  // What is wrong, without the file's name: "does not parse: <reason>".
  std::string problem;
  // The damaged file, so that only that very file is set aside.
  platform::FileIdentity identity{};
};

// The document in `path`, read and nothing else: the file is never moved
// and nothing is said. Nothing when the file is missing.
std::expected<std::optional<Json>, StoreReadError> read_store_document(
    const std::filesystem::path& path, RecordAt record_at,
    const std::function<std::optional<std::string>(const Json&)>& check);

// The document in `path`; nothing when the file is missing, or was damaged
// (it could not be parsed, or `check` gave an error text for it) and has been
// set aside. An error when the file could not be read, or was damaged and
// could not be set aside: then it is still in place and must not be saved
// over.
//
// Only the file that was read is set aside: when the name leads to another
// file by then (a save replaced it meanwhile), that one is read instead.
std::expected<std::optional<Json>, IoError> load_store_document(
    const std::filesystem::path& path, RecordAt record_at,
    const std::function<std::optional<std::string>(const Json&)>& check);

template <typename T>
using Decoder = std::expected<T, std::string> (*)(const Json&);

// The decoded file; an empty T when the file is missing or was set aside.
template <typename T>
std::expected<T, IoError> load_store_file(const std::filesystem::path& path,
                                          RecordAt record_at, Decoder<T> decode) {
  std::optional<T> out;
  auto doc = load_store_document(path, record_at,
                                 [&](const Json& d) -> std::optional<std::string> {
                                   auto value = decode(d);
                                   if (!value) return value.error();
                                   out = std::move(*value);
                                   return std::nullopt;
                                 });
  if (!doc) return std::unexpected(doc.error());
  return out ? std::move(*out) : T{};
}

// The result of a load whose API has no room for an error: the store, or
// an empty one marked `unread`, which its save refuses.
template <typename T>
T loaded_or_unread(std::expected<T, IoError> loaded) {
  if (loaded) return std::move(*loaded);
  T empty{};
  empty.unread = true;
  return empty;
}

// The error a save gives for a store marked `unread`.
IoError unread_store_error(const std::filesystem::path& path);

enum class SetAside {
  kDone,       // moved to "<path>.bad-<time>"
  kReplaced,   // the name leads to another file now: nothing was moved
  kFailed,     // could not be moved: it is still in place
};

// Moves `path` to "<path>.bad-<unix seconds>" (".<n>" added when that name is
// taken) when it is still the file `read` (else kReplaced, and nothing is
// said). Says what was done on standard error, with `reason`.
SetAside set_aside_damaged(const std::filesystem::path& path,
                           const platform::FileIdentity& read, std::string_view reason);

// Creates the file's folder (mode 0700 when it is missing) and replaces the
// file with `doc` pretty-printed (two-space indent, no final line feed),
// created with `mode`, flushed to the device. A document nested deeper than
// the store reads is refused: nothing is saved that a load would set aside.
std::expected<void, IoError> save_store_document(const std::filesystem::path& path,
                                                 const Json& doc, platform::FileMode mode);

}  // namespace qev::store
