// A mutex whose lock can be waited for with a time limit.
//
// std::timed_mutex would do, but its timed lock goes through
// pthread_mutex_clocklock, which the thread sanitizer of our compiler does
// not know: it then reports every unlock after a timed lock as the unlock of
// a mutex nobody holds. This one is a flag under a plain mutex and a
// condition variable, which every tool understands.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace qev::platform {

class TimedMutex {
 public:
  void lock() {
    std::unique_lock lock(mu_);
    free_.wait(lock, [&] { return !held_; });
    held_ = true;
  }

  bool try_lock() {
    std::lock_guard lock(mu_);
    if (held_) return false;
    held_ = true;
    return true;
  }

  template <class Clock, class Duration>
  bool try_lock_until(const std::chrono::time_point<Clock, Duration>& deadline) {
    std::unique_lock lock(mu_);
    if (!free_.wait_until(lock, deadline, [&] { return !held_; })) return false;
    held_ = true;
    return true;
  }

  void unlock() {
    {
      std::lock_guard lock(mu_);
      held_ = false;
    }
    free_.notify_one();
  }

 private:
  std::mutex mu_;
  std::condition_variable free_;
  bool held_ = false;
};

}  // namespace qev::platform
