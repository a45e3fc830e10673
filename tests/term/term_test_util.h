// Helpers shared by the terminal tests: waiting on output with a deadline,
// finding descriptors left open, scratch folders.
#pragma once

#include <dirent.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/temp_dir.h"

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

// The descriptors this process holds open right now, each with what it
// names ("pipe:[1234]", "/dev/ptmx", ...).
inline std::map<int, std::string> open_fds() {
  std::map<int, std::string> fds;
  DIR* d = ::opendir("/proc/self/fd");
  if (d == nullptr) return fds;
  const int own = ::dirfd(d);
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    const int fd = std::atoi(e->d_name);
    if (fd == own) continue;
    char target[256];
    ssize_t n = ::readlinkat(own, e->d_name, target, sizeof target);
    fds[fd] = n < 0 ? std::string("?") : std::string(target, static_cast<std::size_t>(n));
  }
  ::closedir(d);
  return fds;
}

// The descriptors open now that were not open (as the same thing) at
// `before`: what was opened since and left open. Descriptors closed
// meanwhile do not count: threads that earlier tests left to run to their
// own end close theirs at any moment.
inline std::vector<std::string> fds_opened_since(const std::map<int, std::string>& before) {
  std::vector<std::string> opened;
  for (const auto& [fd, target] : open_fds()) {
    auto it = before.find(fd);
    if (it == before.end() || it->second != target) opened.push_back(std::to_string(fd) + " -> " + target);
  }
  return opened;
}

using qev::testing::TempDir;

}  // namespace qev::term::testing
