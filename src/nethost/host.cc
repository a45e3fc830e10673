#include "nethost/host.h"

#include <fmt/format.h>

#include <chrono>
#include <deque>

#include "broker/trace.h"
#include "nethost/offload.h"

namespace qev::nethost {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kRefusedOnRuntime =
    "network host operation refused: called from its own runtime thread";

std::uint64_t micros_since(Clock::time_point start) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count());
}

wire::Json addr_json(const net::EndpointAddr& addr) {
  try {
    return net::to_json(addr);
  } catch (const std::exception&) {
    return nullptr;
  }
}

std::string remote_hex(const net::Connection& conn) {
  auto id = store::public_identity_from_bytes(conn.remote_id());
  if (!id) throw std::logic_error("endpoint id is not a valid public key");
  return store::public_key_hex(*id);
}

void emit(HostShared& shared, std::string_view kind, std::uint64_t conn_id, const std::string& hex) {
  std::lock_guard lock(shared.presence_mu);
  emit_presence(shared.presence, kind, conn_id, hex);
}

// Chunks read from one stream on their way into its log. While nothing is
// queued, the pump appends a chunk itself and only offers its frame to the
// subscriber (try_send_chunk: never waits), so a subscriber that keeps up
// costs no hand-off. Otherwise the pump queues the chunk and reads on; one
// writer job at a time finishes what the pump's own offer left, then takes
// the queued chunks in order, appends each to the log and writes it to the
// subscriber, waiting as need be. Small reads that queue up behind a write
// are merged into chunks of up to net::kMaxChunk bytes, so a slow writer
// gets fewer, larger frames; numbering happens in the log, as ever.
struct Delivery {
  std::mutex mu;
  std::optional<UnsentFrame> unsent;  // first: what the pump's offer left
  std::deque<std::string> chunks;
  std::size_t bytes = 0;  // in `chunks`
  bool running = false;   // a writer job is at work
  bool end = false;       // after the chunks: the end of the stream
  net::Notify taken;      // the writer took a chunk
};

// Bytes queued per stream before the pump waits: beyond this, QUIC flow
// control holds the peer back, as it does when the subscriber stops reading.
constexpr std::size_t kDeliveryBytes = 4 * net::kMaxChunk;

void deliver(const std::shared_ptr<Delivery>& d, const std::shared_ptr<LockedStreamLog>& log) {
  for (;;) {
    std::optional<UnsentFrame> unsent;
    std::string chunk;
    bool end = false;
    {
      std::lock_guard lock(d->mu);
      if (d->unsent) {
        unsent = std::move(d->unsent);
        d->unsent.reset();
      } else if (!d->chunks.empty()) {
        chunk = std::move(d->chunks.front());
        d->chunks.pop_front();
        d->bytes -= chunk.size();
      } else if (d->end) {
        d->end = false;
        end = true;
      } else {
        d->running = false;
        return;
      }
    }
    auto step = [&] {
      if (unsent) {
        std::lock_guard lock(log->mu);
        finish_unsent_frame(log->log, *unsent);
      } else if (end) {
        std::lock_guard lock(log->mu);
        send_stream_eof(log->log);
      } else {
        d->taken.notify_one();
        append_stream_chunk(*log, std::move(chunk));
      }
    };
    run_reporting(step);
  }
}

// With d->mu held: a writer job for the queue unless one runs.
void start_delivery_locked(HostShared& shared, const std::shared_ptr<Delivery>& d,
                           const std::shared_ptr<LockedStreamLog>& log) {
  if (d->running) return;
  d->running = true;
  asio::post(*shared.writers, [d, log] { deliver(d, log); });
}

net::Task<void> pump_stream(std::shared_ptr<HostShared> shared, std::shared_ptr<LockedStreamLog> log,
                            RecvHalf recv) {
  auto d = std::make_shared<Delivery>();
  auto append = [&](std::string bytes) -> net::Task<bool> {
    {
      std::lock_guard queue(d->mu);
      if (d->chunks.empty() && !d->running && !broker::wedge_trace_enabled()) {
        // Nothing before it: the chunk goes into the log here, and its
        // frame out if the subscriber's socket takes it now.
        std::unique_lock lock(log->mu, std::try_to_lock);
        if (lock.owns_lock()) {
          d->unsent = try_send_chunk(log->log, std::move(bytes));
          if (d->unsent) start_delivery_locked(*shared, d, log);
          co_return true;
        }
      }
      std::string_view rest = bytes;
      if (!d->chunks.empty() && d->chunks.back().size() < net::kMaxChunk) {
        std::string& back = d->chunks.back();
        const std::size_t n = std::min(net::kMaxChunk - back.size(), rest.size());
        back.append(rest.substr(0, n));
        d->bytes += n;
        rest.remove_prefix(n);
      }
      if (rest.size() == bytes.size()) {
        d->bytes += bytes.size();
        d->chunks.push_back(std::move(bytes));
      } else if (!rest.empty()) {
        d->bytes += rest.size();
        d->chunks.emplace_back(rest);
      }
      start_delivery_locked(*shared, d, log);
    }
    for (;;) {
      {
        std::lock_guard queue(d->mu);
        if (d->bytes <= kDeliveryBytes) co_return true;
      }
      if (!co_await d->taken.notified()) co_return false;
    }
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
  std::lock_guard queue(d->mu);
  d->end = true;
  start_delivery_locked(*shared, d, log);
}

net::Task<void> watch_connection_close(std::shared_ptr<HostShared> shared, net::Connection conn, std::string hex,
                                       std::uint64_t conn_id) {
  co_await conn.closed();
  {
    std::lock_guard lock(shared->conns_mu);
    shared->conns.erase(conn_id);
  }
  co_await offload(*shared->writers, [&] { emit(*shared, "disconnected", conn_id, hex); });
}

net::Task<void> accept_streams(std::shared_ptr<HostShared> shared, net::Connection conn, std::string hex,
                               std::uint64_t conn_id) {
  for (;;) {
    auto bi = co_await conn.accept_bi();
    if (!bi) co_return;
    register_stream(shared, conn_id, hex, SendHalf(std::move(bi->send)), RecvHalf(std::move(bi->recv)), false);
  }
}

// The host's subnet material, read on a writer thread (the store reads a
// file). An error says it could not be read; a cancelled task (a dial past
// its bound) does not wait for it.
net::Task<std::expected<std::vector<SubnetMaterial>, std::string>> subnet_materials_of(
    const std::shared_ptr<HostShared>& shared, const SubnetSource& source) {
  auto read = [source] { return source(); };
  auto materials = co_await run_withdrawable(shared->writers, read);
  if (!materials) co_return std::unexpected(std::string("cancelled"));
  co_return std::move(*materials);
}

net::Task<OpResult<broker::Dialed>> dial_peer(std::shared_ptr<HostShared> shared,
                                              std::shared_ptr<net::Endpoint> endpoint, store::PublicIdentity own,
                                              std::optional<SubnetSource> source,
                                              std::optional<RosterContext> roster, wire::Json own_addr,
                                              net::EndpointAddr peer) {
  auto conn = co_await net::connect_mesh(*endpoint, std::move(peer));
  if (!conn) co_return std::unexpected(conn.error().display());
  if (source) {
    auto materials = co_await subnet_materials_of(shared, *source);
    if (!materials) co_return std::unexpected(fmt::format("{}{}", kSeedProofNotRun, materials.error()));
    auto proven = co_await run_seed_proof(*conn, own, ProofRole::kDialer, std::move(*materials), std::move(roster),
                                          std::move(own_addr), shared->writers);
    if (!proven) co_return std::unexpected(std::string(kSeedProofFailed));
  }
  auto admitted = co_await admit_connection(shared, std::move(*conn));
  // Withdrawn only when the dial's bound passed meanwhile: the bound's
  // error is what the caller sees.
  if (!admitted) co_return std::unexpected(std::string("dial withdrawn"));
  co_return std::move(*admitted);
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

net::Task<OpResult<bool>> write_stream(std::shared_ptr<StreamEntry> entry, std::string bytes, bool finish) {
  auto guard = co_await entry->send_mu.lock();
  if (!guard) co_return std::unexpected(std::string("cancelled"));
  std::span<const std::uint8_t> data(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
  if (auto* quic = std::get_if<net::SendStream>(&entry->send)) {
    if (!data.empty()) {
      auto wrote = co_await quic->write_all(data);
      if (!wrote) co_return std::unexpected(wrote.error().text);
    }
    if (finish) {
      auto finished = quic->finish();
      if (!finished) co_return std::unexpected(finished.error().text);
    }
  } else {
    auto& pipe = std::get<net::PipeWriteHalf>(entry->send);
    if (!data.empty()) {
      auto wrote = co_await pipe.write_all(data);
      if (!wrote) co_return std::unexpected(wrote.error());
    }
    if (finish) pipe.shutdown();
  }
  co_return true;
}

// write_stream without waiting, on the calling thread: the outcome when
// the bytes (and the finish) went to the QUIC stream at once; nullopt, with
// nothing written, when the send mutex is taken, the stream is a pipe or
// its send buffer lacks room.
std::optional<OpResult<bool>> try_write_now(StreamEntry& entry, const std::string& bytes, bool finish) {
  auto* quic = std::get_if<net::SendStream>(&entry.send);
  if (!quic) return std::nullopt;
  auto guard = entry.send_mu.try_lock();
  if (!guard) return std::nullopt;
  if (!bytes.empty()) {
    std::span<const std::uint8_t> data(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
    auto wrote = quic->try_write_all(data);
    if (!wrote) return std::unexpected(wrote.error().text);
    if (!*wrote) return std::nullopt;
  }
  if (finish) {
    auto finished = quic->finish();
    if (!finished) return std::unexpected(finished.error().text);
  }
  return true;
}

// The accepting side of one incoming connection.
net::Task<void> admit_incoming(std::shared_ptr<HostShared> shared, net::Connection conn, store::PublicIdentity own,
                               std::optional<SubnetSource> source, std::optional<RosterContext> roster,
                               wire::Json own_addr, std::uint64_t bound_ms) {
  if (conn.alpn() != net::kMeshAlpn) {
    conn.close(0, "unexpected protocol");
    co_return;
  }
  if (source) {
    auto materials = co_await subnet_materials_of(shared, *source);
    if (!materials) {
      // Refused, never admitted: without its material this host cannot
      // tell a member from anyone else.
      broker::trace_line(fmt::format("MESH_ADMIT: refused {}: {}{}\n", remote_hex(conn), kSeedProofNotRun,
                                     materials.error()));
      conn.close(0, "subnet material unavailable");
      co_return;
    }
    auto proof = run_seed_proof(conn, own, ProofRole::kAcceptor, std::move(*materials), std::move(roster),
                                std::move(own_addr), shared->writers);
    auto proven = co_await net::with_timeout(bound_duration(bound_ms), std::move(proof));
    if (!proven || !*proven) {
      conn.close(0, kSeedProofFailed);
      co_return;
    }
  }
  co_await admit_connection(shared, std::move(conn));
}

}  // namespace

net::Task<std::optional<broker::Dialed>> admit_connection(std::shared_ptr<HostShared> shared, net::Connection conn) {
  std::string hex = remote_hex(conn);
  const std::uint64_t conn_id = shared->next_conn_id.fetch_add(1, std::memory_order_relaxed);
  {
    std::lock_guard lock(shared->conns_mu);
    shared->conns.insert_or_assign(conn_id, ConnEntry{conn, hex});
  }
  // The writer that emits "connected" commits the admission; a task
  // cancelled before that (the dial's bound passed while every writer was
  // busy) withdraws it instead and leaves nothing behind. Whichever comes
  // first wins: the state moves from pending exactly once.
  enum : int { kPending, kCommitted, kWithdrawn };
  auto state = std::make_shared<std::atomic<int>>(kPending);
  auto commit = [shared, conn, hex, conn_id, state] {
    int pending = kPending;
    if (!state->compare_exchange_strong(pending, kCommitted)) return false;
    auto connected = [&] { emit(*shared, "connected", conn_id, hex); };
    run_reporting(connected);
    // Started after "connected" went out, so that "disconnected" follows it.
    shared->runtime->spawn(watch_connection_close(shared, conn, hex, conn_id), "connection close watcher");
    shared->runtime->spawn(accept_streams(shared, conn, hex, conn_id), "stream acceptor");
    return true;
  };
  std::optional<bool> done;
  try {
    done = co_await run_withdrawable(shared->writers, commit);
  } catch (...) {
    // Cancelled as it came to wait: decided below like any cancellation.
  }
  if (!done) {
    int pending = kPending;
    if (state->compare_exchange_strong(pending, kWithdrawn)) {
      {
        std::lock_guard lock(shared->conns_mu);
        shared->conns.erase(conn_id);
      }
      conn.close(0, "dial abandoned");
      co_return std::nullopt;
    }
    // The writer committed it just before: it is admitted.
  }
  co_return broker::Dialed{conn_id, hex};
}

std::uint64_t register_stream(const std::shared_ptr<HostShared>& shared, std::uint64_t conn_id,
                              const std::string& remote_id_hex, SendHalf send, RecvHalf recv,
                              bool initiated_locally) {
  const std::uint64_t stream_id = shared->next_stream_id.fetch_add(1, std::memory_order_relaxed);
  auto log = std::make_shared<LockedStreamLog>();
  log->log.stream_id = stream_id;
  log->log.capacity = shared->stream_log_capacity;
  auto entry = std::make_shared<StreamEntry>();
  entry->remote_id_hex = remote_id_hex;
  entry->log = log;
  entry->conn_id = conn_id;
  entry->send = std::move(send);
  entry->initiated_locally = initiated_locally;
  {
    std::lock_guard lock(shared->streams_mu);
    shared->streams.emplace(stream_id, std::move(entry));
  }
  shared->runtime->spawn(pump_stream(shared, std::move(log), std::move(recv)), "stream pump");
  return stream_id;
}

Host* as_host(broker::NetHost& host) { return dynamic_cast<Host*>(&host); }

std::expected<std::shared_ptr<Host>, std::string> Host::start(const store::IdentityKey& key,
                                                              const asio::ip::udp::endpoint& listen,
                                                              HostConfig config, std::optional<SubnetSource> subnets,
                                                              std::optional<RosterContext> roster) {
  auto runtime = std::make_unique<net::Runtime>(config.runtime_threads);
  net::EndpointConfig ep = config.endpoint;
  ep.alpns.clear();
  if (config.accept) ep.alpns.emplace_back(net::kMeshAlpn);
  store::SecretBytes secret = key.secret_bytes();
  auto endpoint = net::bind_endpoint(*runtime, secret, listen, std::move(ep));
  std::fill(secret.begin(), secret.end(), 0);
  if (!endpoint) return std::unexpected(endpoint.error().display());
  std::shared_ptr<Host> host(new Host(std::move(runtime), std::move(*endpoint), key.public_identity(), config,
                                      std::move(subnets), std::move(roster)));
  if (config.accept) host->start_accepting();
  return host;
}

Host::Host(std::unique_ptr<net::Runtime> runtime, std::shared_ptr<net::Endpoint> endpoint,
           store::PublicIdentity own, const HostConfig& config, std::optional<SubnetSource> subnets,
           std::optional<RosterContext> roster)
    : runtime_(std::move(runtime)),
      writers_(std::make_unique<asio::thread_pool>(std::max<std::size_t>(config.writer_threads, 1))),
      endpoint_(std::move(endpoint)),
      shared_(std::make_shared<HostShared>()),
      own_(own),
      roster_(std::move(roster)),
      source_(std::move(subnets)),
      op_timeout_ms_(config.op_timeout_ms) {
  shared_->runtime = runtime_.get();
  shared_->writers = writers_.get();
  shared_->stream_log_capacity = std::max<std::size_t>(config.stream_log_capacity, 1);
  shared_->presence.capacity = std::max<std::size_t>(config.presence_capacity, 1);
}

Host::~Host() {
  // Closing the endpoint ends every connection and tells the peers. Then
  // the runtime stops: its threads are joined, and the coroutines still
  // parked are dropped only after that, when none can park any more. Only
  // then are the writers joined: no runtime task can hand them work after
  // that, so join runs every job handed to them (a job may wake a
  // coroutine, which then merely queues on the stopped context) and no
  // job is left queued, half run or posted to a pool already gone.
  endpoint_->close();
  runtime_->stop();
  writers_->join();
  // Then everything that refers to the runtime's context goes while the
  // context and its services still exist, the context last. The order
  // matters: the connection table (entries whose close watcher had not run
  // when the runtime stopped) and the stream table hold connections, whose
  // timers belong to the context's timer service, and the endpoint holds
  // its socket; destroying any of them after the context frees its services
  // is a use after free. The writers go before the context too, while the
  // executors their dropped jobs refer to still exist. What queued handlers
  // still hold goes while the context shuts down, before it frees its
  // services.
  writers_.reset();
  shared_.reset();
  endpoint_.reset();
  runtime_.reset();
}

void Host::start_accepting() {
  auto endpoint = endpoint_;
  auto shared = shared_;
  Host* self = this;
  runtime_->spawn(
      [](std::shared_ptr<net::Endpoint> endpoint, std::shared_ptr<HostShared> shared, Host* self) -> net::Task<void> {
        for (;;) {
          auto conn = co_await endpoint->accept();
          if (!conn) {
            if (conn.error().kind == net::NetError::Kind::kClosed ||
                conn.error().kind == net::NetError::Kind::kCancelled) {
              co_return;
            }
            continue;
          }
          // The host outlives its accept loop: the endpoint closes first.
          shared->runtime->spawn(admit_incoming(shared, std::move(*conn), self->own_, self->subnet_source(),
                                                self->roster_context(), addr_json(net::endpoint_local_addr(*endpoint)),
                                                self->op_timeout_ms()),
                                 "mesh admission");
        }
      }(std::move(endpoint), std::move(shared), self),
      "mesh accept loop");
}

std::optional<SubnetSource> Host::subnet_source() const {
  std::lock_guard lock(source_mu_);
  return source_;
}

std::optional<RosterContext> Host::roster_context() const {
  std::lock_guard lock(roster_mu_);
  return roster_;
}

void Host::set_subnet_source(std::optional<SubnetSource> source) {
  std::lock_guard lock(source_mu_);
  source_ = std::move(source);
}

void Host::set_roster_context(std::optional<RosterContext> roster) {
  std::lock_guard lock(roster_mu_);
  roster_ = std::move(roster);
}

template <class T>
OpResult<T> Host::block(net::Task<OpResult<T>> task) {
  if (runtime_->on_runtime_thread()) {
    return std::unexpected(std::string(kRefusedOnRuntime));
  }
  try {
    return runtime_->block_on(std::move(task));
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

std::string Host::node_id() const { return net::endpoint_public_key_hex(*endpoint_); }

broker::EndpointAddrJson Host::local_addr() const { return addr_json(net::endpoint_local_addr(*endpoint_)); }

std::uint64_t Host::conn_count() const {
  std::lock_guard lock(shared_->conns_mu);
  return shared_->conns.size();
}

std::expected<void, std::string> Host::check_addr(const broker::EndpointAddrJson& addr) const {
  auto parsed = net::endpoint_addr_from_json(addr);
  if (!parsed) return std::unexpected(parsed.error());
  return {};
}

std::expected<broker::Dialed, std::string> Host::dial(const broker::EndpointAddrJson& addr) {
  auto peer = net::endpoint_addr_from_json(addr);
  if (!peer) return std::unexpected(peer.error());
  return dial_addr(*peer);
}

std::expected<broker::Dialed, std::string> Host::dial_addr(const net::EndpointAddr& peer) {
  auto own_addr = addr_json(net::endpoint_local_addr(*endpoint_));
  const std::uint64_t ms = op_timeout_ms();
  return block(bounded_op<broker::Dialed>(
      ms, dial_peer(shared_, endpoint_, own_, subnet_source(), roster_context(), std::move(own_addr), peer)));
}

void Host::record_dial_op(std::uint64_t op_id, std::uint64_t conn_id) {
  std::lock_guard lock(dial_ops_mu_);
  dial_ops_.insert_or_assign(op_id, conn_id);
}

std::optional<std::uint64_t> Host::conn_for_dial_op(std::uint64_t op_id) const {
  std::lock_guard lock(dial_ops_mu_);
  auto it = dial_ops_.find(op_id);
  if (it == dial_ops_.end()) return std::nullopt;
  return it->second;
}

std::optional<std::string> Host::remote_id_of_conn(std::uint64_t conn_id) const {
  std::lock_guard lock(shared_->conns_mu);
  auto it = shared_->conns.find(conn_id);
  if (it == shared_->conns.end()) return std::nullopt;
  return it->second.remote_id_hex;
}

broker::EndpointAddrJson Host::remote_addr_of_conn(std::uint64_t conn_id) const {
  std::optional<net::Connection> conn;
  {
    std::lock_guard lock(shared_->conns_mu);
    auto it = shared_->conns.find(conn_id);
    if (it == shared_->conns.end()) return nullptr;
    conn = it->second.conn;
  }
  if (!conn) return nullptr;
  net::EndpointAddr addr = net::endpoint_address(*conn);
  if (addr.addrs.empty()) return nullptr;
  return addr_json(addr);
}

broker::Dialed Host::dial_loopback() {
  std::string hex = store::public_key_hex(own_);
  std::lock_guard lock(loopback_mu_);
  if (loopback_) return {*loopback_, hex};
  const std::uint64_t conn_id = shared_->next_conn_id.fetch_add(1, std::memory_order_relaxed);
  {
    std::lock_guard conns(shared_->conns_mu);
    shared_->conns.insert_or_assign(conn_id, ConnEntry{std::nullopt, hex});
  }
  loopback_ = conn_id;
  return {conn_id, hex};
}

std::expected<std::uint64_t, std::string> Host::open_stream(std::uint64_t conn_id) {
  std::optional<net::Connection> conn;
  std::string hex;
  {
    std::lock_guard lock(shared_->conns_mu);
    auto it = shared_->conns.find(conn_id);
    if (it == shared_->conns.end()) return std::unexpected(fmt::format("no such conn {}", conn_id));
    conn = it->second.conn;
    hex = it->second.remote_id_hex;
  }
  if (!conn) return block(open_loopback_stream(shared_, conn_id, std::move(hex)));
  return block(bounded_op<std::uint64_t>(op_timeout_ms(), open_bi_stream(shared_, std::move(*conn), conn_id, hex)));
}

void Host::record_stream_open_op(std::uint64_t op_id, std::uint64_t stream_id) {
  std::lock_guard lock(open_ops_mu_);
  open_ops_.insert_or_assign(op_id, stream_id);
}

std::optional<std::uint64_t> Host::stream_for_open_op(std::uint64_t op_id) const {
  std::lock_guard lock(open_ops_mu_);
  auto it = open_ops_.find(op_id);
  if (it == open_ops_.end()) return std::nullopt;
  return it->second;
}

std::expected<void, std::string> Host::send_on_stream(std::uint64_t stream_id, const std::string& bytes,
                                                      bool finish) {
  std::shared_ptr<StreamEntry> entry;
  {
    std::lock_guard lock(shared_->streams_mu);
    auto it = shared_->streams.find(stream_id);
    if (it == shared_->streams.end()) return std::unexpected(fmt::format("no such stream {}", stream_id));
    entry = it->second;
  }
  if (runtime_->on_runtime_thread()) return std::unexpected(std::string(kRefusedOnRuntime));
  // Most sends fit the stream's send buffer: queue them here, without a
  // round trip through the runtime. One that would wait takes the bounded
  // path below.
  if (auto queued = try_write_now(*entry, bytes, finish)) {
    if (!*queued) return std::unexpected(queued->error());
    return {};
  }
  auto sent = block(bounded_op<bool>(op_timeout_ms(), write_stream(std::move(entry), bytes, finish)));
  if (!sent) return std::unexpected(sent.error());
  return {};
}

std::vector<wire::NetStreamInfo> Host::list_streams() const {
  // The table is copied first and each log locked after it is released: a
  // log's lock may be held across a write to its subscriber, and the table
  // is taken by the runtime's stream acceptor, which must never wait on one.
  std::vector<std::pair<std::uint64_t, std::shared_ptr<StreamEntry>>> entries;
  {
    std::lock_guard lock(shared_->streams_mu);
    entries.assign(shared_->streams.begin(), shared_->streams.end());
  }
  std::vector<wire::NetStreamInfo> out;
  out.reserve(entries.size());
  for (const auto& [id, entry] : entries) {
    std::lock_guard log(entry->log->mu);
    out.push_back(wire::NetStreamInfo{id, entry->conn_id, entry->remote_id_hex, entry->log->log.next_seq,
                                      entry->log->log.finished, entry->initiated_locally});
  }
  return out;
}

std::expected<void, std::string> Host::subscribe_stream(std::uint64_t stream_id, const broker::ConnWriterPtr& conn,
                                                        std::uint64_t from_seq) {
  const bool tracing = broker::wedge_trace_enabled();
  std::shared_ptr<LockedStreamLog> log;
  {
    auto start = Clock::now();
    std::lock_guard lock(shared_->streams_mu);
    const std::uint64_t table_wait = micros_since(start);
    auto it = shared_->streams.find(stream_id);
    if (it == shared_->streams.end()) return std::unexpected(fmt::format("no such stream {}", stream_id));
    log = it->second->log;
    if (tracing) {
      broker::trace_line(fmt::format(
          "WEDGE_TRACE subscribe_stream stream={} streams_lock_wait_us={} drain_appends={} stream_appends={}\n",
          stream_id, table_wait, broker::drain_appends(),
          stream_trace_counters().stream_appends.load(std::memory_order_relaxed)));
    }
  }
  auto start = Clock::now();
  std::lock_guard lock(log->mu);
  const std::uint64_t log_wait = micros_since(start);
  auto attach_start = Clock::now();
  replay_stream(log->log, conn, from_seq);
  if (tracing) {
    auto& c = stream_trace_counters();
    broker::trace_line(fmt::format(
        "WEDGE_TRACE subscribe_stream stream={} streamlog_log_lock_wait_us={} attach_us={} "
        "stream_append_wait_total_us={} stream_append_wait_max_us={}\n",
        stream_id, log_wait, micros_since(attach_start), c.stream_append_wait_total_us.load(std::memory_order_relaxed),
        c.stream_append_wait_max_us.load(std::memory_order_relaxed)));
  }
  return {};
}

void Host::subscribe_presence(const broker::ConnWriterPtr& conn, std::uint64_t from_seq) {
  std::lock_guard lock(shared_->presence_mu);
  replay_presence(shared_->presence, conn, from_seq);
}

void Host::drop_stream_subscriber(std::uint64_t stream_id, const broker::ConnWriterPtr& conn) {
  std::shared_ptr<LockedStreamLog> log;
  {
    std::lock_guard lock(shared_->streams_mu);
    auto it = shared_->streams.find(stream_id);
    if (it == shared_->streams.end()) return;
    log = it->second->log;
  }
  std::lock_guard lock(log->mu);
  if (log->log.subscriber == conn) log->log.subscriber.reset();
}

void Host::unsubscribe_presence(const broker::ConnWriterPtr& conn) {
  std::lock_guard lock(shared_->presence_mu);
  remove_presence_subscriber(shared_->presence, conn);
}

}  // namespace qev::nethost
