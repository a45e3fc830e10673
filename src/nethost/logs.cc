#include "nethost/logs.h"

#include <fmt/format.h>

#include <chrono>
#include <stdexcept>

#include "broker/frames.h"
#include "broker/trace.h"
#include "wire/events.h"

namespace qev::nethost {
namespace {

bool write_to(const broker::ConnWriterPtr& writer, const broker::Frame& frame) { return writer->write(frame); }

broker::Frame data_frame(std::uint64_t stream_id, std::uint64_t seq, std::string_view bytes) {
  auto frame = wire::encode_net_stream_data_frame(stream_id, seq, bytes);
  if (!frame) throw std::runtime_error("NetStreamData serializes");
  return std::make_shared<const std::string>(std::move(*frame));
}

broker::Frame eof_frame(std::uint64_t stream_id, std::uint64_t next_seq) {
  return broker::encode_or_throw(wire::net_stream_eof_envelope(stream_id, next_seq), "NetStreamEof");
}

broker::Frame presence_frame(const wire::NetPresenceEvent& e) {
  return broker::encode_or_throw(wire::net_presence_envelope(e), "NetPresenceEvent");
}

}  // namespace

StreamTraceCounters& stream_trace_counters() {
  static StreamTraceCounters counters;
  return counters;
}

void append_stream_chunk(LockedStreamLog& log, std::string bytes) {
  if (!broker::wedge_trace_enabled()) {
    std::lock_guard lock(log.mu);
    live_send_chunk(log.log, std::move(bytes));
    return;
  }
  auto start = std::chrono::steady_clock::now();
  std::lock_guard lock(log.mu);
  auto wait = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start).count());
  auto& c = stream_trace_counters();
  c.stream_appends.fetch_add(1, std::memory_order_relaxed);
  c.stream_append_wait_total_us.fetch_add(wait, std::memory_order_relaxed);
  std::uint64_t max = c.stream_append_wait_max_us.load(std::memory_order_relaxed);
  while (wait > max && !c.stream_append_wait_max_us.compare_exchange_weak(max, wait, std::memory_order_relaxed)) {
  }
  live_send_chunk(log.log, std::move(bytes));
}

namespace {

// Numbers and keeps a chunk; its seq.
std::uint64_t keep_chunk(StreamLog& log, std::string bytes) {
  const std::uint64_t seq = log.next_seq++;
  log.chunks.emplace_back(seq, std::move(bytes));
  while (log.chunks.size() > log.capacity) log.chunks.pop_front();
  return seq;
}

}  // namespace

void live_send_chunk(StreamLog& log, std::string bytes) {
  const bool tracing = broker::wedge_trace_enabled();
  if (!log.subscriber) {
    const std::uint64_t seq = keep_chunk(log, std::move(bytes));
    if (tracing) {
      broker::trace_line(
          fmt::format("WEDGE_TRACE c3-DROP: stream={} append seq={} but NO subscriber yet\n", log.stream_id, seq));
    }
    return;
  }
  const std::uint64_t seq = log.next_seq;
  broker::Frame frame = data_frame(log.stream_id, seq, bytes);
  keep_chunk(log, std::move(bytes));
  const bool ok = write_to(log.subscriber, frame);
  if (tracing) {
    std::uint64_t count = stream_trace_counters().live_send_count.fetch_add(1, std::memory_order_relaxed) + 1;
    if (count == 1 || count % 256 == 0 || !ok) {
      broker::trace_line(fmt::format("WEDGE_TRACE c3: stream={} live-send seq={} count={} write_ok={}\n",
                                     log.stream_id, seq, count, ok));
    }
  }
}

std::optional<UnsentFrame> try_send_chunk(StreamLog& log, std::string bytes) {
  if (!log.subscriber) {
    keep_chunk(log, std::move(bytes));
    return std::nullopt;
  }
  broker::Frame frame = data_frame(log.stream_id, log.next_seq, bytes);
  keep_chunk(log, std::move(bytes));
  switch (log.subscriber->try_write(*frame)) {
    case broker::TryWriteResult::kWritten:
    case broker::TryWriteResult::kBroken:  // as a failed write: nothing more to do
      return std::nullopt;
    case broker::TryWriteResult::kHeld:
      return UnsentFrame{log.subscriber, log.subscription, nullptr};
    case broker::TryWriteResult::kWouldBlock:
      break;
  }
  return UnsentFrame{log.subscriber, log.subscription, std::move(frame)};
}

void finish_unsent_frame(StreamLog& log, const UnsentFrame& unsent) {
  if (!unsent.frame) {
    unsent.writer->write_all({});
    return;
  }
  if (log.subscriber == unsent.writer && log.subscription == unsent.subscription) {
    write_to(unsent.writer, unsent.frame);
  }
}

void send_stream_eof(StreamLog& log) {
  log.finished = true;
  if (log.subscriber) write_to(log.subscriber, eof_frame(log.stream_id, log.next_seq));
}

void replay_stream(StreamLog& log, const broker::ConnWriterPtr& writer, std::uint64_t from_seq) {
  log.subscriber = writer;
  ++log.subscription;
  for (const auto& [seq, bytes] : log.chunks) {
    if (seq >= from_seq) write_to(writer, data_frame(log.stream_id, seq, bytes));
  }
  if (log.finished) write_to(writer, eof_frame(log.stream_id, log.next_seq));
}

void emit_presence(PresenceLog& log, std::string_view kind, std::uint64_t conn_id, std::string_view remote_id_hex) {
  wire::NetPresenceEvent e{log.next_seq++, std::string(kind), conn_id, std::string(remote_id_hex)};
  log.events.push_back(wire::copy_presence_event(e));
  while (log.events.size() > log.capacity) log.events.pop_front();
  if (log.subscriber) write_to(log.subscriber, presence_frame(e));
}

void replay_presence(PresenceLog& log, const broker::ConnWriterPtr& writer, std::uint64_t from_seq) {
  log.subscriber = writer;
  for (const auto& e : log.events) {
    if (e.seq >= from_seq) write_to(writer, presence_frame(e));
  }
}

void remove_presence_subscriber(PresenceLog& log, const broker::ConnWriterPtr& writer) {
  if (log.subscriber == writer) log.subscriber.reset();
}

}  // namespace qev::nethost
