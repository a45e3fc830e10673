// A session's input queue: a bounded queue of byte chunks and a thread that
// writes them, in order and each whole, into the session's terminal.
// Offering never blocks; a full queue refuses the chunk and shows in the
// status file as `input_backpressure`.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "platform/channel.h"
#include "term/pty_surface.h"

namespace qev::broker {

inline constexpr size_t kDefaultInputQueueDepth = 4096;

// QEV_INPUT_QUEUE_DEPTH when it is a plain decimal number above 0 (a
// leading '+' is accepted), else 4096. Read at every call.
size_t input_queue_depth();

enum class EnqueueResult { kAccepted, kFull, kClosed };

class InputWriter {
 public:
  // Starts the writer thread on `surface`; `endpoint` names the status file
  // (none when empty).
  static std::shared_ptr<InputWriter> create(std::shared_ptr<term::PtySurface> surface,
                                             std::string endpoint);

  // Offers a chunk without waiting.
  EnqueueResult offer(std::string chunk);
  const std::string& endpoint() const { return endpoint_; }
  bool backpressure() const { return backpressure_.load(std::memory_order_acquire); }

 private:
  InputWriter(platform::Sender<std::string> sender, std::string endpoint)
      : sender_(std::move(sender)), endpoint_(std::move(endpoint)) {}

  platform::Sender<std::string> sender_;
  std::string endpoint_;
  std::atomic<bool> backpressure_{false};
};

using InputWriterPtr = std::shared_ptr<InputWriter>;

// True when the chunk was accepted.
bool enqueue_input(InputWriter& writer, std::string chunk);

// The error text of a refused offer, for "input enqueue failed: {}".
std::string enqueue_error_text(EnqueueResult result);

}  // namespace qev::broker
