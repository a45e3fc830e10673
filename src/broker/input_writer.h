// A session's input queue: a bounded queue of byte chunks and a thread that
// writes them, in order and each whole, into the session's terminal.
// Offering never blocks; a full queue refuses the chunk and shows in the
// status file as `input_backpressure`.
//
// When nothing is queued or being written, an offer writes the chunk into
// the terminal itself, as far as that needs no waiting: keystrokes then
// reach the program without a hand-over to the writer thread. Whatever does
// not fit is left to the thread, ahead of later chunks.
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
#include <expected>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "platform/thread_group.h"
#include "term/pty_surface.h"

namespace qev::broker {

inline constexpr size_t kDefaultInputQueueDepth = 4096;
// How long promised input waits for room in a full queue.
inline constexpr std::chrono::milliseconds kDefaultInputRoomWait{1000};

// QEV_INPUT_QUEUE_DEPTH when it is a plain decimal number above 0 (a
// leading '+' is accepted), else 4096. Read at every call.
size_t input_queue_depth();

enum class EnqueueResult { kAccepted, kFull, kClosed };

// What the offering side and the writer thread share.
struct InputQueue {
  explicit InputQueue(size_t depth) : depth(depth) {}
  std::mutex mu;
  std::condition_variable work;  // for the thread: a chunk, a held rest, or the end
  std::condition_variable room;  // for waiting offers: a chunk was taken, or the end
  // A list, not a deque: an empty one allocates nothing, and most sessions'
  // queues are empty most of the time.
  std::list<std::string> chunks;
  const size_t depth;
  bool writing = false;  // a chunk is on its way into the terminal; nobody else starts one
  bool offering = false;  // ... and it is an offer's own chunk, which takes a place
  bool held = false;      // the terminal writer holds the rest of an offer's chunk
  bool owner_gone = false;  // write what is left, then end
  bool ended = false;       // the thread is gone: nothing more is taken
  uint64_t taken = 0;       // chunks the thread has taken from the queue
};

class InputWriter {
 public:
  // The thread still writes what is queued, then ends.
  ~InputWriter();
  InputWriter(const InputWriter&) = delete;
  InputWriter& operator=(const InputWriter&) = delete;

  // Starts the writer thread on `surface`, counted in `threads` when given;
  // `endpoint` names the status file (none when empty). `room_wait` bounds
  // offer_waiting. Error: the thread cannot be started.
  static std::expected<std::shared_ptr<InputWriter>, std::error_code> create(
      std::shared_ptr<term::PtySurface> surface, std::string endpoint,
      std::chrono::milliseconds room_wait = kDefaultInputRoomWait,
      platform::ThreadGroup* threads = nullptr);

  // Offers a chunk without waiting.
  EnqueueResult offer(std::string chunk);
  // Offers a chunk, waiting up to room_wait() while the queue is full.
  EnqueueResult offer_waiting(std::string chunk);

  const std::string& endpoint() const { return endpoint_; }
  bool backpressure() const { return backpressure_.load(std::memory_order_acquire); }
  std::chrono::milliseconds room_wait() const { return room_wait_; }

 private:
  InputWriter(std::shared_ptr<term::PtySurface> surface, std::shared_ptr<InputQueue> queue,
              std::string endpoint, std::chrono::milliseconds room_wait)
      : surface_(std::move(surface)),
        queue_(std::move(queue)),
        endpoint_(std::move(endpoint)),
        room_wait_(room_wait) {}

  // Leaves `chunk` untouched unless it was accepted.
  EnqueueResult offer_keep(std::string& chunk);
  EnqueueResult place(std::string& chunk);
  void note_result(EnqueueResult result);

  std::shared_ptr<term::PtySurface> surface_;
  std::shared_ptr<InputQueue> queue_;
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
