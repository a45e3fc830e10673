// A session's input queue: a bounded queue of byte chunks and a thread that
// writes them, in order and each whole, into the session's terminal.
// Offering never blocks; a full queue refuses the chunk and shows in the
// status file as `input_backpressure`.
//
// Input that the broker has already promised to deliver (operator input
// held back during an injection, keys typed by a translation binary, queued
// endpoint input) may instead wait a bounded time for room, so that a
// momentarily full queue does not lose it.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/channel.h"
#include "term/pty_surface.h"

namespace qev::broker {

inline constexpr size_t kDefaultInputQueueDepth = 4096;
// How long promised input waits for room in a full queue.
inline constexpr std::chrono::milliseconds kDefaultInputRoomWait{1000};

// QEV_INPUT_QUEUE_DEPTH when it is a plain decimal number above 0 (a
// leading '+' is accepted), else 4096. Read at every call.
size_t input_queue_depth();

enum class EnqueueResult { kAccepted, kFull, kClosed };

// Counts the chunks the writer thread has taken, so that a waiting offer
// wakes when room appears.
struct QueueRoom {
  std::mutex mu;
  std::condition_variable changed;
  uint64_t taken = 0;
  bool ended = false;
};

class InputWriter {
 public:
  // Starts the writer thread on `surface`; `endpoint` names the status file
  // (none when empty). `room_wait` bounds offer_waiting.
  static std::shared_ptr<InputWriter> create(
      std::shared_ptr<term::PtySurface> surface, std::string endpoint,
      std::chrono::milliseconds room_wait = kDefaultInputRoomWait);

  // Offers a chunk without waiting.
  EnqueueResult offer(std::string chunk);
  // Offers a chunk, waiting up to room_wait() while the queue is full.
  EnqueueResult offer_waiting(std::string chunk);

  const std::string& endpoint() const { return endpoint_; }
  bool backpressure() const { return backpressure_.load(std::memory_order_acquire); }
  std::chrono::milliseconds room_wait() const { return room_wait_; }

 private:
  InputWriter(platform::Sender<std::string> sender, std::shared_ptr<QueueRoom> room,
              std::string endpoint, std::chrono::milliseconds room_wait)
      : sender_(std::move(sender)),
        room_(std::move(room)),
        endpoint_(std::move(endpoint)),
        room_wait_(room_wait) {}

  // Leaves `chunk` untouched unless it was accepted.
  EnqueueResult offer_keep(std::string& chunk);

  platform::Sender<std::string> sender_;
  std::shared_ptr<QueueRoom> room_;
  std::string endpoint_;
  std::chrono::milliseconds room_wait_;
  std::atomic<bool> backpressure_{false};
};

using InputWriterPtr = std::shared_ptr<InputWriter>;

// True when the chunk was accepted.
bool enqueue_input(InputWriter& writer, std::string chunk);

// For input the broker has promised to deliver: waits a bounded time for
// room; a chunk that still finds the queue full is dropped with one line on
// standard error naming `what` it was. A queue whose writer has ended (the
// session is over) drops silently.
bool enqueue_promised_input(InputWriter& writer, std::string chunk, std::string_view what);

// The error text of a refused offer, for "input enqueue failed: {}".
std::string enqueue_error_text(EnqueueResult result);

}  // namespace qev::broker
