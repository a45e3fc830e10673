// The network host's logs: one StreamLog per stream (the chunks the remote
// side sent, numbered per stream) and the PresenceLog (connections coming
// and going). Each keeps its newest entries up to a capacity and has at most
// one subscriber, a broker connection's writer, to which every new entry is
// written whole under the log's lock. Replay runs under the same lock, so a
// subscriber sees every kept entry from its starting number exactly once and
// in order, then the live ones.
//
// Lock order: a log's lock, then the subscriber's ConnWriter lock (inside
// ConnWriter::write). A write waits at most the writer's time-out; a writer
// that timed out is broken and later writes to it fail at once.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "broker/conn_writer.h"
#include "wire/net_records.h"

namespace qev::nethost {

struct StreamLog {
  std::deque<std::pair<std::uint64_t, std::string>> chunks;
  std::uint64_t stream_id = 0;
  std::uint64_t next_seq = 0;
  std::size_t capacity = 0;
  broker::ConnWriterPtr subscriber;
  // Counts the subscriptions (replays): a frame left for later is written
  // only to the subscription it was numbered for.
  std::uint64_t subscription = 0;
  bool finished = false;
};

struct LockedStreamLog {
  std::mutex mu;
  StreamLog log;
};

// Process-wide trace counters (relaxed; diagnostics only).
struct StreamTraceCounters {
  std::atomic<std::uint64_t> stream_appends{0};
  std::atomic<std::uint64_t> stream_append_wait_total_us{0};
  std::atomic<std::uint64_t> stream_append_wait_max_us{0};
  std::atomic<std::uint64_t> live_send_count{0};
};
StreamTraceCounters& stream_trace_counters();

// Locks the log (timing the wait when tracing) and appends with
// live_send_chunk.
void append_stream_chunk(LockedStreamLog& log, std::string bytes);
// With the log locked: number, keep, and write to the subscriber.
void live_send_chunk(StreamLog& log, std::string bytes);

// What try_send_chunk could not write whole: the frame, or (frame null)
// the rest of it that the writer holds.
struct UnsentFrame {
  broker::ConnWriterPtr writer;
  std::uint64_t subscription = 0;
  broker::Frame frame;
};
// With the log locked, on a thread that must not wait: live_send_chunk,
// but the frame is only offered to the subscriber (ConnWriter::try_write).
// What did not go out whole is returned, to be finished by
// finish_unsent_frame on a thread that may wait, before any later frame of
// this log. Without tracing only (the trace lines are live_send_chunk's).
std::optional<UnsentFrame> try_send_chunk(StreamLog& log, std::string bytes);
// With the log locked: writes what try_send_chunk left, waiting up to the
// writer's time-out. A frame whose subscription was replaced meanwhile is
// dropped (the new subscription's replay had it, if asked for); a held rest
// is put out whatever came since, so the writer's client never sees half a
// frame.
void finish_unsent_frame(StreamLog& log, const UnsentFrame& unsent);
// With the log locked: mark finished and tell the subscriber.
void send_stream_eof(StreamLog& log);
// With the log locked: make `writer` the subscriber and write the kept
// chunks from `from_seq` (and the end when finished).
void replay_stream(StreamLog& log, const broker::ConnWriterPtr& writer, std::uint64_t from_seq);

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
