#include "nethost/host.h"

#include <fmt/format.h>

#include <chrono>

#include "nethost/host_state.h"
#include "nethost/offload.h"
#include "platform/log.h"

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

}  // namespace

std::size_t Host::kept_log_bytes() const { return shared_->budget.kept(); }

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
      shared_(std::make_shared<HostShared>(std::max<std::size_t>(config.kept_bytes, 1))),
      own_(own),
      roster_(std::move(roster)),
      source_(std::move(subnets)),
      op_timeout_ms_(config.op_timeout_ms) {
  shared_->runtime = runtime_.get();
  shared_->writers = writers_.get();
  shared_->stream_log_capacity = std::max<std::size_t>(config.stream_log_capacity, 1);
  shared_->max_connections = config.max_connections;
  shared_->max_streams_per_conn = config.max_streams_per_conn;
  shared_->presence->log.capacity = std::max<std::size_t>(config.presence_capacity, 1);
  shared_->lanes = std::make_shared<DeliveryLanes>(config.max_behind_bytes);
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
  // The lanes drop what they were given; one still writing to a client ends
  // after that write, on its own (it holds what it uses), and wakes no pump
  // once the gate is closed: the context it would post to is going.
  shared_->lanes->stop();
  shared_->gate->close();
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
          // Refused early when full; and connections still proving
          // themselves are held to the same number, so a peer cannot hold
          // more connections in proofs than the cap either.
          bool full = false;
          {
            std::lock_guard lock(shared->conns_mu);
            full = shared->peer_conns >= shared->max_connections ||
                   shared->admitting.load() >= shared->max_connections;
          }
          if (full) {
            platform::event_line(fmt::format("network host: refused a connection from {}: {} connections, the cap\n",
                                           remote_hex(*conn), shared->max_connections));
            conn->close(kRefusedCode, kConnectionCapReason);
            continue;
          }
          shared->admitting.fetch_add(1);
          // The host outlives its accept loop: the endpoint closes first.
          shared->runtime->spawn(
              [](std::shared_ptr<HostShared> shared, net::Task<void> admission) -> net::Task<void> {
                struct Admitted {
                  HostShared& shared;
                  ~Admitted() { shared.admitting.fetch_sub(1); }
                } admitted{*shared};
                co_await std::move(admission);
              }(shared, admit_incoming(shared, std::move(*conn), self->own_, self->subnet_source(),
                                       self->roster_context(), addr_json(net::endpoint_local_addr(*endpoint)),
                                       self->op_timeout_ms())),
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
    shared_->conns.insert_or_assign(conn_id, ConnEntry{std::nullopt, hex, 0, {}});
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
  // A loopback open makes both ends of a pair.
  const std::size_t places = conn ? 1 : 2;
  if (auto placed = take_stream_places(*shared_, conn_id, places); !placed) return std::unexpected(placed.error());
  auto opened = conn ? block(bounded_op<std::uint64_t>(op_timeout_ms(),
                                                       open_bi_stream(shared_, std::move(*conn), conn_id, hex)))
                     : block(open_loopback_stream(shared_, conn_id, std::move(hex)));
  if (!opened) {
    for (std::size_t i = 0; i < places; ++i) give_stream_place(*shared_, conn_id);
  }
  return opened;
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
  if (auto queued = try_write_now(*shared_, *entry, bytes, finish)) {
    if (!*queued) return std::unexpected(queued->error());
    return {};
  }
  auto sent = block(bounded_op<bool>(op_timeout_ms(), write_stream(shared_, std::move(entry), bytes, finish)));
  if (!sent) return std::unexpected(sent.error());
  return {};
}

std::vector<wire::NetStreamInfo> Host::list_streams() const {
  // The table is copied first and read after it is released (the runtime's
  // stream acceptor takes it); each log's numbers are read from their
  // copies, without its lock.
  std::vector<std::pair<std::uint64_t, std::shared_ptr<StreamEntry>>> entries;
  {
    std::lock_guard lock(shared_->streams_mu);
    entries.assign(shared_->streams.begin(), shared_->streams.end());
  }
  std::vector<wire::NetStreamInfo> out;
  out.reserve(entries.size());
  for (const auto& [id, entry] : entries) {
    const LockedStreamLog& log = *entry->log;
    out.push_back(wire::NetStreamInfo{id, entry->conn_id, entry->remote_id_hex,
                                      log.next_seq.load(std::memory_order_relaxed),
                                      log.finished.load(std::memory_order_relaxed), entry->initiated_locally});
  }
  return out;
}

std::expected<void, std::string> Host::subscribe_stream(std::uint64_t stream_id, const wire::ConnWriterPtr& conn,
                                                        std::uint64_t from_seq) {
  const bool tracing = platform::wedge_trace_enabled();
  std::shared_ptr<LockedStreamLog> log;
  {
    auto start = Clock::now();
    std::lock_guard lock(shared_->streams_mu);
    const std::uint64_t table_wait = micros_since(start);
    auto it = shared_->streams.find(stream_id);
    if (it == shared_->streams.end()) return std::unexpected(fmt::format("no such stream {}", stream_id));
    log = it->second->log;
    if (tracing) {
      platform::trace_line(fmt::format(
          "WEDGE_TRACE subscribe_stream stream={} streams_lock_wait_us={} drain_appends={} stream_appends={}\n",
          stream_id, table_wait, broker::drain_appends(),
          stream_trace_counters().stream_appends.load(std::memory_order_relaxed)));
    }
  }
  auto lane = shared_->lanes->hold(conn);
  if (!lane) return std::unexpected(lane.error());
  // The replay is owed first, so the live chunks follow it; the client's
  // lane writes it, this thread nothing.
  auto start = Clock::now();
  subscribe_stream_log(log, std::make_shared<Subscription>(Subscription{conn, std::move(*lane)}), from_seq);
  const std::uint64_t log_wait = micros_since(start);
  auto attach_start = Clock::now();
  if (tracing) {
    auto& c = stream_trace_counters();
    platform::trace_line(fmt::format(
        "WEDGE_TRACE subscribe_stream stream={} streamlog_log_lock_wait_us={} attach_us={} "
        "stream_append_wait_total_us={} stream_append_wait_max_us={}\n",
        stream_id, log_wait, micros_since(attach_start), c.stream_append_wait_total_us.load(std::memory_order_relaxed),
        c.stream_append_wait_max_us.load(std::memory_order_relaxed)));
  }
  return {};
}

std::expected<void, std::string> Host::subscribe_presence(const wire::ConnWriterPtr& conn, std::uint64_t from_seq) {
  auto lane = shared_->lanes->hold(conn);
  if (!lane) return std::unexpected(lane.error());
  subscribe_presence_log(shared_->presence, std::make_shared<Subscription>(Subscription{conn, std::move(*lane)}),
                         from_seq);
  return {};
}

void Host::drop_stream_subscriber(std::uint64_t stream_id, const wire::ConnWriterPtr& conn) {
  std::shared_ptr<LockedStreamLog> log;
  {
    std::lock_guard lock(shared_->streams_mu);
    auto it = shared_->streams.find(stream_id);
    if (it == shared_->streams.end()) return;
    log = it->second->log;
  }
  unsubscribe_stream_log(*log, conn);
}

void Host::unsubscribe_presence(const wire::ConnWriterPtr& conn) { unsubscribe_presence_log(*shared_->presence, conn); }

}  // namespace qev::nethost

