// Translation injection. A session whose spawn named a translation binary
// holds an InjectState: endpoint input becomes a job for the session's
// inject worker, which opens the inject floor (holding the operator's input
// back), sends the text to the binary as an "event", types the keys, text
// and pauses the binary answers until it commits or the commit deadline
// passes, then flushes the held-back input behind the injected keys.
//
// A binary that misses the deadline, stops answering or cannot be written
// to is shut down ("TRANSLATION_FAULT: ..."), and from then on the session's
// endpoint input goes straight to the input queue. Jobs still queued when
// the worker ends are typed raw, never lost.
//
// The "input" notices that operator input owes the binary are written by a
// notice thread of the session's own: a connection thread only counts them
// and never waits for the binary. A binary that cannot take a notice (its
// input stays full past the write time-out, or is broken) is faulted.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "broker/inject_floor.h"
#include "broker/input_writer.h"
#include "platform/channel.h"
#include "platform/thread_group.h"
#include "term/translator.h"

namespace qev::broker {

inline constexpr std::chrono::milliseconds kDefaultCommitDeadline{5000};

// QEV_INJECT_COMMIT_DEADLINE_MS when it is a plain unsigned decimal number
// (a leading '+' is accepted; 0 is allowed), else 5 seconds. Read at every
// call.
std::chrono::milliseconds commit_deadline();

// Where endpoint jobs are handed to the worker. The worker closes it when it
// stops taking jobs, in the same locked step that collects what is still
// queued, so a job is either taken by the worker or refused to its sender.
struct JobGate {
  std::mutex mu;
  bool closed = false;
};

// "input" notices owed to the binary, for the notice thread.
struct InputNotices {
  std::mutex mu;
  std::condition_variable wake;
  uint64_t owed = 0;
  bool closed = false;  // the session's InjectState is gone: the thread ends
};

class InjectState {
 public:
  InjectState(platform::Sender<std::string> jobs, std::shared_ptr<JobGate> gate, FloorPtr floor,
              std::shared_ptr<term::Translator> translator,
              std::shared_ptr<std::atomic<bool>> fault, std::shared_ptr<InputNotices> notices)
      : jobs_(std::move(jobs)),
        gate_(std::move(gate)),
        floor_(std::move(floor)),
        translator_(std::move(translator)),
        fault_(std::move(fault)),
        notices_(std::move(notices)) {}
  // Ends the notice thread; the job channel closes, which ends the worker.
  ~InjectState();
  InjectState(const InjectState&) = delete;
  InjectState& operator=(const InjectState&) = delete;

  // True once the binary has faulted (never cleared).
  bool faulted() const { return fault_->load(std::memory_order_acquire); }
  // Owes the binary one "input" notice, which the notice thread writes.
  // Never waits.
  void notify_input();
  // Holds `bytes` back when the floor is open; false when it is closed.
  bool buffer_if_open(std::string_view bytes);
  // Hands the bytes of an endpoint input to the inject worker (which reads
  // them as UTF-8, invalid sequences replaced); false when the worker no
  // longer takes jobs.
  bool submit_job(std::string bytes);

  const FloorPtr& floor() const { return floor_; }

 private:
  platform::Sender<std::string> jobs_;
  std::shared_ptr<JobGate> gate_;
  FloorPtr floor_;
  std::shared_ptr<term::Translator> translator_;
  std::shared_ptr<std::atomic<bool>> fault_;
  std::shared_ptr<InputNotices> notices_;
};

using InjectStatePtr = std::shared_ptr<InjectState>;

// Starts the translation binary for a session, sends it "init" and starts
// the session's inject worker. Nothing when the binary cannot be started
// ("TRANSLATION_SPAWN_FAILED:..." on standard error); the session then runs
// without one. Its threads count in `threads`, when given.
InjectStatePtr start_translation(const std::string& endpoint, const InputWriterPtr& writer,
                                 const std::string& binary_path,
                                 platform::ThreadGroup* threads = nullptr);

// Marks the binary as faulted, reports the reason and shuts the binary down.
// Only the first fault of a binary does so; later ones find it done.
void translation_fault(std::atomic<bool>& fault, term::Translator& translator,
                       std::string_view reason);

}  // namespace qev::broker
