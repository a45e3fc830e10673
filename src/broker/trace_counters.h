// Process-wide counters of the output path that only the wedge trace
// (QEV_WEDGE_TRACE) reads; they change only while it is on, so with the
// trace off they stay 0.
#pragma once

#include <atomic>
#include <cstdint>

namespace qev::broker {

struct TraceCounters {
  std::atomic<uint64_t> drain_appends{0};
  std::atomic<uint64_t> acquire_wait_total_us{0};
  std::atomic<uint64_t> acquire_wait_max_us{0};
  std::atomic<uint64_t> total_evicted{0};
  std::atomic<uint64_t> ctrl_ok{0};
  std::atomic<uint64_t> ctrl_drop{0};
};

TraceCounters& trace_counters();

// The number of output chunks appended to any ring while tracing is on
// (also declared in net_host.h for the network host's trace lines).
uint64_t drain_appends();

}  // namespace qev::broker
