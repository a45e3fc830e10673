// Mesh admission on one bi-directional stream of a new connection. Each
// message is a proof frame (proof_frame.h):
//
//   step  dialer                          acceptor
//   1     Offer(nonce, all its names)  -> reads
//   2     reads                        <- Offer(nonce, agreed names, sorted, unique)
//   3     Proofs per agreed subnet     -> reads
//   4     reads                        <- Proofs per agreed subnet
//   5-8   roster sync, then seed push, each one frame per side (only with a
//         RosterContext and an admitting outcome; roster_exchange.h)
//   9     finishes its send half         finishes its send half
//
// Each side judges each agreed subnet from the peer's proofs and the peer's
// standing (judge_subnet). The result is absent when nothing was proven or
// lagging: the peer is not admitted. Otherwise it is the set of subnets the
// peer proved acceptably (empty when it only lagged).
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "net/quic.h"
#include "nethost/roster_exchange.h"
#include "nethost/seed_proof.h"
#include "store/identity.h"
#include "wire/json.h"

namespace qev::nethost {

// Lists the host's subnet material; called once per admission. An error
// (the material could not be read) refuses the peer: it never counts as
// "no subnets", which would admit everyone.
using SubnetSource = std::function<std::expected<std::vector<SubnetMaterial>, std::string>()>;

enum class Judgement { kProven, kLagging, kDropped };
Judgement judge_subnet(PeerStanding standing, ProofCheck check);

struct ProofOutcome {
  std::vector<std::string> lagging;
  SubnetNames proven;
};
// Absent when nothing was proven or lagging.
std::optional<SubnetNames> exchange_outcome(const ProofOutcome& outcome);

MaterialMap material_map(const std::vector<SubnetMaterial>& materials);

// Nonce from the system's random source.
Nonce random_nonce();

// For each name, in order, the contexts of its material; absent when a name
// has no material.
std::optional<std::vector<ProofItem>> build_proof_items(const std::vector<std::string>& names,
                                                        const MaterialMap& materials,
                                                        const store::PublicIdentity& dialer,
                                                        const store::PublicIdentity& acceptor,
                                                        const Nonce& dialer_nonce, const Nonce& acceptor_nonce);

// The peer's standing in each subnet, from the roster (kEither without
// one).
std::vector<PeerStanding> peer_standings(const std::vector<std::string>& subnets, const std::string& peer_key_hex,
                                        const std::optional<RosterContext>& roster);
// Judges item i by received[i] and standings[i].
ProofOutcome verify_all(const std::vector<ProofItem>& items, const std::vector<std::vector<ProofEntry>>& received,
                        ProofRole peer, const std::vector<PeerStanding>& standings);

// The whole exchange on `conn`: as kDialer it opens the stream, as kAcceptor
// it accepts it. No time limit of its own. The roster's calls run on
// `blocking` when given (see offload.h), never on the runtime's threads.
//
// A dialer that holds a RosterContext is admitted only when the acceptor
// answers its roster sync: an acceptor that refused the dialer (its own
// judgement) sends nothing after the proofs, and the dialer's result is
// then absent too, whatever it made of the acceptor's proofs.
net::Task<std::optional<SubnetNames>> run_seed_proof(net::Connection conn, store::PublicIdentity own,
                                                     ProofRole role, std::vector<SubnetMaterial> materials,
                                                     std::optional<RosterContext> roster, wire::Json own_addr,
                                                     asio::thread_pool* blocking);

}  // namespace qev::nethost
