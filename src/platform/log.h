// Diagnostic lines on standard error (or where the program sends them).
//
// Two kinds, through one bounded queue (platform/log_queue.h) that one
// writer thread empties, so no caller ever waits for the output:
// - trace lines (`trace_line`, `wedge_trace`): one per chunk or input, many;
//   `wedge_trace` lines ("WEDGE_TRACE: <text>") are always written, lines
//   of the form "WEDGE_TRACE <event> k=v ..." only when QEV_WEDGE_TRACE is
//   present in the environment, which is read once per process. When their
//   share of the queue is full they are dropped and counted; once the
//   writer has caught up it writes "dropped N trace lines" in their place.
// - event lines (`event_line`, `trace_thread_end`): rare, each one news for
//   an operator (a refused peer, dropped input, a retry, a thread's end).
//   They have a share of the queue trace lines cannot take; what still
//   does not fit is counted by name and told as "dropped N <name> lines".
// Each line is written whole, so lines of different threads never mix.
//
// Nothing here throws: a line is written from catch blocks and noexcept
// thread bodies. A line that cannot be queued (no memory for it) is lost.
// The writer thread is started by start_trace_writer (the broker's bind
// calls it, before anything can fail); should it not run yet, lines are
// queued and each new line tries to start it again.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <system_error>

namespace qev::platform {

// The most bytes of trace lines waiting for the writer.
inline constexpr size_t kTraceQueueBytes = size_t{1} << 20;
// The bytes of the queue kept for event lines: a flood of trace lines
// leaves this much room for them.
inline constexpr size_t kEventQueueBytes = size_t{256} << 10;

// Starts the writer thread unless it runs. Error: why it cannot start.
std::expected<void, std::error_code> start_trace_writer();

void wedge_trace(std::string_view text) noexcept;
bool wedge_trace_enabled();

// Queues one whole trace line (the caller supplies the line feed). Never
// waits for the writer.
void trace_line(std::string_view line) noexcept;
void trace_line(std::string&& line) noexcept;
inline void trace_line(const char* line) noexcept { trace_line(std::string_view(line)); }

// Queues one whole event line, "<name>: <text>\n"; dropped ones are counted
// under <name>. Never waits for the writer.
void event_line(std::string_view line) noexcept;
void event_line(std::string&& line) noexcept;
inline void event_line(const char* line) noexcept { event_line(std::string_view(line)); }

// The event "<name>: thread ended: <what>", the last line of a thread whose
// body failed.
void trace_thread_end(const char* name, const char* what) noexcept;

// Where trace lines and event lines go from now on (an empty function:
// standard error, as at the start). Called by a program that keeps its own
// log files, before it serves.
void set_log_outputs(std::function<void(std::string_view)> trace,
                     std::function<void(std::string_view)> events) noexcept;

// Waits until every line queued before the call has been written (or
// dropped), at most `timeout`. False when the time ran out.
bool flush_trace(std::chrono::milliseconds timeout) noexcept;

}  // namespace qev::platform
