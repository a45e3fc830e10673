// A bounded queue of diagnostic lines and the one thread that writes them
// out, so that no caller ever waits for the place they go to (standard error
// may be a pipe nobody reads; callers on the output path hold session locks).
//
// Two kinds of line share it. Trace lines come one per chunk or per input
// and may flood; event lines are rare and each tells something an operator
// needs ("INPUT_DROPPED", "ACCEPT_RETRY", a thread's end). Trace lines may
// fill at most `trace_bytes` of the queue; events may also use
// `event_bytes` beyond that, which trace lines never take, so a flood of
// trace lines cannot crowd an event out.
//
// What does not fit is dropped and counted: trace lines together, events
// by name (the line's text before its first colon). Once the writer has
// caught up it writes "dropped N trace lines" to the trace output and
// "dropped N <name> lines" for each event name to the event output.
// Each line is written whole, and lines leave in the order they came.
//
// Nothing here blocks on the outputs while holding the queue's lock; an
// output is called only from the writer thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>

namespace qev::platform {

enum class LineKind { kTrace, kEvent };

class LogQueue {
 public:
  // Where a batch of whole lines goes. Failures are the output's to handle.
  using Output = std::function<void(std::string_view)>;

  LogQueue(size_t trace_bytes, size_t event_bytes);
  // Stops the writer (what is still queued is lost) and waits for it.
  ~LogQueue();
  LogQueue(const LogQueue&) = delete;
  LogQueue& operator=(const LogQueue&) = delete;

  // Starts the writer thread unless it runs. Error: why it cannot start.
  std::expected<void, std::error_code> start();

  // Sends trace and event lines to these outputs from now on (a null one:
  // standard error). Lines already handed to an output stay there.
  void set_outputs(Output trace, Output events);

  // Queues one whole line (the caller supplies the line feed), or counts it
  // dropped. Never waits for the writer. Should the writer not run yet, it
  // is started; failing that, the line waits for the next try.
  void push(LineKind kind, std::string&& line);

  // Waits until every line queued before the call has been written (or
  // dropped), at most `timeout`. False when the time ran out.
  bool flush(std::chrono::milliseconds timeout);

 private:
  struct Outputs {
    Output trace;
    Output events;
  };
  struct Line {
    LineKind kind;
    std::string text;
  };

  std::expected<void, std::error_code> start_locked();
  void run() noexcept;
  void loop();
  bool take_batch_locked(std::string& batch, LineKind& kind);
  static void write(const Output& output, std::string_view bytes);

  const size_t trace_bytes_;
  const size_t event_bytes_;

  std::mutex mu_;
  std::condition_variable work_;
  std::condition_variable done_;
  std::deque<Line> lines_;
  size_t queued_trace_bytes_ = 0;
  size_t queued_event_bytes_ = 0;
  uint64_t dropped_trace_ = 0;
  // Dropped events by name; names beyond kMaxEventNames count as one.
  std::map<std::string, uint64_t, std::less<>> dropped_events_;
  std::shared_ptr<const Outputs> outputs_;
  std::thread thread_;
  bool running_ = false;   // the writer thread was started
  bool asleep_ = false;    // the writer waits for work_
  bool stopping_ = false;  // the destructor waits for the writer
  uint64_t queued_seq_ = 0;   // lines queued or dropped so far
  uint64_t written_seq_ = 0;  // of those, how many are settled
};

// The name an event line is counted under when dropped: its text before
// the first colon (or line feed), at most kEventNameBytes of it.
std::string_view event_name(std::string_view line);

inline constexpr size_t kEventNameBytes = 48;

}  // namespace qev::platform
