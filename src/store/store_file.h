// Loading and saving the roster, subnet and peer-address files: read whole,
// decoded whole, replaced whole. A file that exists but cannot be used is
// set aside under a new name, with one line on standard error, before the
// caller can save over it.
#pragma once

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "store/error.h"
#include "store/json_record.h"

namespace qev::store {

// The document in `path`, or nothing when the file is missing or was set
// aside because it could not be read or parsed, or because `check` gave an
// error text for it.
std::optional<Json> load_store_document(
    const std::filesystem::path& path, RecordAt record_at,
    const std::function<std::optional<std::string>(const Json&)>& check);

template <typename T>
using Decoder = std::expected<T, std::string> (*)(const Json&);

// The decoded file; an empty T when the file is missing or was set aside.
template <typename T>
T load_store_file(const std::filesystem::path& path, RecordAt record_at, Decoder<T> decode) {
  std::optional<T> out;
  load_store_document(path, record_at, [&](const Json& doc) -> std::optional<std::string> {
    auto value = decode(doc);
    if (!value) return value.error();
    out = std::move(*value);
    return std::nullopt;
  });
  return out ? std::move(*out) : T{};
}

// Moves a damaged `path` to "<path>.bad-<unix seconds>" (".<n>" added when
// that name is taken), saying so on standard error. Gives the new path.
std::optional<std::filesystem::path> set_aside_damaged(const std::filesystem::path& path,
                                                       std::string_view reason);

// Creates the file's folder (mode 0700 when it is missing) and replaces the
// file with `doc` pretty-printed (two-space indent, no final line feed),
// created with `mode`.
std::expected<void, IoError> save_store_document(const std::filesystem::path& path,
                                                 const Json& doc, mode_t mode);

}  // namespace qev::store
