/*
 * Carries byte chunks from several callers into one terminal. An offer that finds the queue idle
 * writes its chunk directly; otherwise the chunk is appended, and the writer thread takes it from
 * the front. `writing` is the token for using the terminal: it is set under the queue lock and
 * kept while that lock is released for the write, so the two sides never write at once. The thread
 * co-owns the queue and the surface and can therefore drain what is left after the InputWriter is
 * gone.
 */
#include "broker/input_writer.h"

#include <fmt/format.h>

#include "broker/effect_journal.h"
#include "broker/status.h"
#include "platform/decimal.h"
#include "platform/env.h"
#include "platform/thread_group.h"
#include "platform/log.h"

namespace qev::broker {
namespace {

void trace_write(size_t size) {
  platform::wedge_trace(fmt::format("input_writer: write_input {} bytes to PTY", size));
}

// Marks the queue ended when the thread leaves, however it leaves, so that
// offers stop and waiting offers wake.
struct EndMark {
  std::shared_ptr<InputQueue> queue;
  ~EndMark() {
    {
      std::lock_guard lock(queue->mu);
      queue->ended = true;
    }
    queue->room.notify_all();
  }
};

void input_writer_loop(std::shared_ptr<InputQueue> queue,
                       std::shared_ptr<term::PtySurface> surface) {
  // Declared before the lock so that it is destroyed after it: the destructor locks the same
  // mutex, and would deadlock if this thread still held it.
  EndMark end{queue};
  InputQueue& q = *queue;
  std::unique_lock lock(q.mu);
  for (;;) {
    // `!writing` applies to the end as well: the thread neither writes nor leaves while an offer
    // is using the terminal.
    q.work.wait(lock, [&] { return !q.writing && (q.held || !q.chunks.empty() || q.owner_gone); });
    if (q.held) {
      // An offer's chunk did not fit whole; its rest goes in before anything else.
      q.held = false;
      // Set again before unlocking, so that an offer arriving during this write queues its chunk
      // instead of writing past the held rest.
      q.writing = true;
      lock.unlock();
      (void)surface->write("");
      lock.lock();
      q.writing = false;
      continue;
    }
    if (q.chunks.empty()) return;  // the owner is gone and everything is written
    std::string chunk = std::move(q.chunks.front());
    q.chunks.pop_front();
    q.writing = true;
    ++q.taken;
    lock.unlock();
    // One place became free but all waiting offers wake; those that find the queue full again go
    // on waiting until their own deadline.
    q.room.notify_all();
    trace_write(chunk.size());
    (void)surface->write(chunk);  // a failed write loses this chunk only
    lock.lock();
    q.writing = false;
  }
}

}  // namespace

size_t input_queue_depth() {
  auto text = platform::env_var("QEV_INPUT_QUEUE_DEPTH");
  if (!text) return kDefaultInputQueueDepth;
  auto n = platform::parse_decimal(*text, platform::LeadingPlus::kAllowed);
  // A depth of 0 would refuse every chunk that cannot be written directly, so it falls back to the
  // default, as does a number too large for size_t.
  if (!n || *n == 0 || *n > SIZE_MAX) return kDefaultInputQueueDepth;
  return static_cast<size_t>(*n);
}

std::expected<std::shared_ptr<InputWriter>, std::error_code> InputWriter::create(
    std::shared_ptr<term::PtySurface> surface, std::string endpoint,
    std::chrono::milliseconds room_wait, platform::ThreadGroup* threads) {
  auto queue = std::make_shared<InputQueue>(input_queue_depth());
  auto started = platform::start_detached_in(
      threads, "input_writer", [queue, surface]() mutable { input_writer_loop(queue, std::move(surface)); });
  if (!started) return std::unexpected(started.error());
  return std::shared_ptr<InputWriter>(
      new InputWriter(std::move(surface), std::move(queue), std::move(endpoint), room_wait));
}

// Signals the thread without joining it, so destruction does not wait for the terminal.
InputWriter::~InputWriter() {
  {
    std::lock_guard lock(queue_->mu);
    queue_->owner_gone = true;
  }
  queue_->work.notify_one();
}

EnqueueResult InputWriter::place(std::string& chunk) {
  InputQueue& q = *queue_;
  std::unique_lock lock(q.mu);
  if (q.ended) return EnqueueResult::kClosed;
  if (!q.writing && !q.held && q.chunks.empty()) {
    // Nothing ahead of this chunk: write it here, as far as that needs no
    // waiting. Offers meanwhile queue behind it.
    q.writing = q.offering = true;
    lock.unlock();
    auto done = surface_->try_write(chunk);
    // A failed write counts as in: the chunk is accepted and lost, just as in the writer thread.
    // Only kWouldBlock leaves the chunk to be queued.
    const bool in = !done || *done != term::TryWrite::kWouldBlock;
    if (in) trace_write(chunk.size());  // written, held, or lost to a failed write
    lock.lock();
    q.writing = q.offering = false;
    if (!in) {
      // Goes to the front because chunks offered during the unlocked write are already queued and
      // came later. Its place was reserved through `offering`: with a depth of 4, only three
      // others could queue meanwhile, and this one makes four.
      q.chunks.push_front(std::move(chunk));
    } else if (done && *done == term::TryWrite::kHeld) {
      q.held = true;
    }
    // Chunks queued by others meanwhile need this wake-up too: their own notification found
    // `writing` set, and the thread went back to waiting.
    const bool wake = q.held || !q.chunks.empty();
    lock.unlock();
    if (wake) q.work.notify_one();
    return EnqueueResult::kAccepted;
  }
  // An offer writing its own chunk still holds a place in the queue.
  if (q.chunks.size() + (q.offering ? 1 : 0) >= q.depth) return EnqueueResult::kFull;
  q.chunks.push_back(std::move(chunk));
  lock.unlock();
  q.work.notify_one();
  return EnqueueResult::kAccepted;
}

// The exchange lets only the call that flips the flag publish, so a run of refused offers is
// reported once. kClosed leaves the flag as it was.
void InputWriter::note_result(EnqueueResult result) {
  if (result == EnqueueResult::kAccepted) {
    if (backpressure_.exchange(false, std::memory_order_acq_rel)) {
      publish_input_backpressure(endpoint_, backpressure_);
    }
  } else if (result == EnqueueResult::kFull) {
    if (!backpressure_.exchange(true, std::memory_order_acq_rel)) {
      publish_input_backpressure(endpoint_, backpressure_);
    }
  }
}

EnqueueResult InputWriter::offer_keep(std::string& chunk) {
  EnqueueResult result = place(chunk);
  note_result(result);
  return result;
}

EnqueueResult InputWriter::offer(std::string chunk) { return offer_keep(chunk); }

EnqueueResult InputWriter::offer_waiting(std::string chunk) {
  // Fixed once, so that repeated attempts share one time limit.
  const auto until = std::chrono::steady_clock::now() + room_wait_;
  InputQueue& q = *queue_;
  for (;;) {
    uint64_t seen;
    {
      std::lock_guard lock(q.mu);
      // Read before the offer. If it is 7 here and the thread takes a chunk right after the
      // refusal, `taken` is 8 and the wait below returns at once; read after the offer, that room
      // would go unnoticed.
      seen = q.taken;
    }
    EnqueueResult result = offer_keep(chunk);
    if (result != EnqueueResult::kFull) return result;
    // Room appears only when the writer thread takes a chunk.
    std::unique_lock lock(q.mu);
    if (!q.room.wait_until(lock, until, [&] { return q.taken != seen || q.ended; })) {
      return EnqueueResult::kFull;
    }
  }
}

bool enqueue_input(InputWriter& writer, std::string chunk) {
  return writer.offer(std::move(chunk)) == EnqueueResult::kAccepted;
}

bool enqueue_promised_input(InputWriter& writer, std::string chunk, std::string_view what) {
  // Read now, because the chunk is moved away before the message needs its size.
  const size_t size = chunk.size();
  EnqueueResult result = writer.offer_waiting(std::move(chunk));
  if (result == EnqueueResult::kFull) {
    platform::event_line(fmt::format("INPUT_DROPPED: {} bytes of {} — input queue still full after {} ms\n",
                           size, what, writer.room_wait().count()));
  }
  return result == EnqueueResult::kAccepted;
}

std::string enqueue_error_text(EnqueueResult result) {
  switch (result) {
    case EnqueueResult::kFull: return "input queue full";
    case EnqueueResult::kClosed: return "input writer has ended";
    case EnqueueResult::kAccepted: break;
  }
  return "accepted";
}

}  // namespace qev::broker
