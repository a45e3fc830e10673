// Inside the network host: the tables that its tasks and in-flight
// operations share, and the steps its files hand each other: admission
// (admission.cc), stream delivery (streams.cc) and the host's API
// (host.cc). Only those files include this; tests reach it through
// nethost/testing.h. The locks and their order are stated in host.h.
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

// What is left of a send half once its connection has closed: why sends
// fail.
struct ClosedSend {
  std::string why;
};
using SendHalf = std::variant<net::SendStream, net::PipeWriteHalf, ClosedSend>;
using RecvHalf = std::variant<net::RecvStream, net::PipeReadHalf>;

struct StreamEntry {
  // Bits of `ended`: a stream has finished once both are set.
  static constexpr unsigned kRecvEnded = 1;  // its pump saw the end
  // finished, shut down, stopped by the peer, or its connection closed
  static constexpr unsigned kSendEnded = 2;

  std::string remote_id_hex;
  std::shared_ptr<LockedStreamLog> log;
  std::uint64_t conn_id = 0;
  net::AsyncMutex send_mu;  // held across the write: sends never interleave
  SendHalf send;
  bool initiated_locally = false;
  std::atomic<unsigned> ended{0};
};

struct ConnEntry {
  std::optional<net::Connection> conn;  // absent for the loopback entry
  std::string remote_id_hex;
  std::size_t live_streams = 0;  // not yet finished
  // Every stream registered on it, to be let go of when it closes.
  std::vector<std::shared_ptr<StreamEntry>> streams;
};

// What the host's tasks and in-flight operations reach.
struct HostShared {
  net::Runtime* runtime = nullptr;
  asio::thread_pool* writers = nullptr;  // the stores' calls
  std::shared_ptr<DeliveryLanes> lanes;
  // Closed once the runtime has stopped: lanes wake pumps through it.
  std::shared_ptr<RuntimeGate> gate = std::make_shared<RuntimeGate>();

  std::shared_ptr<LockedPresenceLog> presence = std::make_shared<LockedPresenceLog>();

  std::atomic<std::uint64_t> next_conn_id{1};
  mutable std::mutex conns_mu;
  std::map<std::uint64_t, ConnEntry> conns;
  std::size_t peer_conns = 0;  // entries with a connection, under conns_mu
  std::size_t max_connections = kDefaultMaxConnections;
  std::size_t max_streams_per_conn = kDefaultMaxStreamsPerConn;
  // Accepted connections still proving themselves (or on their way into
  // the table).
  std::atomic<std::size_t> admitting{0};

  std::atomic<std::uint64_t> next_stream_id{1};
  mutable std::mutex streams_mu;
  std::map<std::uint64_t, std::shared_ptr<StreamEntry>> streams;
  std::size_t stream_log_capacity = kDefaultStreamLogCapacity;

  // Declared after the table: it refers to the logs the table holds.
  LogBudget budget;
  explicit HostShared(std::size_t kept_bytes = kDefaultKeptBytes) : budget(kept_bytes) {}
};

// Admission (admission.cc).

// The peer's public key in hex.
std::string remote_hex(const net::Connection& conn);
// Dials `peer`, proves subnet membership when there is a `source`, and
// admits the connection. Runs on the runtime.
net::Task<OpResult<broker::Dialed>> dial_peer(std::shared_ptr<HostShared> shared,
                                              std::shared_ptr<net::Endpoint> endpoint, store::PublicIdentity own,
                                              std::optional<SubnetSource> source,
                                              std::optional<RosterContext> roster, wire::Json own_addr,
                                              net::EndpointAddr peer);
// The accepting side of one incoming connection: the proof within
// `bound_ms` when there is a `source`, then admission.
net::Task<void> admit_incoming(std::shared_ptr<HostShared> shared, net::Connection conn, store::PublicIdentity own,
                               std::optional<SubnetSource> source, std::optional<RosterContext> roster,
                               wire::Json own_addr, std::uint64_t bound_ms);
// Enters an admitted connection: table entry, "connected", close watcher
// and stream acceptor. Over the connection cap the connection is closed
// instead, with the cap's error. Runs on the runtime.
net::Task<OpResult<broker::Dialed>> admit_connection(std::shared_ptr<HostShared> shared, net::Connection conn);

// Stream delivery (streams.cc).

// Sets `bit` of the stream's ended bits; the call that completes them
// finishes the stream: its connection's place is free again and its log
// is the first to let go of its chunks.
void stream_ended(HostShared& shared, StreamEntry& entry, unsigned bit);
// Takes `n` live-stream places on a connection: its error text when the
// connection is gone or its streams are at the cap.
std::expected<void, std::string> take_stream_places(HostShared& shared, std::uint64_t conn_id, std::size_t n);
// Gives back a place taken for a stream that was not registered after all.
void give_stream_place(HostShared& shared, std::uint64_t conn_id);
// Registers a stream, on a place taken for it, and starts its pump; its id.
std::uint64_t register_stream(const std::shared_ptr<HostShared>& shared, std::uint64_t conn_id,
                              const std::string& remote_id_hex, SendHalf send, RecvHalf recv,
                              bool initiated_locally);

// Opens a stream on `conn` and registers it. Runs on the runtime.
net::Task<OpResult<std::uint64_t>> open_bi_stream(std::shared_ptr<HostShared> shared, net::Connection conn,
                                                  std::uint64_t conn_id, std::string hex);
// Registers both ends of a loopback stream; the id of the opening end.
net::Task<OpResult<std::uint64_t>> open_loopback_stream(std::shared_ptr<HostShared> shared, std::uint64_t conn_id,
                                                        std::string hex);
// Writes `bytes` (then the end, if `finish`) under the stream's send mutex.
net::Task<OpResult<bool>> write_stream(std::shared_ptr<HostShared> shared, std::shared_ptr<StreamEntry> entry,
                                       std::string bytes, bool finish);
// write_stream without waiting, on the calling thread: the outcome when
// the bytes (and the finish) went to the QUIC stream at once; nullopt, with
// nothing written, when the send mutex is taken, the stream is a pipe or
// its send buffer lacks room.
std::optional<OpResult<bool>> try_write_now(HostShared& shared, StreamEntry& entry, const std::string& bytes,
                                            bool finish);

}  // namespace qev::nethost
