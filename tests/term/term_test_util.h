// Helpers shared by the terminal tests: waiting on output with a deadline,
// counting this process's open descriptors, scratch folders.
#pragma once

#include <dirent.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>

namespace qev::term::testing {

// Generous: the tests wait on events, and this only bounds a broken run.
inline constexpr std::chrono::seconds kDeadline{30};

// Collects a program's output; tests wait for a text to appear.
class OutputCollector {
 public:
  void append(std::string_view chunk) {
    {
      std::lock_guard lock(mu_);
      text_.append(chunk);
      ++chunks_;
    }
    cv_.notify_all();
  }
  void finish() {
    {
      std::lock_guard lock(mu_);
      finished_ = true;
    }
    cv_.notify_all();
  }
  // Waits until `needle` occurs at least `count` times.
  bool wait_for(std::string_view needle, int count = 1) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kDeadline, [&] { return occurrences(needle) >= count; });
  }
  bool wait_finished() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kDeadline, [&] { return finished_; });
  }
  std::string text() const {
    std::lock_guard lock(mu_);
    return text_;
  }
  int chunks() const {
    std::lock_guard lock(mu_);
    return chunks_;
  }

 private:
  int occurrences(std::string_view needle) const {
    int n = 0;
    for (std::size_t pos = text_.find(needle); pos != std::string::npos;
         pos = text_.find(needle, pos + needle.size())) {
      ++n;
    }
    return n;
  }

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::string text_;
  int chunks_ = 0;
  bool finished_ = false;
};

// The descriptors this process holds open right now.
inline int open_fd_count() {
  int n = 0;
  DIR* d = ::opendir("/proc/self/fd");
  if (d == nullptr) return -1;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] != '.') ++n;
  }
  ::closedir(d);
  return n - 1;  // the directory stream itself
}

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "qev-term-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace qev::term::testing
