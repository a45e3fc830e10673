// A session's output: the ring of recent chunks, the sequence numbers, and
// the subscribers (one controller, any number of viewers) with their bounded
// channels. Everything here is guarded by the session lock (`SessionLog::mu`).
//
// The output path never blocks: each chunk is encoded once into a shared
// frame, kept in the ring and offered without waiting to every subscriber's
// channel; a pump thread per subscriber writes the frames to its connection.
// While the controller's pump has nothing in hand, a small chunk goes to the
// controller's connection directly, as far as that needs no waiting (an
// echo then reaches the client without a hand-over to the pump). Bulk
// output keeps the hand-over: the pump sends while the reader reads on.
// A pump is woken only when it waits for its channel; once awake it takes
// every frame queued and writes them in one gathered write. Frames a pump
// has taken but not written still count against its channel's bound.
//
// When the program has ended and its output has been read to the end, the
// session is finished: every subscriber's pump is handed the "exit" frame,
// which it writes after every frame queued before it. Each pump writes to
// its own connection, so a stuck subscriber delays nobody's "exit" but its
// own.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <unordered_map>
#include <vector>

#include "platform/channel.h"
#include "platform/ring_queue.h"
#include "platform/thread_group.h"
#include "wire/conn_writer.h"
#include "wire/frames.h"

namespace qev::broker {

inline constexpr size_t kRingCapacity = 4096;
inline constexpr size_t kViewerChannelCapacity = 256;
inline constexpr size_t kControllerChannelCapacity = 4096;
inline constexpr std::chrono::seconds kControllerStall{5};
// The largest chunk written directly to the controller's connection.
inline constexpr size_t kDirectChunkMax = 1024;
// While the output reader has more output ready, a pump is woken once per
// this many chunks queued for it (and once more when the reader catches up).
inline constexpr uint32_t kWakeEvery = 16;

// Whether an appended chunk wakes its subscribers' pumps at once, or may
// wait for wake_pumps: the output reader defers while it has more output
// ready to read, and calls wake_pumps before it waits.
enum class Wake { kNow, kDeferred };

// How long a finished program's "exit" waits for the end of its output: a
// background process that inherited the terminal can keep it open.
inline constexpr std::chrono::milliseconds kOutputEndWait{1000};

// How a pump ends. What it writes once its channel is closed and empty is
// set under the session lock before the channel is closed; the pump reads
// it only after it found the channel closed, which the channel's lock
// orders after. At most one of these is written, in this order of choice.
//
// A withdrawn subscription ("unsubscribe") is stopped instead: its pump
// holds `write_mu` around each write and ends, writing nothing more, once
// it finds `stopped`. stop_pumps sets it under `write_mu`, so when that
// returns no write of the pump is under way or still to come.
//
// Lock order: a pump takes `write_mu`, then its connection's writer lock.
struct PumpEnd {
  std::atomic<bool> evicted{false};  // viewers: "viewer_evicted"
  wire::Frame displaced;  // a controller replaced from another connection: "displaced"
  wire::Frame exit;       // the session has ended: "exit"

  std::mutex write_mu;
  bool stopped = false;  // guarded by write_mu
};

using PumpEndPtr = std::shared_ptr<PumpEnd>;

// A frame for the controller: output chunks carry their sequence number.
// No frame: put out the rest of the chunk `seq` that was written directly
// in part.
struct ControllerItem {
  wire::Frame frame;
  std::optional<uint64_t> seq;
};

struct ControllerSlot {
  platform::Sender<ControllerItem> sender;
  wire::ConnWriterPtr conn;
  std::optional<std::string> by;
  std::chrono::steady_clock::time_point last_ok;
  // Items (and a backlog) given to the pump and not yet written: while it
  // is 0 a chunk may be written directly without overtaking any.
  std::shared_ptr<std::atomic<uint64_t>> outstanding;
  PumpEndPtr end;
  uint32_t unwoken = 0;  // items queued since the pump was last woken
};

struct ViewerSlot {
  platform::Sender<wire::Frame> sender;
  wire::ConnWriterPtr conn;
  PumpEndPtr end;
  uint32_t unwoken = 0;  // frames queued since the pump was last woken
};

struct RingChunk {
  uint64_t seq;
  wire::Frame frame;  // the encoded "output" frame of this chunk
};

struct AppendResult {
  bool stale = false;
  uint64_t generation = 0;
};

class OutputLog {
 public:
  // The pumps' threads count in `threads`, when given.
  OutputLog(uint64_t session_id, size_t capacity, std::string endpoint, uint16_t rows,
            uint16_t cols, std::shared_ptr<platform::ThreadGroup> threads = nullptr);

  // Numbers the chunk, keeps it in the ring and offers it to every
  // subscriber. `stale` tells the caller that the controller should lose
  // control (when the generation is still the one returned).
  AppendResult append(std::string_view bytes, Wake wake = Wake::kNow);
  // Wakes every pump that has frames queued since it was last woken.
  void wake_pumps();

  void clear_controller();
  void clear_controller_if_current(uint64_t generation);
  void evict_viewers(const std::vector<uint64_t>& ids);
  void update_driven_by();
  void update_viewer_count();

  // The reader has handed on the program's last chunk.
  void mark_output_ended() { output_ended_ = true; }
  bool output_ended() const { return output_ended_; }
  // The session has ended: every subscriber's pump writes `exit` after what
  // its channel holds, and the subscribers are let go (the status file is
  // left as it is). A subscriber that comes later gets its backlog and
  // `exit` at once.
  void finish(wire::Frame exit);
  bool finished() const { return exit_ != nullptr; }

  std::optional<std::string> controller_by() const;
  bool is_controller(const wire::ConnWriterPtr& conn) const;
  bool has_controller() const { return controller_.has_value(); }
  size_t viewer_count() const { return viewers_.size(); }

  // Subscriptions (the decision table lives in subscription.cc). Each
  // starts the subscriber's pump thread; when it cannot be started, nothing
  // changes and the error says why.
  std::expected<void, std::error_code> add_viewer(const wire::ConnWriterPtr& conn, uint64_t from_seq);
  // Installs `conn` as the controller. A controller it replaces on another
  // connection is told "displaced" (with `by`, or "" for an unnamed one)
  // once its pump has written what it holds: it is no longer subscribed
  // and would otherwise never learn it, nor get "exit". A replay still
  // under way for the replaced one is cut short. A controller that
  // subscribes again on its own connection is told nothing: it stays the
  // controller.
  std::expected<void, std::error_code> set_controller(const wire::ConnWriterPtr& conn,
                                                      std::optional<std::string> by,
                                                      uint64_t from_seq);
  // Withdraws every role of `conn` on this session and returns the pumps
  // of the withdrawn subscriptions, for stop_pumps.
  std::vector<PumpEndPtr> remove_subscriber(const wire::ConnWriterPtr& conn);

  // Stores the size and sends "size" to every viewer.
  void resize(uint16_t rows, uint16_t cols);

  // Numbers chunks 0, 2, 4, ... from now on: a fault for tests.
  void skip_sequence_numbers() { seq_step_ = 2; }

  uint64_t session_id() const { return session_id_; }
  const std::string& endpoint() const { return endpoint_; }
  uint64_t next_seq() const { return next_seq_; }
  uint64_t resume_seq() const { return resume_seq_->load(std::memory_order_acquire); }
  uint64_t generation() const { return generation_->load(std::memory_order_acquire); }
  uint16_t rows() const { return rows_; }
  uint16_t cols() const { return cols_; }
  const platform::RingQueue<RingChunk>& ring() const { return ring_; }
  // Frame buffers waiting to be used again.
  size_t spare_frame_buffers() const { return frames_.spare(); }

 private:
  std::vector<wire::Frame> backlog_from(uint64_t from_seq) const;
  // Offers an item to the controller's channel without waiting.
  std::expected<void, platform::OfferError> offer_controller(ControllerItem item,
                                                             Wake wake = Wake::kNow);
  // Writes a chunk straight to the controller's connection when nothing is
  // ahead of it and that needs no waiting; false when it must be offered.
  bool write_controller_directly(const wire::Frame& frame, uint64_t seq);
  void note_controller_ok(std::chrono::steady_clock::time_point now);

  uint64_t session_id_;
  wire::OutputFrames frames_;
  std::string endpoint_;
  size_t capacity_;
  platform::RingQueue<RingChunk> ring_;
  uint64_t next_seq_ = 0;
  uint64_t seq_step_ = 1;
  std::optional<ControllerSlot> controller_;
  std::shared_ptr<std::atomic<uint64_t>> generation_;
  std::shared_ptr<std::atomic<uint64_t>> resume_seq_;
  std::unordered_map<uint64_t, ViewerSlot> viewers_;
  uint64_t next_viewer_id_ = 0;
  uint16_t rows_;
  uint16_t cols_;
  bool output_ended_ = false;
  wire::Frame exit_;  // set once the session has finished
  std::shared_ptr<platform::ThreadGroup> threads_;
};

// The session lock and the log it guards, shared by the session's map
// entry, its output reader and the handlers.
struct SessionLog {
  SessionLog(uint64_t session_id, size_t capacity, std::string endpoint, uint16_t rows,
             uint16_t cols, std::shared_ptr<platform::ThreadGroup> threads = nullptr)
      : log(session_id, capacity, std::move(endpoint), rows, cols, std::move(threads)) {}
  std::mutex mu;
  OutputLog log;
  // Signalled (with `mu`) when the output has ended.
  std::condition_variable output_end;
};

using SessionLogPtr = std::shared_ptr<SessionLog>;

// The output reader's sink: one call per chunk. With Wake::kDeferred the
// caller must call wake_subscribers before it waits for more output.
void drain(const SessionLogPtr& session, std::string_view bytes, Wake wake = Wake::kNow);
// The output reader has handed on everything it read: wakes the pumps that
// deferred chunks wait for.
void wake_subscribers(const SessionLogPtr& session);
// Called by the output reader after the last chunk (wakes the pumps too).
void end_of_output(const SessionLogPtr& session);
// Waits until the output has ended or `deadline` has passed, then finishes
// the session with `exit` (OutputLog::finish).
void finish_session(const SessionLogPtr& session, wire::Frame exit,
                    std::chrono::steady_clock::time_point deadline);

// Stops the pumps of subscriptions that `conn` withdrew, dropping what
// they hold: once this returns, nothing of them reaches `conn` any more,
// so whatever the connection writes next follows all of it. Waits for a
// write under way (bounded by the connection's write time-out) and puts
// out the rest of a frame written in part. Call it without the session
// lock.
void stop_pumps(const wire::ConnWriterPtr& conn, const std::vector<PumpEndPtr>& ends);

}  // namespace qev::broker
