// Admission: a dialed or accepted connection proves subnet membership when
// the host has subnet material, then enters the table with its close
// watcher and stream acceptor, within the connection cap.
#include <fmt/format.h>

#include "nethost/host_state.h"
#include "nethost/offload.h"
#include "platform/log.h"

namespace qev::nethost {
namespace {

// Keeps and queues the event; its subscriber's lane writes it.
void emit(HostShared& shared, std::string_view kind, std::uint64_t conn_id, const std::string& hex) {
  emit_presence(shared.presence, kind, conn_id, hex);
}

net::Task<void> watch_connection_close(std::shared_ptr<HostShared> shared, net::Connection conn, std::string hex,
                                       std::uint64_t conn_id) {
  co_await conn.closed();
  std::vector<std::shared_ptr<StreamEntry>> streams;
  {
    std::lock_guard lock(shared->conns_mu);
    auto it = shared->conns.find(conn_id);
    if (it != shared->conns.end()) {
      streams = std::move(it->second.streams);
      shared->conns.erase(it);
      --shared->peer_conns;
    }
  }
  emit(*shared, "disconnected", conn_id, hex);
  // The streams stay listed, but let go of their send halves: those hold
  // the connection's state, which can then be freed.
  auto info = conn.close_info();
  ClosedSend closed{info ? info->text : std::string("connection closed")};
  conn = net::Connection();
  for (auto& stream : streams) {
    auto guard = co_await stream->send_mu.lock();
    if (!guard) co_return;
    stream->send = closed;
    guard->unlock();
    stream_ended(*shared, *stream, StreamEntry::kSendEnded);
  }
}

net::Task<void> accept_streams(std::shared_ptr<HostShared> shared, net::Connection conn, std::string hex,
                               std::uint64_t conn_id) {
  for (;;) {
    auto bi = co_await conn.accept_bi();
    if (!bi) co_return;
    if (auto placed = take_stream_places(*shared, conn_id, 1); !placed) {
      // The line first: it is queued by the time the peer sees the reset.
      platform::event_line(fmt::format("network host: reset a stream from {} on conn {}: {}\n", hex, conn_id,
                                     placed.error()));
      bi->send.reset(kRefusedCode);
      bi->recv.stop(kRefusedCode);
      continue;
    }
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

}  // namespace

std::string remote_hex(const net::Connection& conn) {
  auto id = store::public_identity_from_bytes(conn.remote_id());
  if (!id) throw std::logic_error("endpoint id is not a valid public key");
  return store::public_key_hex(*id);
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
  // Admission itself never waits: "connected" is queued on the runtime, so
  // a dial's bound cannot pass between the table entry and its event.
  co_return co_await admit_connection(shared, std::move(*conn));
}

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
      platform::event_line(fmt::format("MESH_ADMIT: refused {}: {}{}\n", remote_hex(conn), kSeedProofNotRun,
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

net::Task<OpResult<broker::Dialed>> admit_connection(std::shared_ptr<HostShared> shared, net::Connection conn) {
  std::string hex = remote_hex(conn);
  std::uint64_t conn_id = 0;
  {
    std::lock_guard lock(shared->conns_mu);
    if (shared->peer_conns < shared->max_connections) {
      conn_id = shared->next_conn_id.fetch_add(1, std::memory_order_relaxed);
      shared->conns.insert_or_assign(conn_id, ConnEntry{conn, hex, 0, {}});
      ++shared->peer_conns;
    }
  }
  if (conn_id == 0) {
    platform::event_line(fmt::format("network host: refused a connection from {}: {} connections, the cap\n", hex,
                                   shared->max_connections));
    conn.close(kRefusedCode, kConnectionCapReason);
    co_return std::unexpected(fmt::format("{}: {} connections", kConnectionCapReason, shared->max_connections));
  }
  emit(*shared, "connected", conn_id, hex);
  shared->runtime->spawn(watch_connection_close(shared, conn, hex, conn_id), "connection close watcher");
  shared->runtime->spawn(accept_streams(shared, conn, hex, conn_id), "stream acceptor");
  co_return broker::Dialed{conn_id, hex};
}

}  // namespace qev::nethost
