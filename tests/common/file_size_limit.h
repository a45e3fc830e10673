// Caps the size any regular file of the process may grow to (RLIMIT_FSIZE)
// for the life of the object, with SIGXFSZ ignored, so a write past the cap
// fails with EFBIG instead of ending the process. Both are undone when the
// object goes. Standard error is safe while the cap holds only when it is
// not a regular file (see StderrPipe).
#pragma once

#include <signal.h>
#include <sys/resource.h>

#include <cstdint>

namespace qev::testing {

class FileSizeLimit {
 public:
  explicit FileSizeLimit(uint64_t bytes) {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGXFSZ, &ignore, &saved_action_);
    ::getrlimit(RLIMIT_FSIZE, &saved_limit_);
    rlimit capped = saved_limit_;
    capped.rlim_cur = static_cast<rlim_t>(bytes);
    ::setrlimit(RLIMIT_FSIZE, &capped);
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &saved_limit_);
    ::sigaction(SIGXFSZ, &saved_action_, nullptr);
  }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

 private:
  rlimit saved_limit_{};
  struct sigaction saved_action_ {};
};

}  // namespace qev::testing
