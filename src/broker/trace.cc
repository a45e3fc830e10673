/*
 * Passes trace lines to standard error and holds the process-wide trace switch and counters.
 */
#include "broker/trace.h"

#include <string>

#include "platform/env.h"
#include "platform/stderr.h"

namespace qev::broker {

void trace_line(std::string_view line) {
  // One write per line keeps lines of different threads apart.
  platform::write_stderr(line);
}

void wedge_trace(std::string_view text) {
  std::string line;
  // 13 bytes for the prefix and 1 for the line feed, so the line is built with one allocation at
  // most.
  line.reserve(text.size() + 14);
  line.append("WEDGE_TRACE: ").append(text).push_back('\n');
  trace_line(line);
}

bool wedge_trace_enabled() {
  // Presence alone counts, so even the value "0" turns tracing on; later changes to the
  // environment have no effect.
  static const bool enabled = platform::env_var("QEV_WEDGE_TRACE").has_value();
  return enabled;
}

TraceCounters& trace_counters() {
  static TraceCounters counters;
  return counters;
}

uint64_t drain_appends() {
  return trace_counters().drain_appends.load(std::memory_order_relaxed);
}

}  // namespace qev::broker
