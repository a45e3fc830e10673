#include "broker/trace.h"

#include <unistd.h>

#include <string>

#include "platform/env.h"

namespace qev::broker {

void trace_line(std::string_view line) {
  // One write per line keeps lines of different threads apart.
  const char* p = line.data();
  size_t left = line.size();
  while (left > 0) {
    ssize_t n = ::write(STDERR_FILENO, p, left);
    if (n <= 0) return;  // failures of the trace are ignored
    p += n;
    left -= static_cast<size_t>(n);
  }
}

void wedge_trace(std::string_view text) {
  std::string line;
  line.reserve(text.size() + 14);
  line.append("WEDGE_TRACE: ").append(text).push_back('\n');
  trace_line(line);
}

bool wedge_trace_enabled() {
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
