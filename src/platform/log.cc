#include "platform/log.h"

#include <fmt/format.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <new>
#include <thread>

#include "platform/env.h"
#include "platform/standard_error.h"
#include "platform/thread.h"

namespace qev::platform {
namespace {

// The queue and its writer thread. Made once and never destroyed: the
// thread may still be writing while the process ends.
class TraceWriter {
 public:
  std::expected<void, std::error_code> start() {
    std::lock_guard lock(mu_);
    return start_locked();
  }

  void push(std::string&& line) {
    {
      std::lock_guard lock(mu_);
      if (line.size() > kTraceQueueBytes - queued_bytes_) {
        ++dropped_;  // counted, and told once the writer has caught up
      } else {
        queued_bytes_ += line.size();
        lines_.push_back(std::move(line));
      }
      ++queued_seq_;  // a dropped line counts as done for flush()
      // A writer that could not be started yet finds the line once it runs.
      if (!running_) {
        (void)start_locked();
        return;
      }
      // Only a sleeping writer needs waking; an awake one takes this line
      // with the others.
      if (!asleep_) return;
      asleep_ = false;
    }
    work_.notify_one();
  }

  bool flush(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu_);
    if (!running_ && !start_locked()) return written_seq_ >= queued_seq_;
    const uint64_t target = queued_seq_;
    return done_.wait_for(lock, timeout, [&] { return written_seq_ >= target; });
  }

 private:
  std::expected<void, std::error_code> start_locked() {
    if (running_) return {};
    // The new thread waits for mu_, held here, before it looks at the queue.
    auto thread = start_thread("trace_writer", [this] { run(); });
    if (!thread) return std::unexpected(thread.error());
    thread->detach();
    running_ = true;
    return {};
  }

  void run() noexcept {
    for (;;) {
      try {
        loop();
      } catch (const std::exception& e) {
        // Out of memory for a batch, most likely: what it held is lost, the
        // rest is written once memory is back.
        report_failure(e.what());
      } catch (...) {
        report_failure("unknown error");
      }
      std::this_thread::sleep_for(kPauseAfterFailure);
    }
  }

  static void report_failure(const char* what) noexcept {
    try {
      (void)platform::write_standard_error(std::string("trace writer: ") + what + "\n");
    } catch (...) {
    }
  }

  void loop() {
    std::string batch;
    std::unique_lock lock(mu_);
    for (;;) {
      if (lines_.empty() && dropped_ == 0) {
        asleep_ = true;
        work_.wait(lock, [&] { return !asleep_; });
        // Lines tend to come in bursts (one per chunk, per input): a moment's
        // pause lets one write take many, and spares the callers a wake-up
        // per line.
        lock.unlock();
        std::this_thread::sleep_for(kGather);
        lock.lock();
      }
      batch.clear();
      if (lines_.empty()) {
        // Caught up: one line for everything dropped meanwhile.
        batch = fmt::format("dropped {} trace lines\n", dropped_);
        dropped_ = 0;
      } else {
        // Whole lines only, so one write keeps them apart from each other.
        while (!lines_.empty() && batch.size() < kBatchBytes) {
          batch += lines_.front();
          queued_bytes_ -= lines_.front().size();
          lines_.pop_front();
        }
      }
      lock.unlock();
      // Failures of the trace are ignored.
      (void)platform::write_standard_error(batch);
      lock.lock();
      // The queue is in order: everything before what it still holds is
      // written or was dropped.
      written_seq_ = queued_seq_ - lines_.size();
      done_.notify_all();
    }
  }

  static constexpr size_t kBatchBytes = 64 * 1024;
  static constexpr std::chrono::milliseconds kGather{2};
  static constexpr std::chrono::milliseconds kPauseAfterFailure{10};

  std::mutex mu_;
  std::condition_variable work_;
  std::condition_variable done_;
  std::deque<std::string> lines_;
  size_t queued_bytes_ = 0;
  uint64_t dropped_ = 0;
  bool running_ = false;  // the writer thread was started
  bool asleep_ = false;   // the writer waits for work_
  uint64_t queued_seq_ = 0;   // lines queued or dropped so far
  uint64_t written_seq_ = 0;  // of those, how many are settled
};

// Made at the first use. Should that fail (no memory), nothing is kept and
// the next use tries again.
TraceWriter& trace_writer() {
  static TraceWriter* writer = new TraceWriter();
  return *writer;
}

}  // namespace

std::expected<void, std::error_code> start_trace_writer() {
  try {
    return trace_writer().start();
  } catch (const std::bad_alloc&) {
    return std::unexpected(std::make_error_code(std::errc::not_enough_memory));
  }
}

void trace_line(std::string&& line) noexcept {
  try {
    trace_writer().push(std::move(line));
  } catch (...) {
    // No memory for the writer or its queue: the line is lost.
  }
}

void trace_line(std::string_view line) noexcept {
  try {
    trace_line(std::string(line));
  } catch (...) {
  }
}

void trace_thread_end(const char* name, const char* what) noexcept {
  try {
    trace_line(fmt::format("{}: thread ended: {}\n", name, what));
  } catch (...) {
  }
}

bool flush_trace(std::chrono::milliseconds timeout) noexcept {
  try {
    return trace_writer().flush(timeout);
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

TraceCounters& trace_counters() {
  static TraceCounters counters;
  return counters;
}

uint64_t drain_appends() {
  return trace_counters().drain_appends.load(std::memory_order_relaxed);
}

}  // namespace qev::platform
