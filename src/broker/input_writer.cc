#include "broker/input_writer.h"

#include <fmt/format.h>

#include "broker/effect_journal.h"
#include "broker/status.h"
#include "broker/thread_body.h"
#include "broker/trace.h"
#include "platform/env.h"

namespace qev::broker {
namespace {

void input_writer_loop(platform::Receiver<std::string> rx,
                       std::shared_ptr<term::PtySurface> surface) {
  while (auto chunk = rx.recv()) {
    wedge_trace(fmt::format("input_writer: write_input {} bytes to PTY", chunk->size()));
    (void)surface->write(*chunk);  // a failed write loses this chunk only
  }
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
                                                 std::string endpoint) {
  auto [tx, rx] = platform::bounded_channel<std::string>(input_queue_depth());
  start_detached("input_writer", [rx = std::move(rx), surface = std::move(surface)]() mutable {
    input_writer_loop(std::move(rx), std::move(surface));
  });
  return std::shared_ptr<InputWriter>(new InputWriter(std::move(tx), std::move(endpoint)));
}

EnqueueResult InputWriter::offer(std::string chunk) {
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

bool enqueue_input(InputWriter& writer, std::string chunk) {
  return writer.offer(std::move(chunk)) == EnqueueResult::kAccepted;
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
