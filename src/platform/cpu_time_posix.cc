#include "platform/cpu_time.h"

#include <time.h>

namespace qev::platform {
namespace {

std::chrono::nanoseconds read_clock(clockid_t clock) {
  timespec ts{};
  // These clocks of the caller's own process cannot fail.
  ::clock_gettime(clock, &ts);
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

}  // namespace

std::chrono::nanoseconds process_cpu_time() { return read_clock(CLOCK_PROCESS_CPUTIME_ID); }

std::chrono::nanoseconds thread_cpu_time() { return read_clock(CLOCK_THREAD_CPUTIME_ID); }

}  // namespace qev::platform
