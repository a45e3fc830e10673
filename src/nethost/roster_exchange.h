// What follows an admitting seed proof on the same stream: the roster sync
// (each side sends the entries and tombstones it shares for the proven
// subnets and takes in the other's) and the seed push (each side sends the
// current seed of every subnet in which the peer proved only the previous
// one). Both go through a RosterContext; without one neither step runs.
//
// Bodies (integers big-endian; a length-prefixed field is u32 len | bytes):
//   roster sync: u32 n | n x (pubkey_hex, subnet, label, machine_id,
//                address (compact JSON, empty for none), last_seen, u64 lease_epoch)
//                | u32 m | m x (pubkey_hex, subnet, stamp)
//   seed push:   u32 n | n x (name, seed bytes, u64 epoch)
// Trailing bytes, bad UTF-8 or an address that is not JSON refuse the body.
//
// What is taken in is checked against this exchange: roster data only for
// subnets the peer proved here, and a pushed seed only for a subnet the peer
// proved here, with an epoch above the one held and a seed of kSeedBytes.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <asio/thread_pool.hpp>

#include "net/quic.h"
#include "store/roster.h"
#include "wire/json.h"

namespace qev::nethost {

enum class PeerStanding : std::uint8_t {
  kEither = 0,       // a proof with the current or the previous seed counts
  kRefused = 1,      // no proof counts
  kCurrentOnly = 2,  // only a proof with the current seed counts
};

struct RosterData {
  std::vector<store::RosterEntry> entries;
  std::vector<store::Tombstone> tombstones;
  bool operator==(const RosterData&) const = default;
};

struct SeedPush {
  std::string name;
  std::vector<std::uint8_t> seed;
  std::uint64_t epoch = 0;
  bool operator==(const SeedPush&) const = default;
};

using SubnetNames = std::set<std::string>;

// Four handles; each must be callable from any runtime thread, concurrently
// with other exchanges of the same host.
struct RosterContext {
  std::function<RosterData(const SubnetNames& proven, const wire::Json& own_addr)> snapshot;
  std::function<void(RosterData received)> merge;
  std::function<PeerStanding(const std::string& subnet, const std::string& peer_key_hex)> standing;
  std::function<void(const std::string& subnet, std::vector<std::uint8_t> seed, std::uint64_t epoch)> rotate;
};

// What a host knows of one subnet it belongs to.
struct PreviousSeed {
  std::vector<std::uint8_t> seed;
  std::uint64_t epoch = 0;
};
struct SubnetMaterial {
  std::string name;
  std::vector<std::uint8_t> seed;
  std::uint64_t epoch = 0;
  std::optional<PreviousSeed> previous;
};
using MaterialMap = std::map<std::string, SubnetMaterial>;

std::vector<std::uint8_t> encode_roster_sync(const RosterData& data);
std::optional<RosterData> decode_roster_sync(std::span<const std::uint8_t> body);
std::vector<std::uint8_t> encode_seed_push(const std::vector<SeedPush>& pushes);
std::optional<std::vector<SeedPush>> decode_seed_push(std::span<const std::uint8_t> body);

// The part of `data` that concerns the subnets in `proven`.
RosterData only_subnets(RosterData data, const SubnetNames& proven);
// The pushes that may be taken in: proven here, a newer epoch than the
// material's, a seed of the stored length.
std::vector<SeedPush> acceptable_pushes(std::vector<SeedPush> pushes, const SubnetNames& proven,
                                        const MaterialMap& materials);

// The two steps after an admitting proof, as dialer and as acceptor. The
// roster's calls (store reads and writes) run on `blocking` when given (see
// offload.h), never on the runtime's threads.
//
// roster_sync_dialer: whether the acceptor answered with its roster sync
// frame (however large), which an acceptor sends only when it admitted the
// dialer (true without a RosterContext: nothing is asked then).
net::Task<bool> roster_sync_dialer(net::SendStream& send, net::RecvStream& recv,
                                   const std::optional<RosterContext>& roster, const SubnetNames& proven,
                                   const wire::Json& own_addr, asio::thread_pool* blocking);
net::Task<void> roster_sync_acceptor(net::SendStream& send, net::RecvStream& recv,
                                     const std::optional<RosterContext>& roster, const SubnetNames& proven,
                                     const wire::Json& own_addr, asio::thread_pool* blocking);
net::Task<void> seed_push_dialer(net::SendStream& send, net::RecvStream& recv,
                                 const std::optional<RosterContext>& roster,
                                 const std::vector<std::string>& lagging, const SubnetNames& proven,
                                 const MaterialMap& materials, asio::thread_pool* blocking);
net::Task<void> seed_push_acceptor(net::SendStream& send, net::RecvStream& recv,
                                   const std::optional<RosterContext>& roster,
                                   const std::vector<std::string>& lagging, const SubnetNames& proven,
                                   const MaterialMap& materials, asio::thread_pool* blocking);

}  // namespace qev::nethost
