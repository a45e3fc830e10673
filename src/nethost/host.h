// The network host: the broker's peer-to-peer side on a QUIC endpoint.
//
// Broker connection threads call the NetHost operations; those that need
// the network block the calling thread on the host's runtime (never from a
// runtime thread) under the operation bound (op_bound.h). A send that fits
// the stream's send buffer is queued by the calling thread itself, without
// the round trip. What outlives a call runs as tasks on the runtime: per
// connection a close watcher and a stream acceptor, per stream a pump that
// reads what the peer sends into the stream's log. The runtime's threads
// also drive the UDP socket, so they never wait on a client or a file: a
// pump keeps a chunk in the log (whose lock guards only quick work, see
// logs.h) and at most offers its frame to the subscriber's socket
// (ConnWriter::try_write); an event is kept and queued the same way.
//
// Writing to clients, which may wait, is done by delivery lanes
// (delivery_lane.h): one thread per subscribing client connection, started
// by its first subscription and ended once it has none left, which writes
// that client's streams and presence events in order, taking turns. A
// client that stops reading holds up only its own lane. The subnet and
// roster stores' calls (file locks, writes) run on a small pool of their
// own, `writers` (offload.h), which delivery never uses. Since nothing on
// the runtime waits, one runtime thread serves a host best: with more,
// every wake-up crosses threads and they contend for the endpoint.
//
// The host accepts mesh connections ("qev-core/net/0") as well as dialing
// them. With subnet material (a SubnetSource) both directions admit a peer
// only after the seed proof (seed_proof_exchange.h); without it every peer
// that completes the handshake is admitted.
//
// What a peer can make the host hold is bounded (HostConfig):
// - connections: an admitted peer connection over max_connections is closed
//   at once (kRefusedCode) with one trace line, and a dial over it fails;
//   the loopback connection is not counted; accepted connections still
//   proving themselves are held to the same number;
// - streams: a connection holds at most max_streams_per_conn live streams
//   (not yet finished both ways, see below); a peer's stream over that is
//   reset (kRefusedCode) with one trace line and takes no id, and a local
//   open over it fails;
// - kept bytes: the logs of all streams together keep at most kept_bytes
//   (log_budget.h): finished streams' logs let go of their chunks first, the
//   longest finished first, then live logs share the cap evenly, each
//   letting go of its oldest chunks beyond its share; their table entries
//   and numbering stay. A stream has finished when nothing more can pass
//   either way: its connection closed, or the peer ended its side and this
//   host ended its own (or had a send refused by the peer's reset; a
//   loopback stream: both ends ended). Once its
//   connection has closed, a stream's entry lets go of its send half, so a
//   closed connection's state is freed while its streams stay listed;
// - what one client is owed beyond the logs: frames owed to a subscriber
//   share their bytes with the logs (a replay costs nothing extra while the
//   logs keep what it replays), but a client that falls so far behind that
//   the logs let go of more than max_behind_bytes still owed to it, over
//   all the streams and events it follows, is cut off as the broker cuts
//   off a client that stops reading: its connection is shut down, with one
//   trace line. So a stuck client costs at most that beyond the log cap
//   (and a lane's turn of at most 1 MiB in flight), and a client that keeps
//   up, however large its replays, is never cut off. Live frames owed per
//   stream are few besides: its pump reads on only while less than 256 KiB
//   is owed, and QUIC flow control holds the peer back meanwhile.
//
// Locks, in order: loopback_ before shared.conns; a log's lock (a stream's
// or the presence log's) before a delivery lane's. shared.budget's,
// shared.gate's (held across a wake only) and shared.streams' are leaves,
// as are dial_ops_, open_ops_, roster_ and
// source_; conns is never held while another lock is taken. Nothing is
// written to a client under a log's lock, and a listing takes no log's lock
// at all. Only a stream's asynchronous send mutex is held across a wait on
// the runtime.
//
// Ids: connection and stream ids start at 1 and are never reused; the op-id
// maps are never pruned and live as long as the host.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <asio/thread_pool.hpp>

#include "broker/network_port.h"
#include "net/endpoint_helpers.h"
#include "net/pipe.h"
#include "net/quic.h"
#include "net/runtime.h"
#include "nethost/delivery_lane.h"
#include "nethost/host_config.h"
#include "nethost/log_budget.h"
#include "nethost/logs.h"
#include "nethost/op_bound.h"
#include "nethost/roster_exchange.h"
#include "nethost/seed_proof_exchange.h"
#include "store/identity.h"

namespace qev::nethost {

struct HostShared;
struct StreamEntry;
namespace testing {
struct HostAccess;
}  // namespace testing

class Host : public broker::NetHost {
 public:
  // Binds the endpoint at `listen` with the identity `key` and starts the
  // accepting side. Error: "endpoint bind failed: ...".
  static std::expected<std::shared_ptr<Host>, std::string> start(const store::IdentityKey& key,
                                                                 const asio::ip::udp::endpoint& listen,
                                                                 HostConfig config = {},
                                                                 std::optional<SubnetSource> subnets = std::nullopt,
                                                                 std::optional<RosterContext> roster = std::nullopt);
  ~Host() override;
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;

  net::Runtime& runtime() { return *runtime_; }
  std::shared_ptr<net::Endpoint> endpoint() const { return endpoint_; }

  // Subnet material from now on; nullopt admits every peer.
  void set_subnet_source(std::optional<SubnetSource> source);
  void set_roster_context(std::optional<RosterContext> roster);
  void set_op_timeout_ms(std::uint64_t ms) { op_timeout_ms_.store(ms, std::memory_order_relaxed); }
  std::uint64_t op_timeout_ms() const { return op_timeout_ms_.load(std::memory_order_relaxed); }

  // broker::NetHost
  std::string node_id() const override;
  broker::EndpointAddrJson local_addr() const override;
  std::uint64_t conn_count() const override;
  std::expected<void, std::string> check_addr(const broker::EndpointAddrJson& addr) const override;
  std::expected<broker::Dialed, std::string> dial(const broker::EndpointAddrJson& addr) override;
  void record_dial_op(std::uint64_t op_id, std::uint64_t conn_id) override;
  std::optional<std::uint64_t> conn_for_dial_op(std::uint64_t op_id) const override;
  std::optional<std::string> remote_id_of_conn(std::uint64_t conn_id) const override;
  broker::EndpointAddrJson remote_addr_of_conn(std::uint64_t conn_id) const override;
  broker::Dialed dial_loopback() override;
  std::expected<std::uint64_t, std::string> open_stream(std::uint64_t conn_id) override;
  void record_stream_open_op(std::uint64_t op_id, std::uint64_t stream_id) override;
  std::optional<std::uint64_t> stream_for_open_op(std::uint64_t op_id) const override;
  std::expected<void, std::string> send_on_stream(std::uint64_t stream_id, const std::string& bytes,
                                                  bool finish) override;
  std::vector<wire::NetStreamInfo> list_streams() const override;
  std::expected<void, std::string> subscribe_stream(std::uint64_t stream_id, const wire::ConnWriterPtr& conn,
                                                    std::uint64_t from_seq) override;
  std::expected<void, std::string> subscribe_presence(const wire::ConnWriterPtr& conn,
                                                      std::uint64_t from_seq) override;
  void drop_stream_subscriber(std::uint64_t stream_id, const wire::ConnWriterPtr& conn) override;
  void unsubscribe_presence(const wire::ConnWriterPtr& conn) override;

  // Bytes the stream logs keep together (within HostConfig::kept_bytes).
  std::size_t kept_log_bytes() const;

  // Dials an address record directly (what dial does after reading JSON).
  std::expected<broker::Dialed, std::string> dial_addr(const net::EndpointAddr& peer);

 private:
  friend struct testing::HostAccess;
  Host(std::unique_ptr<net::Runtime> runtime, std::shared_ptr<net::Endpoint> endpoint, store::PublicIdentity own,
       const HostConfig& config, std::optional<SubnetSource> subnets, std::optional<RosterContext> roster);
  void start_accepting();
  std::optional<SubnetSource> subnet_source() const;
  std::optional<RosterContext> roster_context() const;
  // Runs `task` on the runtime from a broker thread; refused from the
  // runtime's own threads.
  template <class T>
  OpResult<T> block(net::Task<OpResult<T>> task);

  // Declared first so that it goes last: the writers, the endpoint and the
  // tables below all refer to its context (see ~Host).
  std::unique_ptr<net::Runtime> runtime_;
  std::unique_ptr<asio::thread_pool> writers_;
  std::shared_ptr<net::Endpoint> endpoint_;
  std::shared_ptr<HostShared> shared_;
  store::PublicIdentity own_;

  mutable std::mutex roster_mu_;
  std::optional<RosterContext> roster_;
  mutable std::mutex source_mu_;
  std::optional<SubnetSource> source_;
  mutable std::mutex dial_ops_mu_;
  std::map<std::uint64_t, std::uint64_t> dial_ops_;
  mutable std::mutex open_ops_mu_;
  std::map<std::uint64_t, std::uint64_t> open_ops_;
  std::mutex loopback_mu_;
  std::optional<std::uint64_t> loopback_;
  std::atomic<std::uint64_t> op_timeout_ms_;
};


}  // namespace qev::nethost
