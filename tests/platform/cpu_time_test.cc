#include "platform/cpu_time.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace qev::platform {
namespace {

using namespace std::chrono_literals;

// Spins until the calling thread's own clock has moved `amount`, with a
// deadline in case it never does.
bool spin_for(std::chrono::nanoseconds amount) {
  const auto start = thread_cpu_time();
  const auto until = std::chrono::steady_clock::now() + 30s;
  volatile unsigned sink = 0;
  while (thread_cpu_time() - start < amount) {
    if (std::chrono::steady_clock::now() > until) return false;
    for (int i = 0; i < 10000; ++i) sink = sink + static_cast<unsigned>(i);
  }
  return true;
}

TEST(CpuTime, ThreadTimeIsTheCallersAndProcessTimeCountsEveryThread) {
  const auto process0 = process_cpu_time();
  const auto thread0 = thread_cpu_time();
  // Work on another thread shows in the process's time, not in this one's.
  bool spun = false;
  std::thread other([&] { spun = spin_for(50ms); });
  other.join();
  ASSERT_TRUE(spun);
  EXPECT_LT(thread_cpu_time() - thread0, 50ms);
  EXPECT_GE(process_cpu_time() - process0, 50ms);
  // And this thread's own work shows in both.
  const auto thread1 = thread_cpu_time();
  ASSERT_TRUE(spin_for(20ms));
  EXPECT_GE(thread_cpu_time() - thread1, 20ms);
  EXPECT_GE(process_cpu_time() - process0, 70ms);
}

}  // namespace
}  // namespace qev::platform
