/*
 * Keeps event and trace lines in two separate files and also feeds standard error into the event
 * file. Both files are opened first; a detached thread then copies what the tap captures until the
 * capture ends, and end() waits a limited time for that thread to finish.
 */
#include "daemon/logs.h"

#include <vector>

#include "platform/guarded_thread.h"
#include "platform/path_text.h"

namespace qev::daemon {

std::filesystem::path trace_log_path(const std::filesystem::path& log) {
  std::filesystem::path trace = log;
  // The suffix goes through a path because native strings are wide on Windows. Only the last
  // extension is split off: "a.b.log" becomes "a.b-trace.log".
  trace.replace_filename(log.stem().native() + std::filesystem::path("-trace").native() + log.extension().native());
  return trace;
}

DaemonLogs::DaemonLogs(const std::filesystem::path& log, std::uint64_t max_bytes)
    : events_(log, max_bytes), trace_(trace_log_path(log), max_bytes) {}

std::expected<void, std::string> DaemonLogs::open() {
  for (RotatingLog* log : {&events_, &trace_}) {
    if (!log->open()) return std::unexpected("cannot open " + platform::path_to_utf8_lossy(log->path()));
  }
  return {};
}

DaemonLogs::Output DaemonLogs::trace_output() {
  return [this](std::string_view bytes) { trace_.write(bytes); };
}

DaemonLogs::Output DaemonLogs::event_output() {
  return [this](std::string_view bytes) { events_.write(bytes); };
}

std::expected<void, std::string> DaemonLogs::tap_standard_error() {
  auto started = platform::StderrTap::start();
  if (!started) return std::unexpected(started.error());
  auto tap = std::make_shared<platform::StderrTap>(std::move(*started));
  auto written = std::make_shared<std::promise<void>>();
  std::future<void> tap_written = written->get_future();
  // The thread shares ownership of the tap and the promise, so both outlive this call, but it
  // holds events_ by plain pointer: this object must not go away while the thread runs.
  auto reader = platform::start_detached("log writer", [tap, written, log = &events_] {
    // Set however the thread leaves.
    struct Done {
      std::shared_ptr<std::promise<void>> written;
      ~Done() { written->set_value(); }
    } done{written};
    std::vector<char> buf(1 << 16);
    for (;;) {
      auto n = tap->read(buf);
      // A read error and the end of the stream both end the copying, and Done then releases
      // whoever waits in end().
      if (!n || *n == 0) return;
      log->write(std::string_view(buf.data(), *n));
    }
  });
  // Without a reader nothing would carry captured output to the log, so the capture is undone
  // before the error is returned.
  if (!reader) {
    tap->end_capture();
    return std::unexpected(platform::thread_start_failed("log writer", reader.error()));
  }
  // Set only once the reader runs, so a non-null tap_ tells end() that there is a capture to end
  // and a valid future to wait on.
  tap_ = std::move(tap);
  tap_written_ = std::move(tap_written);
  return {};
}

void DaemonLogs::end(std::chrono::milliseconds timeout) {
  if (!tap_) return;
  // Must come before the wait: the reader keeps reading while the capture lasts, so waiting first
  // would just use up the timeout.
  tap_->end_capture();
  (void)tap_written_.wait_for(timeout);
}

}  // namespace qev::daemon
