// A file opened for appending only, where each append reaches the storage
// device before it returns. Used for logs that must survive a crash.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace qev::platform {

class AppendFile {
 public:
  // Opens `path` for appending, creating it (mode 0644) when missing. The
  // handle cannot read or overwrite earlier bytes.
  static std::expected<AppendFile, std::string> open(const std::filesystem::path& path);

  AppendFile(AppendFile&& other) noexcept;
  AppendFile& operator=(AppendFile&& other) noexcept;
  AppendFile(const AppendFile&) = delete;
  AppendFile& operator=(const AppendFile&) = delete;
  ~AppendFile();

  // Writes all of `bytes` at the end of the file, then flushes the file to
  // the device. The first failing step's error is returned.
  std::expected<void, std::string> append_synced(std::string_view bytes);

 private:
  explicit AppendFile(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace qev::platform
