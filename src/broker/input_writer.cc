#include "broker/input_writer.h"

#include <fmt/format.h>

#include "broker/effect_journal.h"
#include "broker/status.h"
#include "broker/thread_body.h"
#include "broker/trace.h"
#include "platform/env.h"

namespace qev::broker {
namespace {

void note_taken(QueueRoom& room, bool ended) {
  {
    std::lock_guard lock(room.mu);
    ++room.taken;
    room.ended = room.ended || ended;
  }
  room.changed.notify_all();
}

void input_writer_loop(platform::Receiver<std::string> rx,
                       std::shared_ptr<term::PtySurface> surface,
                       std::shared_ptr<QueueRoom> room) {
  while (auto chunk = rx.recv()) {
    note_taken(*room, false);
    wedge_trace(fmt::format("input_writer: write_input {} bytes to PTY", chunk->size()));
    (void)surface->write(*chunk);  // a failed write loses this chunk only
  }
  rx.reset();
  note_taken(*room, true);
}

}  // namespace

size_t input_queue_depth() {
  auto text = platform::env_var("QEV_INPUT_QUEUE_DEPTH");
  if (!text) return kDefaultInputQueueDepth;
  auto n = parse_journal_key(*text);
  if (!n || *n == 0 || *n > SIZE_MAX) return kDefaultInputQueueDepth;
  return static_cast<size_t>(*n);
}

std::shared_ptr<InputWriter> InputWriter::create(std::shared_ptr<term::PtySurface> surface,
                                                 std::string endpoint,
                                                 std::chrono::milliseconds room_wait) {
  auto [tx, rx] = platform::bounded_channel<std::string>(input_queue_depth());
  auto room = std::make_shared<QueueRoom>();
  start_detached("input_writer", [rx = std::move(rx), surface = std::move(surface),
                                  room]() mutable {
    input_writer_loop(std::move(rx), std::move(surface), std::move(room));
  });
  return std::shared_ptr<InputWriter>(
      new InputWriter(std::move(tx), std::move(room), std::move(endpoint), room_wait));
}

EnqueueResult InputWriter::offer_keep(std::string& chunk) {
  auto offered = sender_.offer(std::move(chunk));
  if (offered) {
    if (backpressure_.exchange(false, std::memory_order_acq_rel)) {
      publish_input_backpressure(endpoint_, false);
    }
    return EnqueueResult::kAccepted;
  }
  if (offered.error() == platform::OfferError::kClosed) return EnqueueResult::kClosed;
  if (!backpressure_.exchange(true, std::memory_order_acq_rel)) {
    publish_input_backpressure(endpoint_, true);
  }
  return EnqueueResult::kFull;
}

EnqueueResult InputWriter::offer(std::string chunk) { return offer_keep(chunk); }

EnqueueResult InputWriter::offer_waiting(std::string chunk) {
  const auto until = std::chrono::steady_clock::now() + room_wait_;
  for (;;) {
    uint64_t seen;
    {
      std::lock_guard lock(room_->mu);
      seen = room_->taken;
    }
    EnqueueResult result = offer_keep(chunk);
    if (result != EnqueueResult::kFull) return result;
    // Room appears only when the writer thread takes a chunk.
    std::unique_lock lock(room_->mu);
    if (!room_->changed.wait_until(lock, until,
                                   [&] { return room_->taken != seen || room_->ended; })) {
      return EnqueueResult::kFull;
    }
  }
}

bool enqueue_input(InputWriter& writer, std::string chunk) {
  return writer.offer(std::move(chunk)) == EnqueueResult::kAccepted;
}

bool enqueue_promised_input(InputWriter& writer, std::string chunk, std::string_view what) {
  const size_t size = chunk.size();
  EnqueueResult result = writer.offer_waiting(std::move(chunk));
  if (result == EnqueueResult::kFull) {
    trace_line(fmt::format("INPUT_DROPPED: {} bytes of {} — input queue still full after {} ms\n",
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
