// Trace lines on standard error.
//
// `wedge_trace` lines ("WEDGE_TRACE: <text>") are always written. Lines of the
// form "WEDGE_TRACE <event> k=v ..." are written only when QEV_WEDGE_TRACE is
// present in the environment, which is read once per process.
//
// No caller ever waits for standard error: lines go into a bounded queue
// that one writer thread empties. Standard error may be a pipe nobody reads
// (a service manager, a stopped terminal); callers on the output path hold
// session locks and must never stall on it. When the queue is full, lines are
// dropped and counted; once the writer has caught up it writes one line
// "dropped N trace lines" in their place. Each line is written whole, so
// lines of different threads never mix.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace qev::broker {

// The most bytes of trace lines waiting for the writer.
inline constexpr size_t kTraceQueueBytes = size_t{1} << 20;

void wedge_trace(std::string_view text);
bool wedge_trace_enabled();

// Queues one whole line (the caller supplies the line feed) for standard
// error. Never waits for the writer.
void trace_line(std::string_view line);
void trace_line(std::string&& line);
inline void trace_line(const char* line) { trace_line(std::string_view(line)); }

// Waits until every line queued before the call has been written (or
// dropped), at most `timeout`. False when the time ran out.
bool flush_trace(std::chrono::milliseconds timeout);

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
