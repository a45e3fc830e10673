// The network host: the broker's peer-to-peer side on a QUIC endpoint.
//
// Broker connection threads call the NetHost operations; those that need
// the network block the calling thread on the host's runtime (never from a
// runtime thread) under the operation bound (op_bound.h). A send that fits
// the stream's send buffer is queued by the calling thread itself, without
// the round trip. What outlives a call runs as tasks on the runtime: per
// connection a close watcher and a stream acceptor, per stream a pump that
// reads what the peer sends into the stream's log. The runtime's threads
// also drive the UDP socket, so they never wait on a subscriber or a file:
// a pump appends a chunk itself only when the log's lock is free and nothing
// is queued before it, and then merely offers the frame to the subscriber's
// socket (ConnWriter::try_write). Whatever may wait (the rest of such a
// frame, chunks queued behind it, a few at most, presence events, the
// subnet and roster stores' calls) is done by a small pool of writer
// threads (offload.h); one writer at a time per stream, in order. Since
// nothing on the runtime waits, one runtime thread serves a host best: with
// more, every wake-up crosses threads and they contend for the endpoint.
//
// The host accepts mesh connections ("qev-core/net/0") as well as dialing
// them. With subnet material (a SubnetSource) both directions admit a peer
// only after the seed proof (seed_proof_exchange.h); without it every peer
// that completes the handshake is admitted.
//
// Locks, in order: loopback_ before shared.conns; one stream's log, then a
// subscriber's ConnWriter; a pump's queue before its stream's log;
// shared.presence, then the subscriber's ConnWriter. dial_ops_, open_ops_,
// roster_ and source_ are leaves. Neither conns nor streams is held while
// another lock is taken (a log's lock may be held across a write to a
// subscriber, and the runtime takes both tables). Only a stream's
// asynchronous send mutex is held across a wait on the runtime.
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
#include <variant>
#include <vector>

#include <asio/thread_pool.hpp>

#include "broker/net_host.h"
#include "net/endpoint_helpers.h"
#include "net/pipe.h"
#include "net/quic.h"
#include "net/runtime.h"
#include "nethost/logs.h"
#include "nethost/op_bound.h"
#include "nethost/roster_exchange.h"
#include "nethost/seed_proof_exchange.h"
#include "store/identity.h"

namespace qev::nethost {

// Defaults of a host; the daemon uses them unchanged.
inline constexpr std::uint64_t kDefaultOpTimeoutMs = 30000;
// Chunks kept per stream (each at most 64 KiB as read): at most 16 MiB.
inline constexpr std::size_t kDefaultStreamLogCapacity = 256;
inline constexpr std::size_t kDefaultPresenceCapacity = 1024;
inline constexpr int kDefaultRuntimeThreads = 1;
inline constexpr std::size_t kDefaultWriterThreads = 8;

struct HostConfig {
  std::uint64_t op_timeout_ms = kDefaultOpTimeoutMs;
  std::size_t stream_log_capacity = kDefaultStreamLogCapacity;
  std::size_t presence_capacity = kDefaultPresenceCapacity;
  int runtime_threads = kDefaultRuntimeThreads;
  std::size_t writer_threads = kDefaultWriterThreads;
  // Accept incoming mesh connections.
  bool accept = true;
  // QUIC idle time-out and keep-alive of the endpoint.
  net::EndpointConfig endpoint;
};

using SendHalf = std::variant<net::SendStream, net::PipeWriteHalf>;
using RecvHalf = std::variant<net::RecvStream, net::PipeReadHalf>;

struct StreamEntry {
  std::string remote_id_hex;
  std::shared_ptr<LockedStreamLog> log;
  std::uint64_t conn_id = 0;
  net::AsyncMutex send_mu;  // held across the write: sends never interleave
  SendHalf send;
  bool initiated_locally = false;
};

struct ConnEntry {
  std::optional<net::Connection> conn;  // absent for the loopback entry
  std::string remote_id_hex;
};

// What the host's tasks and in-flight operations reach.
struct HostShared {
  net::Runtime* runtime = nullptr;
  asio::thread_pool* writers = nullptr;

  std::mutex presence_mu;
  PresenceLog presence;

  std::atomic<std::uint64_t> next_conn_id{1};
  mutable std::mutex conns_mu;
  std::map<std::uint64_t, ConnEntry> conns;

  std::atomic<std::uint64_t> next_stream_id{1};
  mutable std::mutex streams_mu;
  std::map<std::uint64_t, std::shared_ptr<StreamEntry>> streams;
  std::size_t stream_log_capacity = kDefaultStreamLogCapacity;
};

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
  const std::shared_ptr<HostShared>& shared() const { return shared_; }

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
  std::expected<void, std::string> subscribe_stream(std::uint64_t stream_id, const broker::ConnWriterPtr& conn,
                                                    std::uint64_t from_seq) override;
  void subscribe_presence(const broker::ConnWriterPtr& conn, std::uint64_t from_seq) override;
  void drop_stream_subscriber(std::uint64_t stream_id, const broker::ConnWriterPtr& conn) override;
  void unsubscribe_presence(const broker::ConnWriterPtr& conn) override;

  // Dials an address record directly (what dial does after reading JSON).
  std::expected<broker::Dialed, std::string> dial_addr(const net::EndpointAddr& peer);

 private:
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

// The concrete host behind a broker's NetHost, or null.
Host* as_host(broker::NetHost& host);

// The text of a dial whose peer proved no subnet, or refused us.
inline constexpr std::string_view kSeedProofFailed = "seed-proof failed: peer is not a subnet member";
// Before the reason of a dial refused because this host's own subnet
// material could not be read (a local fault, not the peer's).
inline constexpr std::string_view kSeedProofNotRun = "seed proof not run: ";

// Enters an admitted connection: table entry, "connected" (written by a
// writer thread), then the close watcher and stream acceptor. Runs on the
// runtime. Nothing when the task was cancelled before "connected" went out:
// then the connection is closed and nothing of it is left in the table.
net::Task<std::optional<broker::Dialed>> admit_connection(std::shared_ptr<HostShared> shared, net::Connection conn);
// Registers a stream and starts its pump; its id.
std::uint64_t register_stream(const std::shared_ptr<HostShared>& shared, std::uint64_t conn_id,
                              const std::string& remote_id_hex, SendHalf send, RecvHalf recv,
                              bool initiated_locally);

}  // namespace qev::nethost
