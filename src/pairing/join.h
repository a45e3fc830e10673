// Joining a subnet by pairing code: find a member that holds the subnet
// (at the address given, else by rendezvous), run the ceremony with the code
// within a time limit (a wrong code is tried once more with the previous
// TOTP step), and store what it delivered: the responder's address in
// peer-addrs.json, the subnet in subnet.json, the roster in roster.json.
//
// The stores are written under the identity folder's StoreLock, taken only
// after the ceremony has ended (never across the network): the three files
// are loaded afresh, the ceremony's Seed is merged into them, this join's own
// entries are added, and they are saved in the order peer-addrs, subnet,
// roster before the lock goes. Joins and seed pushes that run at the same
// time therefore never lose each other's entries.
//
// The pairing code and the shared key appear in no log line, error text or
// trace; the code is held in a SecretText and wiped when the join ends.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "broker/pair_join.h"
#include "net/address_lookup.h"
#include "net/quic.h"
#include "net/runtime.h"
#include "pairing/ceremony.h"
#include "pairing/ceremony_clock.h"
#include "pairing/ceremony_error.h"
#include "pairing/secret.h"

namespace qev::pairing {

// The limits of a join; tests shorten them.
struct JoinOptions {
  // One ceremony attempt, from the open stream to the Seed.
  std::chrono::milliseconds ceremony_limit{60000};
  // Before the one retry with the previous step after a wrong code.
  std::chrono::milliseconds retry_pause{1200};
  // Rendezvous: each probe, the pause after a failed meet, and the time
  // after which no new meet starts.
  std::chrono::milliseconds probe_limit{7000};
  std::chrono::milliseconds meet_pause{500};
  std::chrono::milliseconds search_limit{75000};
  // The ceremony clock; process_clock() when null.
  CeremonyClock* clock = nullptr;
  // Completes id-only addresses (a responder's, the rendezvous ids). Called
  // on the runtime's thread, so it must answer from memory. join_subnet and
  // make_pair_join fill an empty one from the peer-address file, read once
  // per join before it starts; reach_responder and run_ceremonies take it
  // as it is (empty: no address is completed).
  net::AddressLookup lookup;
};

// The detail of the NoSeedHolder failure of a search that cannot work: no
// responder address was given, and none of the rendezvous ids has a known
// direct address (the peer-address file holds members' keys, never these
// ids, and there is no discovery service to ask).
inline constexpr std::string_view kNoRendezvousAddressText =
    "no responder address given, and no address is known for any rendezvous id; give the responder's "
    "address (\"responder_addr\" of the \"pair-join\" request)";

// "joined subnet '<subnet>'", or why not: run_ceremonies, then store_join.
// The joiner's facts and an empty lookup are read when this is called; the
// store steps then run on the runtime's thread. make_pair_join runs them
// on the calling thread instead.
net::Task<std::expected<std::string, broker::PairingError>> join_subnet(std::shared_ptr<net::Endpoint> endpoint,
                                                                        std::string subnet, SecretText code,
                                                                        std::optional<net::EndpointAddr> responder,
                                                                        JoinOptions options = {});
std::string joined_text(std::string_view subnet);

// A connection with "qev-core/pair/0" to the responder: one dial to the
// given address, else rendezvous meets until one answers or search_limit
// has passed since the first (tested after each failed meet). A search
// whose window has no candidate the lookup can address ends at once,
// before any meet, with kNoRendezvousAddressText. Failures are
// NoSeedHolder.
net::Task<std::expected<net::Connection, broker::PairingError>> reach_responder(
    std::shared_ptr<net::Endpoint> endpoint, std::string subnet, std::optional<net::EndpointAddr> responder,
    JoinOptions options);

broker::PairingError ceremony_error_to_pairing_error(const CeremonyError& e);

// "ceremony exceeded 60s": the limit in seconds, with a fraction when it
// has one ("0.25s").
std::string ceremony_exceeded_text(std::chrono::milliseconds limit);

// What this machine tells about itself (the Hello's intro and its own
// roster entries), read from files and the environment before the join.
struct JoinerFacts {
  std::optional<std::string> label;       // machine_label
  std::optional<std::string> machine_id;  // local_machine_id
  std::uint64_t lease_epoch = 0;          // the epoch file's value
};
JoinerFacts read_joiner_facts();

// What a successful ceremony leaves to store.
struct JoinResult {
  std::string subnet;
  SeedFrame seed;
  std::string responder_key_hex;
  net::EndpointAddr responder_addr;  // as the connection had it; may lack addrs
  std::string own_key_hex;
  std::string label;       // empty when the machine has none
  std::string machine_id;  // empty when unknown
  std::string last_seen;   // decimal unix seconds of the ceremony clock
  std::uint64_t lease_epoch = 0;
};

// The network part: reach the responder, run the ceremony (and its one
// retry), and read the ceremony clock for last_seen. Writes no file.
net::Task<std::expected<JoinResult, broker::PairingError>> run_ceremonies(
    std::shared_ptr<net::Endpoint> endpoint, std::string subnet, SecretText code,
    std::optional<net::EndpointAddr> responder, JoinerFacts facts, JoinOptions options = {});

// The store steps, under the StoreLock: reload, merge the Seed, record the
// responder's address (a failure there is one "PEER_ADDR_SEED_FAIL:" line),
// add or update the responder's roster entry, save subnet.json ("seed save:
// ..."), add this machine's entry in every subnet held, save roster.json
// ("roster save: ...").
std::expected<void, broker::PairingError> store_join(const JoinResult& result);

// Where a broker's pair-join runs: its network host's runtime and endpoint.
struct JoinPlace {
  net::Runtime* runtime = nullptr;
  std::weak_ptr<net::Endpoint> endpoint;
};
// Finds the place for the host a request came through; nothing when that
// host has none (the join then fails as "other").
using FindJoinPlace = std::function<std::optional<JoinPlace>(broker::NetHost& host)>;

// The broker's pair-join: runs the network part of join_subnet on the
// place's runtime, blocking the calling thread (never a runtime thread)
// until it ends, then the store steps on the calling thread. The runtime
// must outlive every call; the endpoint is held weakly (a call after it is
// gone fails as "other").
broker::PairJoin make_pair_join(FindJoinPlace find, JoinOptions options = {});
// The same for one fixed runtime and endpoint.
broker::PairJoin make_pair_join(net::Runtime& runtime, std::shared_ptr<net::Endpoint> endpoint,
                                JoinOptions options = {});

}  // namespace qev::pairing
