// The daemon's two log files: events and everything else written to
// standard error go to the log ("qev-daemon.log" in <home>/logs by default),
// trace lines to a trace file beside it ("qev-daemon-trace.log"), each
// rotated on its own (RotatingLog: at most two files of kLogFileBytes). A
// flood of trace lines (one per output chunk) so never rotates an event
// line away.
//
// Threads: one reads the standard error tap into the log; the log queue's
// writer (platform/log.h) writes into both files. Each file has its own
// lock (RotatingLog); neither is held while waiting for anything else.
// Those threads write into this object until the process ends: once the
// tap or the outputs are in use, it is never destroyed.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <string_view>

#include "daemon/rotating_log.h"
#include "platform/stderr_tap.h"

namespace qev::daemon {

// "qev-daemon.log" -> "qev-daemon-trace.log": the trace file beside `log`.
std::filesystem::path trace_log_path(const std::filesystem::path& log);

class DaemonLogs {
 public:
  using Output = std::function<void(std::string_view)>;

  explicit DaemonLogs(const std::filesystem::path& log, std::uint64_t max_bytes = kLogFileBytes);
  DaemonLogs(const DaemonLogs&) = delete;
  DaemonLogs& operator=(const DaemonLogs&) = delete;

  // Opens both files (making the folder). Error: what cannot be opened.
  std::expected<void, std::string> open();

  // Where the log queue sends trace lines and event lines: the two files.
  // Valid while this object lives.
  Output trace_output();
  Output event_output();

  // Points standard error (this process's and that of the programs it
  // starts) at the log, through a thread of its own. Error: why not.
  std::expected<void, std::string> tap_standard_error();

  // Appends to the log directly (the start line, before anything else).
  void write_event(std::string_view bytes) { events_.write(bytes); }

  // Standard error back where it was; waits at most `timeout` for what the
  // tap still holds to reach the log. Once, after the last line is queued
  // and the queue flushed.
  void end(std::chrono::milliseconds timeout);

 private:
  RotatingLog events_;
  RotatingLog trace_;
  std::shared_ptr<platform::StderrTap> tap_;
  std::future<void> tap_written_;
};

}  // namespace qev::daemon
