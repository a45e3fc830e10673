// CPU time spent by the calling process or thread (user and system time
// together), for bounded checks that a quiet program stays quiet and for
// benchmarks that charge work to whoever did it.
#pragma once

#include <chrono>

namespace qev::platform {

// Every thread of the process, the ones that ended included.
std::chrono::nanoseconds process_cpu_time();

// The calling thread alone.
std::chrono::nanoseconds thread_cpu_time();

}  // namespace qev::platform
