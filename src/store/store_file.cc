#include "store/store_file.h"

#include <fmt/format.h>

#include <chrono>
#include <cstdio>

#include "platform/file_ops.h"
#include "store/atomic_write.h"
#include "store/read_file.h"

namespace qev::store {

std::optional<Json> load_store_document(
    const std::filesystem::path& path, RecordAt record_at,
    const std::function<std::optional<std::string>(const Json&)>& check) {
  auto text = read_file(path);
  if (!text) {
    if (text.error() == std::errc::no_such_file_or_directory) return std::nullopt;
    set_aside_damaged(path, fmt::format("cannot be read: {}", text.error().message()));
    return std::nullopt;
  }
  auto doc = parse_store_json(*text, record_at);
  if (!doc) {
    set_aside_damaged(path, fmt::format("does not parse: {}", doc.error()));
    return std::nullopt;
  }
  if (auto bad = check(*doc)) {
    set_aside_damaged(path, fmt::format("does not parse: {}", *bad));
    return std::nullopt;
  }
  return std::move(*doc);
}

std::optional<std::filesystem::path> set_aside_damaged(const std::filesystem::path& path,
                                                       std::string_view reason) {
  auto now = std::chrono::system_clock::now().time_since_epoch();
  long long secs = std::chrono::duration_cast<std::chrono::seconds>(now).count();
  std::filesystem::path base = path;
  base += fmt::format(".bad-{}", secs < 0 ? 0 : secs);
  std::error_code err;
  for (int n = 0; n < 100; ++n) {
    auto aside = base;
    if (n > 0) aside += fmt::format(".{}", n);
    err = platform::rename_no_replace(path, aside);
    if (!err) {
      std::fputs(fmt::format("store: {} {}; kept as {} and read as empty\n", path.string(),
                             reason, aside.string())
                     .c_str(),
                 stderr);
      return aside;
    }
    if (err != std::errc::file_exists) break;
  }
  std::fputs(fmt::format("store: {} {}; read as empty, and it could not be set aside: {}\n",
                         path.string(), reason, err.message())
                 .c_str(),
             stderr);
  return std::nullopt;
}

std::expected<void, IoError> save_store_document(const std::filesystem::path& path,
                                                 const Json& doc, mode_t mode) {
  auto dir = path.parent_path();
  if (!dir.empty()) {
    if (auto err = platform::create_dir_with_mode(dir, 0700)) {
      return std::unexpected(IoError::from(err));
    }
  }
  std::string text;
  try {
    text = doc.dump(2);
  } catch (const Json::exception& ex) {
    return std::unexpected(IoError::with_text(std::errc::invalid_argument, ex.what()));
  }
  return atomic_write(path, text, WriteOptions{mode, {}});
}

}  // namespace qev::store
