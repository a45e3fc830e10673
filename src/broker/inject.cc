#include "broker/inject.h"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>
#include <variant>

#include "broker/effect_journal.h"
#include "platform/decimal.h"
#include "platform/env.h"
#include "platform/thread_group.h"
#include "platform/log.h"
#include "platform/thread.h"
#include "platform/utf8.h"
#include "store/machine_id.h"
#include "term/key_names.h"

namespace qev::broker {
namespace {

using Clock = std::chrono::steady_clock;

// Deadlines further out than this are treated as this far out, so that the
// instant stays representable.
constexpr std::chrono::hours kLongestDeadline{24 * 365 * 100};
constexpr uint64_t kLongestMs = std::chrono::milliseconds(kLongestDeadline).count();

// What the inject worker thread owns.
struct Worker {
  InputWriterPtr writer;
  std::shared_ptr<term::Translator> translator;
  FloorPtr floor;
  platform::Receiver<std::string> jobs;
  platform::Receiver<term::KeyCmd> commands;
  std::shared_ptr<std::atomic<bool>> fault;
  std::shared_ptr<JobGate> gate;
};

enum class Injected { kCommitted, kNoCommit, kEventFailed };

// Stops the hand-over of jobs and types the ones still queued raw, in order,
// while new senders wait at the gate (they then take the raw path after
// them).
void type_queued_jobs_raw(Worker& w) {
  std::lock_guard lock(w.gate->mu);
  w.gate->closed = true;
  while (auto job = w.jobs.try_recv()) {
    platform::wedge_trace(fmt::format("inject_worker: queued endpoint job of {} bytes → raw inject",
                            job->size()));
    enqueue_promised_input(*w.writer, std::move(*job), "queued endpoint input");
  }
}

void type_command(Worker& w, const term::KeyCmd& cmd, Clock::time_point deadline) {
  std::visit(
      [&](const auto& c) {
        using C = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<C, term::Key>) {
          // An unknown key name is skipped.
          if (auto bytes = term::parse_key_name(c.key)) {
            enqueue_promised_input(*w.writer, std::move(*bytes), "translated keys");
          }
        } else if constexpr (std::is_same_v<C, term::Text>) {
          enqueue_promised_input(*w.writer, c.text, "translated text");
        } else if constexpr (std::is_same_v<C, term::Delay>) {
          auto left = std::max(deadline - Clock::now(), Clock::duration::zero());
          std::chrono::milliseconds wanted(std::min(c.delay_ms, kLongestMs));
          std::this_thread::sleep_for(std::min<Clock::duration>(wanted, left));
        }
      },
      cmd);
}

// One job: floor open, "event", commands until a commit or the deadline.
// The floor is left open for the caller to flush.
Injected inject_one(Worker& w, const std::string& job) {
  // Commands sent between injections belong to no job.
  while (w.commands.try_recv()) {
  }
  {
    std::lock_guard lock(w.floor->mu);
    w.floor->floor.open_floor();
  }
  platform::wedge_trace("inject_worker: FLOOR OPEN (operator input now buffers; deadline armed)");
  // A binary faulted meanwhile is shut down: its closed input would take
  // the event without a word.
  if (w.fault->load(std::memory_order_acquire)) return Injected::kEventFailed;
  if (w.translator->send(term::EventMessage{platform::utf8_lossy(job)})) {
    return Injected::kEventFailed;
  }
  const Clock::time_point deadline =
      Clock::now() + std::min<Clock::duration>(commit_deadline(), kLongestDeadline);
  for (;;) {
    if (Clock::now() >= deadline) {
      platform::wedge_trace("inject_worker: DEADLINE elapsed (no commit) → break → flush+fault");
      return Injected::kNoCommit;
    }
    auto cmd = w.commands.recv_until(deadline);
    if (!cmd) {
      platform::wedge_trace(fmt::format(
          "inject_worker: cmd_rx ended ({}) → no commit → flush+fault",
          cmd.error() == platform::RecvError::kTimeout ? "Timeout" : "Disconnected"));
      return Injected::kNoCommit;
    }
    if (std::holds_alternative<term::Commit>(*cmd)) {
      // false commits as well as true.
      platform::wedge_trace("inject_worker: COMMIT received → flush+release");
      return Injected::kCommitted;
    }
    type_command(w, *cmd, deadline);
  }
}

void run_worker(Worker& w) {
  for (;;) {
    auto job = w.jobs.recv();
    if (!job) {
      // The session's InjectState is gone: nobody can send jobs any more.
      w.translator->shutdown();
      return;
    }
    if (w.fault->load(std::memory_order_acquire)) {
      // Faulted elsewhere (a notice it could not take) after this job was
      // handed over: the binary is gone, so the job is typed raw.
      platform::wedge_trace(fmt::format("inject_worker: queued endpoint job of {} bytes → raw inject",
                              job->size()));
      enqueue_promised_input(*w.writer, std::move(*job), "queued endpoint input");
      type_queued_jobs_raw(w);
      return;
    }
    Injected result = inject_one(w, *job);
    if (result == Injected::kEventFailed) {
      // The binary never saw this text: it is typed as it came, ahead of
      // the input held back behind it.
      platform::wedge_trace(fmt::format(
          "inject_worker: event not delivered → endpoint job of {} bytes → raw inject",
          job->size()));
      enqueue_promised_input(*w.writer, std::move(*job), "undelivered endpoint input");
    }
    flush_inject_floor(*w.floor, *w.writer);
    if (result == Injected::kCommitted) continue;
    type_queued_jobs_raw(w);
    translation_fault(*w.fault, *w.translator,
                      result == Injected::kEventFailed
                          ? "stdin write failed"
                          : "no {commit} within INJECT_COMMIT_DEADLINE");
    return;
  }
}

// After the worker failed unexpectedly: nothing it held may stay stuck.
void recover_worker(Worker& w) {
  flush_inject_floor(*w.floor, *w.writer);
  type_queued_jobs_raw(w);
  translation_fault(*w.fault, *w.translator, "inject worker failed");
}

}  // namespace

std::chrono::milliseconds commit_deadline() {
  auto text = platform::env_var("QEV_INJECT_COMMIT_DEADLINE_MS");
  if (!text) return kDefaultCommitDeadline;
  auto ms = platform::parse_decimal(*text, platform::LeadingPlus::kAllowed);
  if (!ms) return kDefaultCommitDeadline;
  return std::chrono::milliseconds(std::min(*ms, kLongestMs));
}

namespace {

// The notice thread: writes the owed notices one line each; the first that
// the binary cannot take faults it.
void write_notices(const std::shared_ptr<InputNotices>& notices,
                   const std::shared_ptr<term::Translator>& translator,
                   const std::shared_ptr<std::atomic<bool>>& fault) {
  std::unique_lock lock(notices->mu);
  for (;;) {
    notices->wake.wait(lock, [&] { return notices->owed > 0 || notices->closed; });
    if (notices->closed) return;
    uint64_t n = std::exchange(notices->owed, 0);
    lock.unlock();
    for (; n > 0; --n) {
      if (fault->load(std::memory_order_acquire)) break;
      if (translator->send(term::InputMessage{})) {
        translation_fault(*fault, *translator, "stdin write failed");
        return;
      }
    }
    lock.lock();
  }
}

}  // namespace

InjectState::~InjectState() {
  {
    std::lock_guard lock(notices_->mu);
    notices_->closed = true;
  }
  notices_->wake.notify_all();
}

void InjectState::notify_input() {
  {
    std::lock_guard lock(notices_->mu);
    ++notices_->owed;
  }
  notices_->wake.notify_one();
}

bool InjectState::buffer_if_open(std::string_view bytes) {
  std::lock_guard lock(floor_->mu);
  return floor_->floor.buffer_if_open(bytes);
}

bool InjectState::submit_job(std::string bytes) {
  std::lock_guard lock(gate_->mu);
  if (gate_->closed) return false;
  return jobs_.offer(std::move(bytes)).has_value();
}

void translation_fault(std::atomic<bool>& fault, term::Translator& translator,
                       std::string_view reason) {
  if (fault.exchange(true, std::memory_order_acq_rel)) return;
  platform::event_line(
      fmt::format("TRANSLATION_FAULT: {} — terminating binary, reverting to raw inject\n", reason));
  translator.shutdown();
}

InjectStatePtr start_translation(const std::string& endpoint, const InputWriterPtr& writer,
                                 const std::string& binary_path, platform::ThreadGroup* threads) {
  auto [command_tx, command_rx] = platform::unbounded_channel<term::KeyCmd>();
  auto spawned = term::spawn_translator(binary_path, std::move(command_tx), threads);
  if (!spawned) {
    platform::event_line(fmt::format("TRANSLATION_SPAWN_FAILED:{}: {} — degrading to raw inject\n",
                           binary_path, spawned.error().message()));
    return nullptr;
  }
  std::shared_ptr<term::Translator> translator = std::move(*spawned);
  // A binary that cannot take "init" shows its fault at the first event.
  (void)translator->send(term::InitMessage{endpoint, store::machine_label()});

  auto floor = std::make_shared<SharedFloor>();
  auto fault = std::make_shared<std::atomic<bool>>(false);
  auto gate = std::make_shared<JobGate>();
  auto [job_tx, job_rx] = platform::unbounded_channel<std::string>();
  Worker worker{writer, translator, floor, std::move(job_rx), std::move(command_rx), fault, gate};
  auto notices = std::make_shared<InputNotices>();
  auto state = std::make_shared<InjectState>(std::move(job_tx), gate, std::move(floor), translator,
                                             fault, notices);
  auto worker_thread = platform::start_thread(
      "inject_worker", platform::counted_in(threads, [w = std::move(worker)]() mutable {
        bool finished = false;
        platform::run_guarded("inject_worker", [&] {
          run_worker(w);
          finished = true;
        });
        if (!finished) platform::run_guarded("inject_worker", [&] { recover_worker(w); });
      }));
  std::string failed;
  if (!worker_thread) {
    failed = platform::thread_start_failed("inject worker", worker_thread.error());
  } else {
    worker_thread->detach();
    auto notice_thread = platform::start_detached_in(threads, "input_notices", [notices, translator, fault] {
      write_notices(notices, translator, fault);
    });
    if (!notice_thread) failed = platform::thread_start_failed("input notices", notice_thread.error());
  }
  if (failed.empty()) return state;
  // Releasing the state ends the thread that did start (its job channel or
  // its notices close); the binary is not left running.
  state.reset();
  translator->shutdown();
  platform::event_line(fmt::format("TRANSLATION_SPAWN_FAILED:{}: {} — degrading to raw inject\n",
                         binary_path, failed));
  return nullptr;
}

}  // namespace qev::broker
