#include "platform/log_queue.h"

#include <fmt/format.h>

#include <exception>
#include <utility>

#include "platform/standard_error.h"
#include "platform/thread.h"

namespace qev::platform {
namespace {

constexpr size_t kLogBatchBytes = 64 * 1024;
// Lines tend to come in bursts (one per chunk, per input): a moment's pause
// lets one write take many, and spares the callers a wake-up per line.
constexpr std::chrono::milliseconds kLogGather{2};
constexpr std::chrono::milliseconds kLogPauseAfterFailure{10};
// Event names come from this program's own texts, so there are few; the
// bound only keeps a wrong caller from growing the map.
constexpr size_t kMaxEventNames = 64;
constexpr std::string_view kOtherEvents = "other event";

}  // namespace

std::string_view event_name(std::string_view line) {
  size_t end = line.find_first_of(":\n");
  if (end == std::string_view::npos) end = line.size();
  return line.substr(0, std::min(end, kEventNameBytes));
}

LogQueue::LogQueue(size_t trace_bytes, size_t event_bytes)
    : trace_bytes_(trace_bytes), event_bytes_(event_bytes), outputs_(std::make_shared<const Outputs>()) {}

LogQueue::~LogQueue() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    asleep_ = false;
  }
  work_.notify_one();
  if (thread_.joinable()) thread_.join();
}

std::expected<void, std::error_code> LogQueue::start() {
  std::lock_guard lock(mu_);
  return start_locked();
}

std::expected<void, std::error_code> LogQueue::start_locked() {
  if (running_) return {};
  // The new thread waits for mu_, held here, before it looks at the queue.
  auto thread = start_thread("log_writer", [this] { run(); });
  if (!thread) return std::unexpected(thread.error());
  thread_ = std::move(*thread);
  running_ = true;
  return {};
}

void LogQueue::set_outputs(Output trace, Output events) {
  auto outputs = std::make_shared<const Outputs>(Outputs{std::move(trace), std::move(events)});
  std::lock_guard lock(mu_);
  outputs_ = std::move(outputs);
}

void LogQueue::push(LineKind kind, std::string&& line) {
  {
    std::lock_guard lock(mu_);
    const size_t queued = queued_trace_bytes_ + queued_event_bytes_;
    if (kind == LineKind::kTrace) {
      if (line.size() > trace_bytes_ - queued_trace_bytes_) {
        ++dropped_trace_;  // counted, and told once the writer has caught up
      } else {
        queued_trace_bytes_ += line.size();
        lines_.push_back(Line{kind, std::move(line)});
      }
    } else if (line.size() > trace_bytes_ + event_bytes_ - queued) {
      std::string_view name = event_name(line);
      auto it = dropped_events_.find(name);
      if (it == dropped_events_.end()) {
        if (dropped_events_.size() >= kMaxEventNames) name = kOtherEvents;
        it = dropped_events_.try_emplace(std::string(name), 0).first;
      }
      ++it->second;
    } else {
      queued_event_bytes_ += line.size();
      lines_.push_back(Line{kind, std::move(line)});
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

bool LogQueue::flush(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  if (!running_ && !start_locked()) return written_seq_ >= queued_seq_;
  const uint64_t target = queued_seq_;
  return done_.wait_for(lock, timeout, [&] { return written_seq_ >= target; });
}

void LogQueue::write(const Output& output, std::string_view bytes) {
  if (bytes.empty()) return;
  if (output) {
    output(bytes);
  } else {
    (void)write_standard_error(bytes);  // failures of the log are ignored
  }
}

void LogQueue::run() noexcept {
  for (;;) {
    try {
      loop();
      return;
    } catch (const std::exception& e) {
      // Out of memory for a batch, most likely: what it held is lost, the
      // rest is written once memory is back.
      try {
        (void)write_standard_error(std::string("log writer: ") + e.what() + "\n");
      } catch (...) {
      }
    } catch (...) {
      (void)write_standard_error("log writer: unknown error\n");
    }
    std::this_thread::sleep_for(kLogPauseAfterFailure);
  }
}

// Takes whole lines of one kind from the front of the queue, so one write
// keeps them apart from each other and in order.
bool LogQueue::take_batch_locked(std::string& batch, LineKind& kind) {
  if (lines_.empty()) return false;
  kind = lines_.front().kind;
  while (!lines_.empty() && lines_.front().kind == kind && batch.size() < kLogBatchBytes) {
    Line& line = lines_.front();
    batch += line.text;
    (kind == LineKind::kTrace ? queued_trace_bytes_ : queued_event_bytes_) -= line.text.size();
    lines_.pop_front();
  }
  return true;
}

void LogQueue::loop() {
  std::string batch;
  std::string dropped_events;
  std::unique_lock lock(mu_);
  for (;;) {
    if (stopping_) return;
    if (lines_.empty() && dropped_trace_ == 0 && dropped_events_.empty()) {
      asleep_ = true;
      work_.wait(lock, [&] { return !asleep_; });
      if (stopping_) return;
      lock.unlock();
      std::this_thread::sleep_for(kLogGather);
      lock.lock();
    }
    batch.clear();
    dropped_events.clear();
    LineKind kind = LineKind::kTrace;
    if (!take_batch_locked(batch, kind)) {
      // Caught up: one line per kind of what was dropped meanwhile.
      if (dropped_trace_ > 0) batch = fmt::format("dropped {} trace lines\n", dropped_trace_);
      for (const auto& [name, count] : dropped_events_) {
        dropped_events += fmt::format("dropped {} {} lines\n", count, name);
      }
      dropped_trace_ = 0;
      dropped_events_.clear();
    }
    std::shared_ptr<const Outputs> outputs = outputs_;
    lock.unlock();
    write(kind == LineKind::kTrace ? outputs->trace : outputs->events, batch);
    write(outputs->events, dropped_events);
    lock.lock();
    // The queue is in order: everything before what it still holds is
    // written or was dropped.
    written_seq_ = queued_seq_ - lines_.size();
    done_.notify_all();
  }
}

}  // namespace qev::platform
