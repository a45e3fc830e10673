/*
 * Holds one process-wide set of trace counters, created on first use.
 */
#include "broker/trace_counters.h"

namespace qev::broker {

TraceCounters& trace_counters() {
  static TraceCounters counters;
  return counters;
}

// Relaxed is enough: the number is only reported and orders no other data.
uint64_t drain_appends() { return trace_counters().drain_appends.load(std::memory_order_relaxed); }

}  // namespace qev::broker
