// The network host's logs: one StreamLog per stream (the chunks the remote
// side sent, numbered per stream) and the PresenceLog (connections coming
// and going). Each keeps its newest entries up to a capacity and has at most
// one subscriber, a broker connection's writer.
//
// A stream log's lock guards only what is quick: under it a chunk is
// numbered and kept, and the frames its subscriber is owed are queued; no
// frame is ever written under it, so a client that stops reading holds up
// nobody who merely looks at the log (a listing, another subscription, a
// departing connection's clean-up). Each stream has one writer at a time
// (`writing` is its token), which writes the queue in order on a writer
// thread, outside the lock. A subscription queues its replay (the kept chunks
// from its starting number, then the end when the stream has ended) as the
// first frames of that subscription, so the live chunks numbered after it
// follow it: the subscriber sees every kept chunk from its starting number
// exactly once and in order, then the live ones. Frames queued for an
// earlier subscription are dropped, not written; one already on its way may
// still reach it.
//
// The runtime thread that reads a stream never waits: it may offer a chunk's
// frame to the subscriber's socket itself while nobody else is writing for
// the stream (append_stream_chunk with `offer`), which takes it or not
// without waiting; what it does not take is queued first for the writer.
//
// Lock order: a stream log's lock is a leaf (a ConnWriter's lock is taken
// only after it is released). The presence log still writes its events
// under its own lock: the presence lock, then the subscriber's ConnWriter.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "broker/conn_writer.h"
#include "net/runtime.h"
#include "platform/fifo.h"
#include "wire/net_records.h"

namespace qev::nethost {

using ChunkBytes = std::shared_ptr<const std::string>;

struct StreamChunk {
  std::uint64_t seq = 0;
  ChunkBytes bytes;
};

// One frame owed to a subscriber, waiting for the stream's writer.
struct StreamWrite {
  enum class Kind {
    kData,  // "net-stream-data" of chunk `seq`
    kEof,   // "net-stream-eof" with `seq` as next_seq
    kRest,  // the rest of a frame that the writer's socket took in part
  };
  Kind kind = Kind::kData;
  broker::ConnWriterPtr writer;
  // Written only while this is still the log's subscription (kRest always:
  // its client has the frame's beginning).
  std::uint64_t subscription = 0;
  std::uint64_t seq = 0;
  ChunkBytes bytes;     // kData
  broker::Frame frame;  // kData: encoded already, when it was offered once
  bool live = false;    // kData: sent as it came, not replayed (trace lines)
};

// What a kept chunk costs besides its bytes (its record, the shared
// string's header and the allocator's): counted in kept_bytes, so that a
// peer sending tiny chunks cannot keep far more memory than it shows.
inline constexpr std::size_t kChunkOverhead = 96;

struct StreamLog {
  platform::Fifo<StreamChunk> chunks;
  std::uint64_t stream_id = 0;
  std::uint64_t next_seq = 0;
  std::size_t capacity = 0;  // chunks kept
  std::size_t kept_bytes = 0;  // the chunks' bytes and kChunkOverhead each
  broker::ConnWriterPtr subscriber;
  // Counts subscriptions and departures: a queued frame belongs to one.
  std::uint64_t subscription = 0;
  bool finished = false;
  // The writer's work: `first` (what an offer left) goes before `queue`.
  std::optional<StreamWrite> first;
  platform::Fifo<StreamWrite> queue;
  std::size_t queued_bytes = 0;  // chunk bytes in `first` and `queue`
  bool writing = false;          // a writer is at work for this stream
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
  std::atomic<std::uint64_t> subscription{0};
  // Signalled when the writer takes queued frames.
  net::Notify taken;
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
  bool start_writer = false;  // the caller must run run_stream_writer
};

// Numbers and keeps a chunk (the oldest go beyond `capacity`) and queues
// its frame for the subscriber. With `offer`, on a thread that must not
// wait, a chunk with nothing queued before it is offered to the
// subscriber's socket first (ConnWriter::try_write).
AppendResult append_stream_chunk(LockedStreamLog& log, std::string bytes, bool offer);
// The remote side's end: marks the log finished and queues
// "net-stream-eof". True when the caller must run run_stream_writer.
bool end_stream_log(LockedStreamLog& log);
// Makes `writer` the subscriber and queues the kept chunks from
// `from_seq` (and the end when finished) as its first frames. True when
// the caller must run run_stream_writer.
bool subscribe_stream_log(LockedStreamLog& log, const broker::ConnWriterPtr& writer, std::uint64_t from_seq);
// Drops `writer`'s subscription if it is the current one (identity).
void unsubscribe_stream_log(LockedStreamLog& log, const broker::ConnWriterPtr& writer);
// The stream's writer: writes what is queued, in order, waiting as the
// subscriber's socket needs, until nothing is left; then gives up the token.
// Runs on a thread that may wait.
void run_stream_writer(LockedStreamLog& log);
// Lets go of the oldest kept chunks until at most `keep_bytes` are kept;
// the bytes let go. Numbering is untouched. Frames already queued for the
// subscriber keep their bytes until written.
std::size_t drop_oldest_chunks(LockedStreamLog& log, std::size_t keep_bytes);

struct PresenceLog {
  std::deque<wire::NetPresenceEvent> events;
  std::uint64_t next_seq = 0;
  std::size_t capacity = 0;
  broker::ConnWriterPtr subscriber;
};

void emit_presence(PresenceLog& log, std::string_view kind, std::uint64_t conn_id, std::string_view remote_id_hex);
void replay_presence(PresenceLog& log, const broker::ConnWriterPtr& writer, std::uint64_t from_seq);
void remove_presence_subscriber(PresenceLog& log, const broker::ConnWriterPtr& writer);

}  // namespace qev::nethost
