#include "nethost/logs.h"

#include <fmt/format.h>

#include <chrono>
#include <exception>
#include <stdexcept>
#include <vector>

#include "platform/log.h"
#include "wire/events.h"
#include "wire/frames.h"

namespace qev::nethost {
namespace {

using Clock = std::chrono::steady_clock;

wire::Frame data_frame(std::uint64_t stream_id, std::uint64_t seq, std::string_view bytes) {
  auto frame = wire::encode_net_stream_data_frame(stream_id, seq, bytes);
  if (!frame) throw std::runtime_error("NetStreamData serializes");
  return std::make_shared<const std::string>(std::move(*frame));
}

wire::Frame eof_frame(std::uint64_t stream_id, std::uint64_t next_seq) {
  return wire::encode_or_throw(wire::net_stream_eof_envelope(stream_id, next_seq), "NetStreamEof");
}

wire::Frame presence_frame(const wire::NetPresenceEvent& e) {
  return wire::encode_or_throw(wire::net_presence_envelope(e), "NetPresenceEvent");
}

// One line for the first live send, every 256th (over all streams) and
// every failed one.
void trace_live_send(std::uint64_t stream_id, std::uint64_t seq, bool ok) {
  const std::uint64_t count = stream_trace_counters().live_send_count.fetch_add(1, std::memory_order_relaxed) + 1;
  if (count == 1 || count % 256 == 0 || !ok) {
    platform::trace_line(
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

// Lets the stream's pump read on, if the host's runtime is still there.
void wake_pump(LockedStreamLog& log) {
  if (!log.gate) {
    log.taken.notify_one();
    return;
  }
  log.gate->run_open([&] { log.taken.notify_one(); });
}

// The bytes a chunk costs the log.
std::size_t cost(const ChunkBytes& bytes) { return bytes->size() + kChunkOverhead; }

void set_kept(LockedStreamLog& log, std::size_t bytes) {
  log.log.kept_bytes = bytes;
  log.kept_bytes.store(bytes, std::memory_order_relaxed);
}

// Consecutive frames to one writer, written in gathered writes.
class Batch {
 public:
  Batch(std::uint64_t stream_id, bool tracing) : stream_id_(stream_id), tracing_(tracing) {}
  void add(wire::Frame frame, std::uint64_t seq, bool live) {
    frames_.push_back(std::move(frame));
    if (live) live_.push_back(seq);
  }
  void write(wire::ConnWriter& writer) {
    if (frames_.empty()) return;
    std::vector<std::string_view> views;
    views.reserve(frames_.size());
    for (auto& f : frames_) views.emplace_back(*f);
    const bool ok = writer.write_all(views);
    if (tracing_) {
      for (std::uint64_t seq : live_) trace_live_send(stream_id_, seq, ok);
    }
  }

 private:
  std::uint64_t stream_id_;
  bool tracing_;
  std::vector<wire::Frame> frames_;
  std::vector<std::uint64_t> live_;
};

// What a lane writes of one log in one turn before the client's other logs
// get theirs: a few frames, so that a long replay is neither encoded whole
// before it goes out nor holds up the client's other streams.
constexpr std::size_t kFramesPerTurn = 16;
constexpr std::size_t kBytesPerTurn = std::size_t{1} << 20;

// ---- a stream log's owed frames (all with the log's lock held) ----

std::size_t owed_count(const StreamLog& l) { return (l.first ? 1 : 0) + l.queue.size(); }

StreamWrite& owed_at(StreamLog& l, std::size_t i) {
  if (l.first) return i == 0 ? *l.first : l.queue[i - 1];
  return l.queue[i];
}

void set_queued(LockedStreamLog& log, std::size_t bytes) {
  log.log.queued_bytes = bytes;
  log.queued_bytes.store(bytes, std::memory_order_relaxed);
}

std::uint64_t oldest_kept(const StreamLog& l) { return l.chunks.empty() ? l.next_seq : l.chunks.front().seq; }

// Counts on the lane the owed bytes the log has let go of since it last
// looked; true when that took the lane past its bound (cut it off after
// unlocking).
bool note_let_go(StreamLog& l) {
  const std::uint64_t oldest = oldest_kept(l);
  if (!l.subscriber || oldest <= l.behind_until) return false;
  const std::size_t n = owed_count(l);
  std::size_t added = 0;
  if (n > 0 && owed_at(l, 0).kind == StreamWrite::Kind::kData) {
    const std::uint64_t front = owed_at(l, 0).seq;
    for (std::uint64_t seq = std::max(l.behind_until, front); seq < oldest; ++seq) {
      const std::size_t i = static_cast<std::size_t>(seq - front);
      if (i >= n) break;
      StreamWrite& w = owed_at(l, i);
      if (w.kind != StreamWrite::Kind::kData) break;
      added += w.bytes->size();
    }
  }
  l.behind_until = oldest;
  if (added == 0) return false;
  l.behind_bytes += added;
  return l.subscriber->lane->add_behind(added);
}

// Takes one owed frame off the front.
StreamWrite take_owed(LockedStreamLog& log) {
  StreamLog& l = log.log;
  StreamWrite w;
  if (l.first) {
    w = std::move(*l.first);
    l.first.reset();
  } else {
    w = std::move(l.queue.front());
    l.queue.pop_front();
  }
  if (w.kind == StreamWrite::Kind::kData) {
    const std::size_t size = w.bytes->size();
    set_queued(log, log.log.queued_bytes - size);
    if (w.seq < l.behind_until) {
      l.behind_bytes -= size;
      l.subscriber->lane->sub_behind(size);
    }
  }
  return w;
}

void owe(LockedStreamLog& log, StreamWrite w) {
  if (w.bytes) set_queued(log, log.log.queued_bytes + w.bytes->size());
  log.log.queue.push_back(std::move(w));
}

// What was owed to the subscription that ends now, to be freed after the
// lock.
struct Dropped {
  SubscriptionPtr subscriber;
  std::optional<StreamWrite> first;
  platform::RingQueue<StreamWrite> queue;
};

Dropped end_subscription(LockedStreamLog& log) {
  StreamLog& l = log.log;
  Dropped d;
  if (l.subscriber && l.behind_bytes > 0) l.subscriber->lane->sub_behind(l.behind_bytes);
  l.behind_bytes = 0;
  d.subscriber = std::move(l.subscriber);
  l.subscriber.reset();
  d.first = std::move(l.first);
  l.first.reset();
  d.queue.swap(l.queue);
  set_queued(log, 0);
  l.writing = false;
  return d;
}

void serve_stream(const std::shared_ptr<LockedStreamLog>& log, const SubscriptionPtr& sub);

void post_serve(const std::shared_ptr<LockedStreamLog>& log, const SubscriptionPtr& sub) {
  sub->lane->post([log, sub] { serve_stream(log, sub); });
}

// Puts out the rest of a frame that the writer took in part.
void post_flush(const SubscriptionPtr& sub) {
  sub->lane->post([writer = sub->writer] { writer->write_all({}); });
}

// A lane's turn for one stream: takes a few owed frames, writes them, and
// comes back for more after the client's other work.
void serve_stream(const std::shared_ptr<LockedStreamLog>& log, const SubscriptionPtr& sub) {
  std::vector<StreamWrite> turn;
  std::uint64_t stream_id = 0;
  {
    std::lock_guard lock(log->mu);
    StreamLog& l = log->log;
    // A later subscription has a turn of its own.
    if (l.subscriber != sub) return;
    if (owed_count(l) == 0) {
      l.writing = false;
      return;
    }
    std::size_t bytes = 0;
    while (owed_count(l) > 0 && turn.size() < kFramesPerTurn && bytes < kBytesPerTurn) {
      turn.push_back(take_owed(*log));
      if (turn.back().bytes) bytes += turn.back().bytes->size();
    }
    stream_id = l.stream_id;
  }
  wake_pump(*log);
  Batch batch(stream_id, platform::wedge_trace_enabled());
  for (auto& w : turn) {
    if (w.kind == StreamWrite::Kind::kEof) {
      batch.add(eof_frame(stream_id, w.seq), w.seq, false);
    } else {
      batch.add(w.frame ? std::move(w.frame) : data_frame(stream_id, w.seq, *w.bytes), w.seq, w.live);
      w.bytes.reset();
    }
  }
  batch.write(*sub->writer);
  post_serve(log, sub);
}

}  // namespace

StreamTraceCounters& stream_trace_counters() {
  static StreamTraceCounters counters;
  return counters;
}

AppendResult append_stream_chunk(const std::shared_ptr<LockedStreamLog>& log, std::string bytes, bool offer) {
  const bool tracing = platform::wedge_trace_enabled();
  AppendResult result;
  auto kept = std::make_shared<const std::string>(std::move(bytes));
  result.added = cost(kept);
  platform::RingQueue<StreamChunk> gone;  // freed after the lock
  std::unique_lock lock = lock_for_append(*log, tracing);
  StreamLog& l = log->log;
  const std::uint64_t seq = l.next_seq++;
  log->next_seq.store(l.next_seq, std::memory_order_relaxed);
  l.chunks.push_back(StreamChunk{seq, kept});
  std::size_t now_kept = l.kept_bytes + result.added;
  while (l.chunks.size() > l.capacity) {
    now_kept -= cost(l.chunks.front().bytes);
    result.dropped += cost(l.chunks.front().bytes);
    gone.push_back(std::move(l.chunks.front()));
    l.chunks.pop_front();
  }
  set_kept(*log, now_kept);
  const bool cut = note_let_go(l);
  if (!l.subscriber) {
    if (tracing) {
      platform::trace_line(
          fmt::format("WEDGE_TRACE c3-DROP: stream={} append seq={} but NO subscriber yet\n", l.stream_id, seq));
    }
    return result;
  }
  SubscriptionPtr sub = l.subscriber;
  StreamWrite w{StreamWrite::Kind::kData, seq, kept, nullptr, true};
  if (!offer || l.writing || owed_count(l) > 0) {
    owe(*log, std::move(w));
    const bool start = !std::exchange(l.writing, true);
    lock.unlock();
    if (start) post_serve(log, sub);
    if (cut) sub->lane->cut_off();
    return result;
  }
  // Nothing owed before it: offer the frame here, outside the lock, holding
  // the turn so that nothing of this stream overtakes it.
  l.writing = true;
  const std::uint64_t stream_id = l.stream_id;
  lock.unlock();
  if (cut) sub->lane->cut_off();
  wire::TryWriteResult tried = wire::TryWriteResult::kBroken;
  try {
    w.frame = data_frame(stream_id, seq, *kept);
    tried = sub->writer->try_write(*w.frame);
  } catch (const std::exception& e) {
    platform::event_line(fmt::format("network host: stream {} frame {} not sent: {}\n", stream_id, seq, e.what()));
  }
  // A frame not taken at all is traced when the lane writes it.
  if (tracing && tried != wire::TryWriteResult::kWouldBlock) {
    trace_live_send(stream_id, seq, tried != wire::TryWriteResult::kBroken);
  }
  lock.lock();
  if (l.subscriber != sub) {
    // Replaced meanwhile: the turn went with the old subscription, and the
    // frame is no longer owed; a frame begun is still finished.
    lock.unlock();
    if (tried == wire::TryWriteResult::kHeld) post_flush(sub);
    return result;
  }
  bool cut_now = false;
  if (tried == wire::TryWriteResult::kWouldBlock) {
    if (seq < l.behind_until) {
      l.behind_bytes += kept->size();
      cut_now = sub->lane->add_behind(kept->size());
    }
    set_queued(*log, l.queued_bytes + kept->size());
    l.first = std::move(w);
  }
  if (owed_count(l) == 0) {
    l.writing = false;
    lock.unlock();
    // Some write must follow to put out the rest of a frame begun.
    if (tried == wire::TryWriteResult::kHeld) post_flush(sub);
    return result;
  }
  lock.unlock();
  // The turn passes to the lane, whose first write puts out a rest too.
  post_serve(log, sub);
  if (cut_now) sub->lane->cut_off();
  return result;
}

void end_stream_log(const std::shared_ptr<LockedStreamLog>& log) {
  SubscriptionPtr start;
  {
    std::lock_guard lock(log->mu);
    StreamLog& l = log->log;
    l.finished = true;
    log->finished.store(true, std::memory_order_relaxed);
    if (!l.subscriber) return;
    owe(*log, StreamWrite{StreamWrite::Kind::kEof, l.next_seq, nullptr, nullptr, false});
    if (!std::exchange(l.writing, true)) start = l.subscriber;
  }
  if (start) post_serve(log, start);
}

void subscribe_stream_log(const std::shared_ptr<LockedStreamLog>& log, SubscriptionPtr sub, std::uint64_t from_seq) {
  Dropped dropped;
  bool start = false;
  {
    std::lock_guard lock(log->mu);
    StreamLog& l = log->log;
    dropped = end_subscription(*log);
    l.subscriber = sub;
    l.behind_until = oldest_kept(l);
    for (const auto& c : l.chunks) {
      if (c.seq >= from_seq) owe(*log, StreamWrite{StreamWrite::Kind::kData, c.seq, c.bytes, nullptr, false});
    }
    if (l.finished) owe(*log, StreamWrite{StreamWrite::Kind::kEof, l.next_seq, nullptr, nullptr, false});
    start = l.writing = owed_count(l) > 0;
  }
  // A pump held back by what the old subscription was owed reads on.
  wake_pump(*log);
  if (start) post_serve(log, sub);
}

void unsubscribe_stream_log(LockedStreamLog& log, const wire::ConnWriterPtr& writer) {
  Dropped dropped;
  {
    std::lock_guard lock(log.mu);
    StreamLog& l = log.log;
    if (!l.subscriber || l.subscriber->writer != writer) return;
    dropped = end_subscription(log);
  }
  wake_pump(log);
}

std::size_t drop_oldest_chunks(LockedStreamLog& log, std::size_t keep_bytes) {
  platform::RingQueue<StreamChunk> gone;  // freed after the lock
  std::size_t dropped = 0;
  SubscriptionPtr cut;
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
    if (note_let_go(l)) cut = l.subscriber;
  }
  if (cut) cut->lane->cut_off();
  return dropped;
}

// ---- presence ----

namespace {

std::uint64_t oldest_kept(const PresenceLog& l) { return l.events.empty() ? l.next_seq : l.events.front().seq; }

// As for a stream: counts owed events the log has let go of.
bool note_let_go(PresenceLog& l) {
  const std::uint64_t oldest = oldest_kept(l);
  if (!l.subscriber || oldest <= l.behind_until) return false;
  std::size_t added = 0;
  for (const auto& w : l.queue) {
    if (w.seq >= oldest) break;
    if (w.seq >= l.behind_until) added += w.frame->size();
  }
  l.behind_until = oldest;
  if (added == 0) return false;
  l.behind_bytes += added;
  return l.subscriber->lane->add_behind(added);
}

struct DroppedPresence {
  SubscriptionPtr subscriber;
  platform::RingQueue<PresenceWrite> queue;
};

DroppedPresence end_subscription(PresenceLog& l) {
  DroppedPresence d;
  if (l.subscriber && l.behind_bytes > 0) l.subscriber->lane->sub_behind(l.behind_bytes);
  l.behind_bytes = 0;
  d.subscriber = std::move(l.subscriber);
  l.subscriber.reset();
  d.queue.swap(l.queue);
  l.writing = false;
  return d;
}

void serve_presence(const std::shared_ptr<LockedPresenceLog>& log, const SubscriptionPtr& sub);

void post_serve(const std::shared_ptr<LockedPresenceLog>& log, const SubscriptionPtr& sub) {
  sub->lane->post([log, sub] { serve_presence(log, sub); });
}

void serve_presence(const std::shared_ptr<LockedPresenceLog>& log, const SubscriptionPtr& sub) {
  std::vector<wire::Frame> turn;
  {
    std::lock_guard lock(log->mu);
    PresenceLog& l = log->log;
    if (l.subscriber != sub) return;
    if (l.queue.empty()) {
      l.writing = false;
      return;
    }
    while (!l.queue.empty() && turn.size() < kFramesPerTurn) {
      PresenceWrite& w = l.queue.front();
      if (w.seq < l.behind_until) {
        l.behind_bytes -= w.frame->size();
        sub->lane->sub_behind(w.frame->size());
      }
      turn.push_back(std::move(w.frame));
      l.queue.pop_front();
    }
  }
  std::vector<std::string_view> views;
  views.reserve(turn.size());
  for (auto& f : turn) views.emplace_back(*f);
  sub->writer->write_all(views);
  post_serve(log, sub);
}

}  // namespace

void emit_presence(const std::shared_ptr<LockedPresenceLog>& log, std::string_view kind, std::uint64_t conn_id,
                   std::string_view remote_id_hex) {
  SubscriptionPtr start, cut;
  std::deque<wire::NetPresenceEvent> gone;  // freed after the lock
  {
    std::lock_guard lock(log->mu);
    PresenceLog& l = log->log;
    wire::NetPresenceEvent e{l.next_seq++, std::string(kind), conn_id, std::string(remote_id_hex)};
    wire::Frame frame = l.subscriber ? presence_frame(e) : nullptr;
    l.events.push_back(std::move(e));
    while (l.events.size() > l.capacity) {
      gone.push_back(std::move(l.events.front()));
      l.events.pop_front();
    }
    if (!l.subscriber) return;
    if (note_let_go(l)) cut = l.subscriber;
    l.queue.push_back(PresenceWrite{l.next_seq - 1, std::move(frame)});
    if (!std::exchange(l.writing, true)) start = l.subscriber;
  }
  if (start) post_serve(log, start);
  if (cut) cut->lane->cut_off();
}

void subscribe_presence_log(const std::shared_ptr<LockedPresenceLog>& log, SubscriptionPtr sub,
                            std::uint64_t from_seq) {
  DroppedPresence dropped;
  bool start = false;
  {
    std::lock_guard lock(log->mu);
    PresenceLog& l = log->log;
    dropped = end_subscription(l);
    l.subscriber = sub;
    l.behind_until = oldest_kept(l);
    for (const auto& e : l.events) {
      if (e.seq >= from_seq) l.queue.push_back(PresenceWrite{e.seq, presence_frame(e)});
    }
    start = l.writing = !l.queue.empty();
  }
  if (start) post_serve(log, sub);
}

void unsubscribe_presence_log(LockedPresenceLog& log, const wire::ConnWriterPtr& writer) {
  DroppedPresence dropped;
  std::lock_guard lock(log.mu);
  PresenceLog& l = log.log;
  if (!l.subscriber || l.subscriber->writer != writer) return;
  dropped = end_subscription(l);
}

}  // namespace qev::nethost
