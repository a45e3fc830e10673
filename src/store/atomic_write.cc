/*
 * Writes the content under a name made of the target's name, the process id and a counter, then
 * renames it into place, trying again after transient failures. Each write first clears what ended
 * processes left behind, and finds those files by the same name pattern. The code that builds the
 * name and the code that parses it must therefore change together.
 */
#include "store/atomic_write.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>

#include "platform/decimal.h"
#include "platform/file_ops.h"
#include "platform/path_text.h"
#include "platform/process.h"

namespace qev::store {
namespace {

// Shared by all threads, so writes at the same moment get different numbers; the process id tells
// processes apart.
std::atomic<uint64_t> g_temp_counter{0};

// A number of the temporary name: at most 20 digits, as this code writes
// them.
std::optional<uint64_t> temporary_number(std::string_view text) {
  // The largest 64-bit number, 18446744073709551615, has 20 digits.
  if (text.size() > 20) return std::nullopt;
  return platform::parse_decimal(text);
}

// The process id in "<pid>.<n>", or nothing when `tail` is not of that form.
std::optional<uint32_t> temporary_owner(std::string_view tail) {
  // Split at the first dot: "812.3" gives 812, while "812.3.bak" is refused because "3.bak" is not
  // a number.
  size_t dot = tail.find('.');
  if (dot == std::string_view::npos) return std::nullopt;
  auto pid = temporary_number(tail.substr(0, dot));
  if (!pid || *pid > UINT32_MAX || !temporary_number(tail.substr(dot + 1))) return std::nullopt;
  return static_cast<uint32_t>(*pid);
}

}  // namespace

std::filesystem::path temp_path_stem(const std::filesystem::path& target) {
  std::string name = platform::path_to_utf8(target.filename()).value_or("epoch");
  if (name.empty() || name == "." || name == "..") name = "epoch";
  // Only the file name changes, so the temporary stays in the target's folder, normally on the
  // same file system, which a rename cannot cross.
  auto tmp = target;
  tmp.replace_filename(platform::path_from_utf8(name + ".tmp"));
  return tmp;
}

std::expected<void, IoError> atomic_write(const std::filesystem::path& target,
                                          std::string_view content,
                                          const WriteOptions& options) {
  remove_stale_temporaries(target);
  const bool flushed = options.durability == Durability::kFlushed;
  auto tmp = temp_path_stem(target);
  tmp += platform::path_from_utf8("." + std::to_string(platform::current_process_id()) + "." +
                                   std::to_string(g_temp_counter.fetch_add(1)));
  if (auto err = platform::write_new_file(tmp, content, options.mode, flushed)) {
    return std::unexpected(IoError::from(err));
  }
  if (auto err = rename_with_retry(kRenameAttempts, tmp, target, options.rename)) {
    // A separate code, so that the rename's error is the one returned.
    std::error_code ignored;
    std::filesystem::remove(tmp, ignored);
    return std::unexpected(IoError::from(err));
  }
  // The rename itself reaches the device with the folder; a failure here
  // leaves a complete file in place either way.
  if (flushed) platform::sync_dir(target.parent_path());
  return {};
}

void remove_stale_temporaries(const std::filesystem::path& target) {
  // The stem is valid Unicode (the target's name, or "epoch").
  const std::string prefix = *platform::path_to_utf8(temp_path_stem(target).filename()) + ".";
  const uint32_t self = platform::current_process_id();
  std::filesystem::path dir = target.parent_path();
  // A bare name such as "roster.json" has an empty parent path, which cannot be opened as a
  // folder.
  if (dir.empty()) dir = ".";
  std::error_code ec;
  // With an error code nothing is thrown: a missing or unreadable folder just leaves the loop
  // without work.
  std::filesystem::directory_iterator it(dir, ec);
  for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    // Names that are not valid Unicode are no temporaries of ours.
    const std::string name = platform::path_to_utf8(it->path().filename()).value_or("");
    if (!name.starts_with(prefix)) continue;
    auto owner = temporary_owner(std::string_view(name).substr(prefix.size()));
    // This process is skipped because another of its threads may be writing. An id reused by a
    // running process keeps the file until a later pass.
    if (!owner || *owner == self || platform::process_alive(*owner)) continue;
    std::error_code ignored;
    std::filesystem::remove(it->path(), ignored);
  }
}

std::error_code rename_with_retry(int limit, const std::filesystem::path& from,
                                  const std::filesystem::path& to, const RenameFn& rename) {
  int failures = 0;
  for (;;) {
    std::error_code err = rename ? rename(from, to) : platform::rename_file(from, to);
    if (!err) return {};
    ++failures;
    // `limit` counts attempts, not retries, and the last failure is returned without a wait. Even
    // a limit of 0 makes one attempt.
    if (failures >= limit || !is_retryable_rename_error(err)) return err;
    std::this_thread::sleep_for(rename_backoff(failures));
  }
}

bool is_retryable_rename_error(std::error_code err) {
  return platform::is_transient_rename_error(err);
}

std::chrono::milliseconds rename_backoff(int failures) {
  // The cap is reached at the 25th failure. With 10 attempts there are 9 waits, from 2 to 18 ms,
  // 90 ms in all.
  return std::chrono::milliseconds(std::min(2 * failures, 50));
}

}  // namespace qev::store
