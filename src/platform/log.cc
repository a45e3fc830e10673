#include "platform/log.h"

#include <fmt/format.h>

#include <new>
#include <utility>

#include "platform/env.h"
#include "platform/log_queue.h"

namespace qev::platform {
namespace {

// Made at the first use and never destroyed: the writer may still be
// writing while the process ends. Should making it fail (no memory),
// nothing is kept and the next use tries again.
LogQueue& log_queue() {
  static LogQueue* queue = new LogQueue(kTraceQueueBytes, kEventQueueBytes);
  return *queue;
}

void push_line(LineKind kind, std::string&& line) noexcept {
  try {
    log_queue().push(kind, std::move(line));
  } catch (...) {
    // No memory for the queue or the line: the line is lost.
  }
}

}  // namespace

std::expected<void, std::error_code> start_trace_writer() {
  try {
    return log_queue().start();
  } catch (const std::bad_alloc&) {
    return std::unexpected(std::make_error_code(std::errc::not_enough_memory));
  }
}

void trace_line(std::string&& line) noexcept { push_line(LineKind::kTrace, std::move(line)); }

void trace_line(std::string_view line) noexcept {
  try {
    trace_line(std::string(line));
  } catch (...) {
  }
}

void event_line(std::string&& line) noexcept { push_line(LineKind::kEvent, std::move(line)); }

void event_line(std::string_view line) noexcept {
  try {
    event_line(std::string(line));
  } catch (...) {
  }
}

void trace_thread_end(const char* name, const char* what) noexcept {
  try {
    event_line(fmt::format("{}: thread ended: {}\n", name, what));
  } catch (...) {
  }
}

void set_log_outputs(std::function<void(std::string_view)> trace,
                     std::function<void(std::string_view)> events) noexcept {
  try {
    log_queue().set_outputs(std::move(trace), std::move(events));
  } catch (...) {
  }
}

bool flush_trace(std::chrono::milliseconds timeout) noexcept {
  try {
    return log_queue().flush(timeout);
  } catch (...) {
    return false;
  }
}

void wedge_trace(std::string_view text) noexcept {
  try {
    std::string line;
    line.reserve(text.size() + 14);
    line.append("WEDGE_TRACE: ").append(text).push_back('\n');
    trace_line(std::move(line));
  } catch (...) {
  }
}

bool wedge_trace_enabled() {
  static const bool enabled = platform::env_var("QEV_WEDGE_TRACE").has_value();
  return enabled;
}

}  // namespace qev::platform
