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
//
// Nothing here throws: a line is written from catch blocks and noexcept
// thread bodies. A line that cannot be queued (no memory for it) is lost.
// The writer thread is started by start_trace_writer (the broker's bind
// calls it, before anything can fail); should it not run yet, lines are
// queued and each new line tries to start it again.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <system_error>

namespace qev::platform {

// The most bytes of trace lines waiting for the writer.
inline constexpr size_t kTraceQueueBytes = size_t{1} << 20;

// Starts the writer thread unless it runs. Error: why it cannot start.
std::expected<void, std::error_code> start_trace_writer();

void wedge_trace(std::string_view text) noexcept;
bool wedge_trace_enabled();

// Queues one whole line (the caller supplies the line feed) for standard
// error. Never waits for the writer.
void trace_line(std::string_view line) noexcept;
void trace_line(std::string&& line) noexcept;
inline void trace_line(const char* line) noexcept { trace_line(std::string_view(line)); }

// "<name>: thread ended: <what>", the last line of a thread whose body
// failed.
void trace_thread_end(const char* name, const char* what) noexcept;

// Waits until every line queued before the call has been written (or
// dropped), at most `timeout`. False when the time ran out.
bool flush_trace(std::chrono::milliseconds timeout) noexcept;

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

}  // namespace qev::platform
