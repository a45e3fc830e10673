#include "store/atomic_write.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>

#include "platform/file_ops.h"
#include "platform/utf8.h"

namespace qev::store {
namespace {

std::atomic<uint64_t> g_temp_counter{0};

}  // namespace

std::filesystem::path temp_path_stem(const std::filesystem::path& target) {
  std::string name = target.filename().string();
  if (name.empty() || name == "." || name == ".." || !platform::is_valid_utf8(name)) name = "epoch";
  auto tmp = target;
  tmp.replace_filename(name + ".tmp");
  return tmp;
}

std::expected<void, IoError> atomic_write(const std::filesystem::path& target,
                                          std::string_view content,
                                          const WriteOptions& options) {
  auto tmp = temp_path_stem(target);
  tmp += "." + std::to_string(::getpid()) + "." + std::to_string(g_temp_counter.fetch_add(1));
  if (auto err = platform::write_new_file_synced(tmp, content, options.mode)) {
    return std::unexpected(IoError::from(err));
  }
  if (auto err = rename_with_retry(kRenameAttempts, tmp, target, options.rename)) {
    std::error_code ignored;
    std::filesystem::remove(tmp, ignored);
    return std::unexpected(IoError::from(err));
  }
  // The rename itself reaches the device with the folder; a failure here
  // leaves a complete file in place either way.
  platform::sync_dir(target.parent_path());
  return {};
}

std::error_code rename_with_retry(int limit, const std::filesystem::path& from,
                                  const std::filesystem::path& to, const RenameFn& rename) {
  int failures = 0;
  for (;;) {
    std::error_code err = rename ? rename(from, to) : platform::rename_file(from, to);
    if (!err) return {};
    ++failures;
    if (failures >= limit || !is_retryable_rename_error(err)) return err;
    std::this_thread::sleep_for(rename_backoff(failures));
  }
}

bool is_retryable_rename_error(std::error_code err) {
  return err == std::errc::permission_denied || err == std::errc::operation_not_permitted ||
         err == std::errc::device_or_resource_busy || err == std::errc::text_file_busy;
}

std::chrono::milliseconds rename_backoff(int failures) {
  return std::chrono::milliseconds(std::min(2 * failures, 50));
}

}  // namespace qev::store
