/*
 * Asks Windows for the kernel and user times of the current process or thread and returns their
 * sum in nanoseconds, or zero when the query fails.
 */
#include "platform/cpu_time.h"

#include <windows.h>

namespace qev::platform {
namespace {

// FILETIME counts 100 ns intervals.
std::chrono::nanoseconds from_filetimes(const FILETIME& kernel, const FILETIME& user) {
  auto ticks = [](const FILETIME& f) {
    return (static_cast<unsigned long long>(f.dwHighDateTime) << 32) | f.dwLowDateTime;
  };
  // A high word of 1 with a low word of 0 is 2^32 ticks, about 429.5 seconds.
  return std::chrono::nanoseconds(static_cast<long long>((ticks(kernel) + ticks(user)) * 100));
}

}  // namespace

std::chrono::nanoseconds process_cpu_time() {
  FILETIME created{}, exited{}, kernel{}, user{};
  if (!::GetProcessTimes(::GetCurrentProcess(), &created, &exited, &kernel, &user)) return {};
  return from_filetimes(kernel, user);
}

std::chrono::nanoseconds thread_cpu_time() {
  FILETIME created{}, exited{}, kernel{}, user{};
  if (!::GetThreadTimes(::GetCurrentThread(), &created, &exited, &kernel, &user)) return {};
  return from_filetimes(kernel, user);
}

}  // namespace qev::platform
