#include "nethost/logs.h"

#include <fmt/format.h>

#include <chrono>
#include <exception>
#include <stdexcept>
#include <vector>

#include "broker/frames.h"
#include "broker/trace.h"
#include "wire/events.h"

namespace qev::nethost {
namespace {

using Clock = std::chrono::steady_clock;

void write_to(const broker::ConnWriterPtr& writer, const broker::Frame& frame) { writer->write(frame); }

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

// One line for the first live send, every 256th (over all streams) and
// every failed one.
void trace_live_send(std::uint64_t stream_id, std::uint64_t seq, bool ok) {
  const std::uint64_t count = stream_trace_counters().live_send_count.fetch_add(1, std::memory_order_relaxed) + 1;
  if (count == 1 || count % 256 == 0 || !ok) {
    broker::trace_line(
        fmt::format("WEDGE_TRACE c3: stream={} live-send seq={} count={} write_ok={}\n", stream_id, seq, count, ok));
  }
}

// Locks the log, timing the wait when tracing.
std::unique_lock<std::mutex> lock_for_append(LockedStreamLog& log, bool tracing) {
  if (!tracing) return std::unique_lock(log.mu);
  auto start = Clock::now();
  std::unique_lock lock(log.mu);
  auto wait = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count());
  auto& c = stream_trace_counters();
  c.stream_appends.fetch_add(1, std::memory_order_relaxed);
  c.stream_append_wait_total_us.fetch_add(wait, std::memory_order_relaxed);
  std::uint64_t max = c.stream_append_wait_max_us.load(std::memory_order_relaxed);
  while (wait > max && !c.stream_append_wait_max_us.compare_exchange_weak(max, wait, std::memory_order_relaxed)) {
  }
  return lock;
}

// With the lock held: the writer's token, if free. True when the caller
// took it and must start a writer.
bool take_token(StreamLog& l) {
  if (l.writing) return false;
  l.writing = true;
  return true;
}

void queue_write(LockedStreamLog& log, StreamWrite w) {
  StreamLog& l = log.log;
  if (w.bytes) l.queued_bytes += w.bytes->size();
  l.queue.push_back(std::move(w));
  log.queued_bytes.store(l.queued_bytes, std::memory_order_relaxed);
}

std::size_t cost(const ChunkBytes& bytes) { return bytes->size() + kChunkOverhead; }

void set_kept(LockedStreamLog& log, std::size_t bytes) {
  log.log.kept_bytes = bytes;
  log.kept_bytes.store(bytes, std::memory_order_relaxed);
}

// Consecutive frames to one writer, written in gathered writes of a few
// frames each (so a long replay is not encoded whole before it goes out).
class Batch {
 public:
  Batch(std::uint64_t stream_id, bool tracing) : stream_id_(stream_id), tracing_(tracing) {}
  void add(const broker::ConnWriterPtr& writer, broker::Frame frame, std::uint64_t seq, bool live) {
    if (writer != writer_ || frames_.size() >= kFramesPerWrite) flush();
    writer_ = writer;
    frames_.push_back(std::move(frame));
    if (live) live_.push_back(seq);
  }
  void flush() {
    if (frames_.empty()) return;
    std::vector<std::string_view> views;
    views.reserve(frames_.size());
    for (auto& f : frames_) views.emplace_back(*f);
    const bool ok = writer_->write_all(views);
    if (tracing_) {
      for (std::uint64_t seq : live_) trace_live_send(stream_id_, seq, ok);
    }
    frames_.clear();
    live_.clear();
  }

 private:
  static constexpr std::size_t kFramesPerWrite = 16;
  std::uint64_t stream_id_;
  bool tracing_;
  broker::ConnWriterPtr writer_;
  std::vector<broker::Frame> frames_;
  std::vector<std::uint64_t> live_;
};

}  // namespace

StreamTraceCounters& stream_trace_counters() {
  static StreamTraceCounters counters;
  return counters;
}

AppendResult append_stream_chunk(LockedStreamLog& log, std::string bytes, bool offer) {
  const bool tracing = broker::wedge_trace_enabled();
  AppendResult result;
  auto kept = std::make_shared<const std::string>(std::move(bytes));
  result.added = cost(kept);
  std::unique_lock lock = lock_for_append(log, tracing);
  StreamLog& l = log.log;
  const std::uint64_t seq = l.next_seq++;
  log.next_seq.store(l.next_seq, std::memory_order_relaxed);
  l.chunks.push_back(StreamChunk{seq, kept});
  std::size_t now_kept = l.kept_bytes + result.added;
  while (l.chunks.size() > l.capacity) {
    now_kept -= cost(l.chunks.front().bytes);
    result.dropped += cost(l.chunks.front().bytes);
    l.chunks.pop_front();
  }
  set_kept(log, now_kept);
  if (!l.subscriber) {
    if (tracing) {
      broker::trace_line(
          fmt::format("WEDGE_TRACE c3-DROP: stream={} append seq={} but NO subscriber yet\n", l.stream_id, seq));
    }
    return result;
  }
  StreamWrite w{StreamWrite::Kind::kData, l.subscriber, l.subscription, seq, kept, nullptr, true};
  if (!offer || l.writing || l.first || !l.queue.empty()) {
    queue_write(log, std::move(w));
    result.start_writer = take_token(l);
    return result;
  }
  // Nothing before it: offer the frame here, outside the lock, holding the
  // token so that nothing of this stream overtakes it.
  l.writing = true;
  const std::uint64_t stream_id = l.stream_id;
  lock.unlock();
  broker::TryWriteResult tried = broker::TryWriteResult::kBroken;
  try {
    w.frame = data_frame(stream_id, seq, *kept);
    tried = w.writer->try_write(*w.frame);
  } catch (const std::exception& e) {
    broker::trace_line(fmt::format("network host: stream {} frame {} not sent: {}\n", stream_id, seq, e.what()));
  }
  // A frame not taken at all is traced when the writer writes it.
  if (tracing && tried != broker::TryWriteResult::kWouldBlock) {
    trace_live_send(stream_id, seq, tried != broker::TryWriteResult::kBroken);
  }
  lock.lock();
  if (tried == broker::TryWriteResult::kHeld) {
    l.first = StreamWrite{StreamWrite::Kind::kRest, w.writer, w.subscription, seq, nullptr, nullptr, false};
  } else if (tried == broker::TryWriteResult::kWouldBlock) {
    l.queued_bytes += kept->size();
    log.queued_bytes.store(l.queued_bytes, std::memory_order_relaxed);
    l.first = std::move(w);
  }
  if (!l.first && l.queue.empty()) {
    l.writing = false;
    return result;
  }
  result.start_writer = true;  // the token passes to the writer
  return result;
}

bool end_stream_log(LockedStreamLog& log) {
  std::lock_guard lock(log.mu);
  StreamLog& l = log.log;
  l.finished = true;
  log.finished.store(true, std::memory_order_relaxed);
  if (!l.subscriber) return false;
  queue_write(log, StreamWrite{StreamWrite::Kind::kEof, l.subscriber, l.subscription, l.next_seq, nullptr, nullptr,
                               false});
  return take_token(l);
}

namespace {

// With the lock held: forgets what was queued for earlier subscriptions,
// except the rest of a frame begun.
void drop_stale_writes(LockedStreamLog& log) {
  StreamLog& l = log.log;
  if (l.first && l.first->kind != StreamWrite::Kind::kRest) {
    if (l.first->bytes) l.queued_bytes -= l.first->bytes->size();
    l.first.reset();
  }
  platform::Fifo<StreamWrite> kept;
  for (auto& w : l.queue) {
    if (w.kind == StreamWrite::Kind::kRest) {
      kept.push_back(std::move(w));
    } else if (w.bytes) {
      l.queued_bytes -= w.bytes->size();
    }
  }
  l.queue.swap(kept);
  log.queued_bytes.store(l.queued_bytes, std::memory_order_relaxed);
}

}  // namespace

bool subscribe_stream_log(LockedStreamLog& log, const broker::ConnWriterPtr& writer, std::uint64_t from_seq) {
  std::lock_guard lock(log.mu);
  StreamLog& l = log.log;
  drop_stale_writes(log);
  l.subscriber = writer;
  log.subscription.store(++l.subscription, std::memory_order_relaxed);
  for (const auto& c : l.chunks) {
    if (c.seq >= from_seq) {
      queue_write(log, StreamWrite{StreamWrite::Kind::kData, writer, l.subscription, c.seq, c.bytes, nullptr, false});
    }
  }
  if (l.finished) {
    queue_write(log, StreamWrite{StreamWrite::Kind::kEof, writer, l.subscription, l.next_seq, nullptr, nullptr,
                                 false});
  }
  // Woken pumps see the stale writes gone.
  log.taken.notify_one();
  return (l.first || !l.queue.empty()) && take_token(l);
}

void unsubscribe_stream_log(LockedStreamLog& log, const broker::ConnWriterPtr& writer) {
  std::lock_guard lock(log.mu);
  StreamLog& l = log.log;
  if (l.subscriber != writer) return;
  l.subscriber.reset();
  log.subscription.store(++l.subscription, std::memory_order_relaxed);
  drop_stale_writes(log);
  log.taken.notify_one();
}

void run_stream_writer(LockedStreamLog& log) {
  const bool tracing = broker::wedge_trace_enabled();
  for (;;) {
    std::optional<StreamWrite> first;
    platform::Fifo<StreamWrite> queue;
    std::uint64_t stream_id = 0;
    {
      std::lock_guard lock(log.mu);
      StreamLog& l = log.log;
      if (!l.first && l.queue.empty()) {
        l.writing = false;
        return;
      }
      first = std::move(l.first);
      l.first.reset();
      queue.swap(l.queue);
      l.queued_bytes = 0;
      log.queued_bytes.store(0, std::memory_order_relaxed);
      stream_id = l.stream_id;
    }
    log.taken.notify_one();
    Batch batch(stream_id, tracing);
    auto write = [&](StreamWrite& w) {
      if (w.kind == StreamWrite::Kind::kRest) {
        // Before anything else to that client, finish the frame it has the
        // beginning of.
        batch.flush();
        w.writer->write_all({});
        return;
      }
      if (w.subscription != log.subscription.load(std::memory_order_relaxed)) return;
      if (w.kind == StreamWrite::Kind::kEof) {
        batch.add(w.writer, eof_frame(stream_id, w.seq), w.seq, false);
        return;
      }
      batch.add(w.writer, w.frame ? std::move(w.frame) : data_frame(stream_id, w.seq, *w.bytes), w.seq, w.live);
      w.bytes.reset();
    };
    try {
      if (first) write(*first);
      for (auto& w : queue) write(w);
      batch.flush();
    } catch (const std::exception& e) {
      broker::trace_line(fmt::format("network host: stream {} writer: {}\n", stream_id, e.what()));
    }
  }
}

std::size_t drop_oldest_chunks(LockedStreamLog& log, std::size_t keep_bytes) {
  platform::Fifo<StreamChunk> gone;  // freed after the lock
  std::size_t dropped = 0;
  {
    std::lock_guard lock(log.mu);
    StreamLog& l = log.log;
    std::size_t kept = l.kept_bytes;
    if (keep_bytes == 0) {
      gone.swap(l.chunks);
      dropped = kept;
      kept = 0;
    } else {
      while (kept > keep_bytes && !l.chunks.empty()) {
        kept -= cost(l.chunks.front().bytes);
        dropped += cost(l.chunks.front().bytes);
        gone.push_back(std::move(l.chunks.front()));
        l.chunks.pop_front();
      }
    }
    set_kept(log, kept);
  }
  return dropped;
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
