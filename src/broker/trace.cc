#include "broker/trace.h"

#include <fmt/format.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "platform/env.h"
#include "platform/standard_error.h"

namespace qev::broker {
namespace {

// The queue and its writer thread. Made once and never destroyed: the
// thread may still be writing while the process ends.
class TraceWriter {
 public:
  TraceWriter() {
    std::thread([this] { run(); }).detach();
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
      // Only a sleeping writer needs waking; an awake one takes this line
      // with the others.
      if (!asleep_) return;
      asleep_ = false;
    }
    work_.notify_one();
  }

  bool flush(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu_);
    const uint64_t target = queued_seq_;
    return done_.wait_for(lock, timeout, [&] { return written_seq_ >= target; });
  }

 private:
  void run() {
    try {
      loop();
    } catch (const std::exception& e) {
      (void)platform::write_standard_error(fmt::format("trace writer: thread ended: {}\n", e.what()));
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

  std::mutex mu_;
  std::condition_variable work_;
  std::condition_variable done_;
  std::deque<std::string> lines_;
  size_t queued_bytes_ = 0;
  uint64_t dropped_ = 0;
  bool asleep_ = false;  // the writer waits for work_
  uint64_t queued_seq_ = 0;   // lines queued or dropped so far
  uint64_t written_seq_ = 0;  // of those, how many are settled
};

TraceWriter& trace_writer() {
  static TraceWriter* writer = new TraceWriter();
  return *writer;
}

}  // namespace

void trace_line(std::string&& line) { trace_writer().push(std::move(line)); }

void trace_line(std::string_view line) { trace_line(std::string(line)); }

bool flush_trace(std::chrono::milliseconds timeout) { return trace_writer().flush(timeout); }

void wedge_trace(std::string_view text) {
  std::string line;
  line.reserve(text.size() + 14);
  line.append("WEDGE_TRACE: ").append(text).push_back('\n');
  trace_line(std::move(line));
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
