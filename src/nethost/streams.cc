// Stream delivery: the pump that reads each stream into its log, the
// stream table's entries and places, and writes to a stream.
#include <fmt/format.h>

#include <span>

#include "nethost/host_state.h"
#include "platform/log.h"

namespace qev::nethost {
namespace {

// Bytes of a stream's frames owed to its subscriber before the pump reads
// on: beyond this, QUIC flow control holds the peer back, as it does when
// the subscriber stops reading.
constexpr std::size_t kDeliveryBytes = 4 * net::kMaxChunk;

// Reads what the peer sends into the stream's log, chunk by chunk: each
// chunk is whatever one read returned. The pump keeps it and offers its
// frame to the subscriber (never waiting); the subscriber's lane writes
// the rest. It reads on only while little is owed to the subscriber.
net::Task<void> pump_stream(std::shared_ptr<HostShared> shared, std::shared_ptr<StreamEntry> entry, RecvHalf recv) {
  const std::shared_ptr<LockedStreamLog>& log = entry->log;
  auto append = [&](std::string bytes) -> net::Task<bool> {
    AppendResult r = append_stream_chunk(log, std::move(bytes), true);
    shared->budget.changed(*log, r.added, r.dropped);
    while (log->queued_bytes.load(std::memory_order_relaxed) > kDeliveryBytes) {
      if (!co_await log->taken.notified()) co_return false;
    }
    co_return true;
  };
  if (auto* quic = std::get_if<net::RecvStream>(&recv)) {
    // Each chunk is copied once, from the stream's receive buffer into a
    // string of its own size that the log then keeps.
    for (;;) {
      auto chunk = co_await quic->read_string(net::kMaxChunk);
      if (!chunk || !*chunk) break;
      if (!co_await append(std::move(**chunk))) co_return;
    }
  } else {
    auto& pipe = std::get<net::PipeReadHalf>(recv);
    for (;;) {
      auto chunk = co_await pipe.read_some(net::kPipeBuffer);
      if (!chunk || chunk->empty()) break;
      if (!co_await append(std::string(chunk->begin(), chunk->end()))) co_return;
    }
  }
  end_stream_log(log);
  stream_ended(*shared, *entry, StreamEntry::kRecvEnded);
}

// A send refused for the stream's own state (the peer stopped or reset
// it, or it is already over) can never go on: its send side has ended.
std::string send_failed(HostShared& shared, StreamEntry& entry, const net::NetError& error) {
  if (error.kind == net::NetError::Kind::kReset || error.kind == net::NetError::Kind::kState) {
    stream_ended(shared, entry, StreamEntry::kSendEnded);
  }
  return error.text;
}

}  // namespace

void stream_ended(HostShared& shared, StreamEntry& entry, unsigned bit) {
  constexpr unsigned kBoth = StreamEntry::kRecvEnded | StreamEntry::kSendEnded;
  const unsigned before = entry.ended.fetch_or(bit, std::memory_order_acq_rel);
  if (before == kBoth || (before | bit) != kBoth) return;
  {
    std::lock_guard lock(shared.conns_mu);
    auto it = shared.conns.find(entry.conn_id);
    if (it != shared.conns.end() && it->second.live_streams > 0) --it->second.live_streams;
  }
  shared.budget.finished(entry.log.get());
}

std::uint64_t register_stream(const std::shared_ptr<HostShared>& shared, std::uint64_t conn_id,
                              const std::string& remote_id_hex, SendHalf send, RecvHalf recv,
                              bool initiated_locally) {
  const std::uint64_t stream_id = shared->next_stream_id.fetch_add(1, std::memory_order_relaxed);
  auto log = std::make_shared<LockedStreamLog>();
  log->log.stream_id = stream_id;
  log->log.capacity = shared->stream_log_capacity;
  log->gate = shared->gate;
  auto entry = std::make_shared<StreamEntry>();
  entry->remote_id_hex = remote_id_hex;
  entry->log = log;
  entry->conn_id = conn_id;
  entry->send = std::move(send);
  entry->initiated_locally = initiated_locally;
  shared->budget.track(log.get());
  bool conn_closed = false;
  {
    std::lock_guard lock(shared->conns_mu);
    auto it = shared->conns.find(conn_id);
    if (it != shared->conns.end()) {
      it->second.streams.push_back(entry);
    } else {
      conn_closed = true;
    }
  }
  if (conn_closed) {
    // Its close watcher has been and gone: nothing is sent on it any more.
    entry->send = ClosedSend{"connection closed"};
    entry->ended.store(StreamEntry::kSendEnded, std::memory_order_relaxed);
  }
  {
    std::lock_guard lock(shared->streams_mu);
    shared->streams.emplace(stream_id, entry);
  }
  shared->runtime->spawn(pump_stream(shared, std::move(entry), std::move(recv)), "stream pump");
  return stream_id;
}

std::expected<void, std::string> take_stream_places(HostShared& shared, std::uint64_t conn_id, std::size_t n) {
  std::lock_guard lock(shared.conns_mu);
  auto it = shared.conns.find(conn_id);
  if (it == shared.conns.end()) return std::unexpected(fmt::format("no such conn {}", conn_id));
  if (it->second.live_streams + n > shared.max_streams_per_conn) {
    return std::unexpected(
        fmt::format("{} on conn {}: {} live streams", kStreamCapReason, conn_id, it->second.live_streams));
  }
  it->second.live_streams += n;
  return {};
}

void give_stream_place(HostShared& shared, std::uint64_t conn_id) {
  std::lock_guard lock(shared.conns_mu);
  auto it = shared.conns.find(conn_id);
  if (it != shared.conns.end() && it->second.live_streams > 0) --it->second.live_streams;
}

net::Task<OpResult<std::uint64_t>> open_bi_stream(std::shared_ptr<HostShared> shared, net::Connection conn,
                                                  std::uint64_t conn_id, std::string hex) {
  auto bi = co_await conn.open_bi();
  if (!bi) co_return std::unexpected(bi.error().text);
  co_return register_stream(shared, conn_id, hex, SendHalf(std::move(bi->send)), RecvHalf(std::move(bi->recv)),
                            true);
}

net::Task<OpResult<std::uint64_t>> open_loopback_stream(std::shared_ptr<HostShared> shared, std::uint64_t conn_id,
                                                        std::string hex) {
  auto [first, second] = net::make_pipe();
  // The accepting end first, so its id is the smaller of the two.
  register_stream(shared, conn_id, hex, SendHalf(std::move(second.write)), RecvHalf(std::move(second.read)), false);
  co_return register_stream(shared, conn_id, hex, SendHalf(std::move(first.write)), RecvHalf(std::move(first.read)),
                            true);
}

net::Task<OpResult<bool>> write_stream(std::shared_ptr<HostShared> shared, std::shared_ptr<StreamEntry> entry,
                                       std::string bytes, bool finish) {
  auto guard = co_await entry->send_mu.lock();
  if (!guard) co_return std::unexpected(std::string("cancelled"));
  std::span<const std::uint8_t> data(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
  if (auto* closed = std::get_if<ClosedSend>(&entry->send)) {
    if (!data.empty() || finish) co_return std::unexpected(closed->why);
  } else if (auto* quic = std::get_if<net::SendStream>(&entry->send)) {
    if (!data.empty()) {
      auto wrote = co_await quic->write_all(data);
      if (!wrote) co_return std::unexpected(send_failed(*shared, *entry, wrote.error()));
    }
    if (finish) {
      auto finished = quic->finish();
      if (!finished) co_return std::unexpected(send_failed(*shared, *entry, finished.error()));
      guard->unlock();
      stream_ended(*shared, *entry, StreamEntry::kSendEnded);
    }
  } else {
    auto& pipe = std::get<net::PipeWriteHalf>(entry->send);
    if (!data.empty()) {
      auto wrote = co_await pipe.write_all(data);
      if (!wrote) co_return std::unexpected(wrote.error());
    }
    if (finish) {
      pipe.shutdown();
      guard->unlock();
      stream_ended(*shared, *entry, StreamEntry::kSendEnded);
    }
  }
  co_return true;
}

std::optional<OpResult<bool>> try_write_now(HostShared& shared, StreamEntry& entry, const std::string& bytes,
                                            bool finish) {
  auto guard = entry.send_mu.try_lock();
  if (!guard) return std::nullopt;
  auto* quic = std::get_if<net::SendStream>(&entry.send);
  if (!quic) return std::nullopt;
  if (!bytes.empty()) {
    std::span<const std::uint8_t> data(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
    auto wrote = quic->try_write_all(data);
    if (!wrote) return std::unexpected(send_failed(shared, entry, wrote.error()));
    if (!*wrote) return std::nullopt;
  }
  if (finish) {
    auto finished = quic->finish();
    if (!finished) return std::unexpected(send_failed(shared, entry, finished.error()));
    guard->unlock();
    stream_ended(shared, entry, StreamEntry::kSendEnded);
  }
  return true;
}

}  // namespace qev::nethost
