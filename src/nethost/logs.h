// The network host's logs: one StreamLog per stream (the chunks the remote
// side sent, numbered per stream) and the PresenceLog (connections coming
// and going). Each keeps its newest entries up to a capacity and has at most
// one subscriber, a broker connection's writer with its delivery lane
// (delivery_lane.h).
//
// Both logs have one shape. A log's lock guards only what is quick: under
// it an entry is numbered and kept, and the frames its subscriber is owed
// are queued; no frame is ever written under it, so a client that stops
// reading holds up nobody who merely looks at the log or emits into it (a
// listing, another subscription, a departing connection's clean-up, a
// connection's admission). The frames owed are written in order by the
// subscriber's own lane, outside the lock, one turn at a time (`writing`
// is the turn's token, and belongs to the subscription: a new subscriber
// never waits for a write to the one it replaced). A subscription queues
// its replay (the kept entries from its starting number, then a stream's
// end when it has ended) as its first frames, so the live entries numbered
// after it follow it: the subscriber sees every kept entry from its
// starting number exactly once and in order, then the live ones. Frames
// owed to a replaced subscription are dropped, not written; one already on
// its way may still reach it.
//
// Frames owed to a subscriber share their bytes with the log while it keeps
// them; what the log lets go of while it is still owed is counted on the
// subscriber's lane (its `behind` bytes), which cuts the client off past
// its bound.
//
// The runtime thread that reads a stream never waits: it may offer a
// chunk's frame to the subscriber's socket itself while nothing of the
// stream is owed or being written (append_stream_chunk with `offer`), which
// takes it or not without waiting; what it does not take is queued first.
//
// Lock order: a log's lock, then a lane's (posting work, releasing a hold);
// a ConnWriter's lock and the runtime gate's are taken only with no log
// lock held.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>

#include "net/runtime.h"
#include "nethost/delivery_lane.h"
#include "platform/ring_queue.h"
#include "wire/conn_writer.h"
#include "wire/net_records.h"

namespace qev::nethost {

using ChunkBytes = std::shared_ptr<const std::string>;

// One subscription to a log: the client's writer and its lane, held while
// the subscription lasts (and while a write for it is under way).
struct Subscription {
  wire::ConnWriterPtr writer;
  LaneHold lane;
};
using SubscriptionPtr = std::shared_ptr<Subscription>;

struct StreamChunk {
  std::uint64_t seq = 0;
  ChunkBytes bytes;
};

// One frame owed to a stream's subscriber.
struct StreamWrite {
  enum class Kind {
    kData,  // "net-stream-data" of chunk `seq`
    kEof,   // "net-stream-eof" with `seq` as next_seq
  };
  Kind kind = Kind::kData;
  std::uint64_t seq = 0;
  ChunkBytes bytes;     // kData
  wire::Frame frame;  // kData: encoded already, when it was offered once
  bool live = false;    // kData: sent as it came, not replayed (trace lines)
};

// What a kept chunk costs besides its bytes (its record, the shared
// string's header and the allocator's): counted in kept_bytes, so that a
// peer sending tiny chunks cannot keep far more memory than it shows.
inline constexpr std::size_t kChunkOverhead = 96;

struct StreamLog {
  platform::RingQueue<StreamChunk> chunks;
  std::uint64_t stream_id = 0;
  std::uint64_t next_seq = 0;
  std::size_t capacity = 0;    // chunks kept
  std::size_t kept_bytes = 0;  // the chunks' bytes and kChunkOverhead each
  bool finished = false;
  SubscriptionPtr subscriber;
  // Owed to the subscriber, in order: `first` (what an offer left), then
  // `queue`; data frames of consecutive seqs, then at most the end.
  std::optional<StreamWrite> first;
  platform::RingQueue<StreamWrite> queue;
  std::size_t queued_bytes = 0;  // data bytes owed
  // Owed data frames with a seq below `behind_until` are no longer kept by
  // the log; their bytes, `behind_bytes`, are counted on the lane.
  std::uint64_t behind_until = 0;
  std::size_t behind_bytes = 0;
  bool writing = false;  // the subscription's turn is taken
};

// Whether the host's runtime still takes wakes. A wake of a pump posts to
// the runtime's context, and delivery lanes outlive the host (one stuck in
// a write ends only after it): the host closes the gate once its runtime
// has stopped and before the context goes. close() waits for a wake under
// way; later wakes do nothing (the stopped runtime has dropped the pumps
// that waited).
class RuntimeGate {
 public:
  // Runs `fn` unless the gate is closed, holding it open meanwhile.
  template <class F>
  void run_open(F&& fn) {
    std::shared_lock lock(mu_);
    if (open_) fn();
  }
  void close() {
    std::lock_guard lock(mu_);
    open_ = false;
  }

 private:
  std::shared_mutex mu_;
  bool open_ = true;
};

struct LockedStreamLog {
  std::mutex mu;
  StreamLog log;
  // Copies of log fields, kept up to date under `mu`, for readers that must
  // not take it (listings, the kept-bytes budget, the pump's back-pressure).
  std::atomic<std::uint64_t> next_seq{0};
  std::atomic<bool> finished{false};
  std::atomic<std::size_t> kept_bytes{0};
  std::atomic<std::size_t> queued_bytes{0};
  // Signalled when the lane takes owed frames or they are dropped, through
  // `gate` (the host's; none in a log of its own).
  net::Notify taken;
  std::shared_ptr<RuntimeGate> gate;
};

// Process-wide trace counters (relaxed; diagnostics only).
struct StreamTraceCounters {
  std::atomic<std::uint64_t> stream_appends{0};
  std::atomic<std::uint64_t> stream_append_wait_total_us{0};
  std::atomic<std::uint64_t> stream_append_wait_max_us{0};
  std::atomic<std::uint64_t> live_send_count{0};
};
StreamTraceCounters& stream_trace_counters();

struct AppendResult {
  std::size_t added = 0;    // bytes kept
  std::size_t dropped = 0;  // bytes of older chunks let go (capacity)
};

// Numbers and keeps a chunk (the oldest go beyond `capacity`) and owes its
// frame to the subscriber. With `offer`, on a thread that must not wait, a
// chunk with nothing owed before it is offered to the subscriber's socket
// first (ConnWriter::try_write).
AppendResult append_stream_chunk(const std::shared_ptr<LockedStreamLog>& log, std::string bytes, bool offer);
// The remote side's end: marks the log finished and owes "net-stream-eof".
void end_stream_log(const std::shared_ptr<LockedStreamLog>& log);
// Makes `sub` the subscriber and owes it the kept chunks from `from_seq`
// (and the end when finished) as its first frames.
void subscribe_stream_log(const std::shared_ptr<LockedStreamLog>& log, SubscriptionPtr sub, std::uint64_t from_seq);
// Drops `writer`'s subscription if it is the current one (identity).
void unsubscribe_stream_log(LockedStreamLog& log, const wire::ConnWriterPtr& writer);
// Lets go of the oldest kept chunks until at most `keep_bytes` are kept;
// the bytes let go. Numbering is untouched. Frames still owed to the
// subscriber keep their bytes until written (counted on its lane).
std::size_t drop_oldest_chunks(LockedStreamLog& log, std::size_t keep_bytes);

// One presence event owed to the subscriber.
struct PresenceWrite {
  std::uint64_t seq = 0;
  wire::Frame frame;
};

struct PresenceLog {
  std::deque<wire::NetPresenceEvent> events;
  std::uint64_t next_seq = 0;
  std::size_t capacity = 0;
  SubscriptionPtr subscriber;
  platform::RingQueue<PresenceWrite> queue;  // owed, in order
  // As in StreamLog: owed events below `behind_until` are no longer kept.
  std::uint64_t behind_until = 0;
  std::size_t behind_bytes = 0;
  bool writing = false;
};

struct LockedPresenceLog {
  std::mutex mu;
  PresenceLog log;
};

// Appends one event and owes it to the subscriber.
void emit_presence(const std::shared_ptr<LockedPresenceLog>& log, std::string_view kind, std::uint64_t conn_id,
                   std::string_view remote_id_hex);
// Makes `sub` the subscriber and owes it the kept events from `from_seq`.
void subscribe_presence_log(const std::shared_ptr<LockedPresenceLog>& log, SubscriptionPtr sub,
                            std::uint64_t from_seq);
// Drops `writer`'s subscription if it is the current one (identity).
void unsubscribe_presence_log(LockedPresenceLog& log, const wire::ConnWriterPtr& writer);

}  // namespace qev::nethost
