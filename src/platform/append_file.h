// A file opened for appending only, where each append reaches the storage
// device before it returns. Used for logs that must survive a crash.
//
// Every handle takes the file's exclusive lock (flock; on Windows LockFileEx
// on a byte beyond the data) around each write, so
// appends from several handles, in this process or others, never interleave
// and a handle can cut off a line of its own that failed part way without
// touching anyone else's.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace qev::platform {

class AppendFile {
 public:
  // Opens `path` for appending, creating it (mode 0644) when missing. The
  // handle only ever writes at the file's end (POSIX: O_APPEND; Windows: at
  // the end found under the lock).
  static std::expected<AppendFile, std::string> open(const std::filesystem::path& path);

  AppendFile(AppendFile&& other) noexcept;
  AppendFile& operator=(AppendFile&& other) noexcept;
  AppendFile(const AppendFile&) = delete;
  AppendFile& operator=(const AppendFile&) = delete;
  ~AppendFile();

  // Writes all of `bytes` at the end of the file, then flushes the file to
  // the device. The first failing step's error is returned. A write that
  // fails part way is cut off again, so the file ends where it ended before
  // (the error then says whether that cut failed too).
  std::expected<void, std::string> append_synced(std::string_view bytes);

  struct Lines {
    std::string text;     // the file up to and with its last line feed
    uint64_t cut = 0;     // bytes that followed it and were cut off
  };
  // Reads the file and cuts off what follows its last line feed (all of it
  // when there is none): a line that a crash left unfinished, which the
  // next append would otherwise run into. Holds the lock meanwhile, so no
  // append of another handle is half visible. The file is read through a
  // handle of its own, checked to be the very file this one appends to.
  std::expected<Lines, std::string> cut_unfinished_line();

 private:
  AppendFile(int fd, std::filesystem::path path) : fd_(fd), path_(std::move(path)) {}
  int fd_ = -1;
  std::filesystem::path path_;
};

}  // namespace qev::platform
