// Trace lines on standard error.
//
// `wedge_trace` lines ("WEDGE_TRACE: <text>") are always written. Lines of the
// form "WEDGE_TRACE <event> k=v ..." are written only when QEV_WEDGE_TRACE is
// present in the environment, which is read once per process.
#pragma once

#include <atomic>
#include <cstdint>
#include <string_view>

namespace qev::broker {

void wedge_trace(std::string_view text);
bool wedge_trace_enabled();

// Writes one whole line (the caller supplies the line feed) to standard error.
void trace_line(std::string_view line);

// Process-wide counters, changed only while the wedge trace is on.
struct TraceCounters {
  std::atomic<uint64_t> drain_appends{0};
  std::atomic<uint64_t> acquire_wait_total_us{0};
  std::atomic<uint64_t> acquire_wait_max_us{0};
  std::atomic<uint64_t> total_evicted{0};
  std::atomic<uint64_t> ctrl_ok{0};
  std::atomic<uint64_t> ctrl_drop{0};
};

TraceCounters& trace_counters();

// The number of output chunks appended to any ring while tracing is on.
uint64_t drain_appends();

}  // namespace qev::broker
