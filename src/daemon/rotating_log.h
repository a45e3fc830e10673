// A size-bounded log: lines go to `path` until it would pass `max_bytes`,
// then `path` becomes `path`.1 (replacing the older one) and a new `path`
// starts. At most two files, so at most 2 * max_bytes on disk. The files
// are created readable by their owner only (0600), a missing folder 0700.
#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>

namespace qev::daemon {

inline constexpr std::uint64_t kLogFileBytes = 16ull << 20;

class RotatingLog {
 public:
  RotatingLog(std::filesystem::path path, std::uint64_t max_bytes = kLogFileBytes);
  ~RotatingLog();
  RotatingLog(const RotatingLog&) = delete;
  RotatingLog& operator=(const RotatingLog&) = delete;

  // False when the file cannot be opened (the folder is made first).
  bool open();
  // Appends and flushes; rotates first when the file would grow past the
  // bound. A single write larger than the bound is written whole.
  void write(std::string_view bytes);
  const std::filesystem::path& path() const { return path_; }

 private:
  void rotate_locked();
  std::mutex mu_;
  std::filesystem::path path_;
  std::uint64_t max_bytes_;
  std::FILE* file_ = nullptr;
  std::uint64_t size_ = 0;
};

}  // namespace qev::daemon
