// Uses up every free file descriptor of the process for the life of the
// object, so tests can see how code behaves when opening fails with EMFILE.
// The soft limit is lowered first, so only a few hundred slots need filling;
// both are undone when the object goes. Take it only on the test's own thread
// while nothing else in the process opens files.
#pragma once

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

namespace qev::testing {

class DescriptorExhaustion {
 public:
  DescriptorExhaustion() {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    rlimit lowered = saved_;
    lowered.rlim_cur = std::min<rlim_t>(saved_.rlim_cur, kLimit);
    ::setrlimit(RLIMIT_NOFILE, &lowered);
    for (;;) {
      int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
      if (fd < 0) break;
      held_.push_back(fd);
    }
  }
  ~DescriptorExhaustion() {
    for (int fd : held_) ::close(fd);
    ::setrlimit(RLIMIT_NOFILE, &saved_);
  }
  DescriptorExhaustion(const DescriptorExhaustion&) = delete;
  DescriptorExhaustion& operator=(const DescriptorExhaustion&) = delete;

  // Whether opening now fails for want of a descriptor.
  static bool exhausted() {
    int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
      ::close(fd);
      return false;
    }
    return errno == EMFILE;
  }

 private:
  static constexpr rlim_t kLimit = 512;
  rlimit saved_{};
  std::vector<int> held_;
};

}  // namespace qev::testing
