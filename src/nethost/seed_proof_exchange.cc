/*
 * Runs the seed proof on one stream and turns the proofs into an admission result. run_seed_proof
 * sets up the stream and an Exchange of references, then hands over to seedproof_dialer or
 * seedproof_acceptor. Both build ProofItems from the agreed names, the two identities and the two
 * nonces, with the dialer's values ahead of the acceptor's whichever side is running. From there
 * on items, received proof lists and standings are paired by index alone, so no step may reorder
 * or skip an entry. Roster sync and seed push follow only after judging gave a result.
 */
#include "nethost/seed_proof_exchange.h"

#include <sodium.h>

#include <algorithm>

#include "nethost/offload.h"
#include "nethost/proof_frame.h"
#include "store/identity.h"

namespace qev::nethost {

// The standing limits what proofs can earn. A kRefused peer is dropped whatever it proved, and a
// kCurrentOnly peer that matches only the previous seed is dropped instead of lagging. Under
// kEither the current seed is tested first, so a peer with both flags set is proven.
Judgement judge_subnet(PeerStanding standing, ProofCheck check) {
  switch (standing) {
    case PeerStanding::kRefused:
      return Judgement::kDropped;
    case PeerStanding::kCurrentOnly:
      return check.current_ok ? Judgement::kProven : Judgement::kDropped;
    case PeerStanding::kEither:
      break;
  }
  if (check.current_ok) return Judgement::kProven;
  if (check.previous_ok) return Judgement::kLagging;
  return Judgement::kDropped;
}

std::optional<SubnetNames> exchange_outcome(const ProofOutcome& outcome) {
  // Callers must test the optional, not the set's size: with nothing proven and one subnet
  // lagging, the result is present but empty, and the seed push still has to run.
  if (outcome.proven.empty() && outcome.lagging.empty()) return std::nullopt;
  return outcome.proven;
}

MaterialMap material_map(const std::vector<SubnetMaterial>& materials) {
  MaterialMap map;
  // When two materials share a name, the later one in the vector wins.
  for (const auto& m : materials) map.insert_or_assign(m.name, m);
  return map;
}

Nonce random_nonce() {
  // A freshly generated identity serves as the random source; only its secret bytes are used. They
  // must fit in a Nonce, as the copy below checks no length.
  store::SecretBytes secret = store::secret_bytes(store::generate_identity());
  Nonce n;
  std::copy(secret.begin(), secret.end(), n.begin());
  // sodium_memzero is used because a compiler may drop a plain memset on a buffer that is not read
  // again.
  sodium_memzero(secret.data(), secret.size());
  return n;
}

std::optional<std::vector<ProofItem>> build_proof_items(const std::vector<std::string>& names,
                                                        const MaterialMap& materials,
                                                        const store::PublicIdentity& dialer,
                                                        const store::PublicIdentity& acceptor,
                                                        const Nonce& dialer_nonce, const Nonce& acceptor_nonce) {
  std::vector<ProofItem> items;
  for (const auto& name : names) {
    auto it = materials.find(name);
    // One name without material fails the whole list. Skipping it would shift the later items
    // against the peer's proof lists.
    if (it == materials.end()) return std::nullopt;
    const SubnetMaterial& m = it->second;
    ProofItem item{name, make_proof_context(m.seed, name, m.epoch, dialer, acceptor, dialer_nonce, acceptor_nonce),
                   std::nullopt};
    // The previous seed is bound to its own epoch, not the current one. This second context is
    // what lets a peer still on the old seed be judged lagging.
    if (m.previous) {
      item.previous = make_proof_context(m.previous->seed, name, m.previous->epoch, dialer, acceptor,
                                         dialer_nonce, acceptor_nonce);
    }
    items.push_back(std::move(item));
  }
  return items;
}

std::vector<PeerStanding> peer_standings(const std::vector<std::string>& subnets, const std::string& peer_key_hex,
                                        const std::optional<RosterContext>& roster) {
  std::vector<PeerStanding> out;
  for (const auto& name : subnets) {
    // Without a roster each name still gets an entry, so that index i here stays item i in
    // verify_all.
    out.push_back(roster ? roster->standing(name, peer_key_hex) : PeerStanding::kEither);
  }
  return out;
}

// `peer` is the role of the side that made the proofs, not of the side judging them: the dialer
// passes kAcceptor and the acceptor kDialer.
ProofOutcome verify_all(const std::vector<ProofItem>& items, const std::vector<std::vector<ProofEntry>>& received,
                        ProofRole peer, const std::vector<PeerStanding>& standings) {
  ProofOutcome out;
  // Stops at the shortest of the three lists. With three items but two received lists, the third
  // subnet lands in neither proven nor lagging, just as if it had been dropped.
  for (std::size_t i = 0; i < items.size() && i < received.size() && i < standings.size(); ++i) {
    ProofCheck check = check_proofs(items[i], received[i], peer);
    switch (judge_subnet(standings[i], check)) {
      case Judgement::kProven:
        out.proven.insert(items[i].name);
        break;
      case Judgement::kLagging:
        out.lagging.push_back(items[i].name);
        break;
      case Judgement::kDropped:
        break;
    }
  }
  return out;
}

namespace {

// Mostly references into run_seed_proof's coroutine frame. Copying an Exchange copies the
// references, not what they refer to, so it must not be used once that frame is gone.
struct Exchange {
  net::SendStream& send;
  net::RecvStream& recv;
  const store::PublicIdentity& own;
  const store::PublicIdentity& peer;
  std::string peer_hex;
  const MaterialMap& materials;
  const std::optional<RosterContext>& roster;
  const wire::Json& own_addr;
  asio::thread_pool* blocking;
};

// The proofs judged, the peer's standing read from the roster off the
// runtime. Nothing when the task was cancelled meanwhile.
net::Task<std::optional<ProofOutcome>> judge(const Exchange& x, const std::vector<ProofItem>& items,
                                             const std::vector<std::vector<ProofEntry>>& received, ProofRole peer) {
  // The job gets the names, never the items: they hold the mesh keys, and
  // a job left behind by a cancelled task may outlive them.
  std::vector<std::string> names;
  for (const auto& item : items) names.push_back(item.name);
  // The closure owns copies of the key and the roster too, since references into the Exchange
  // could dangle in a job left behind. Inside it `peer` is the hex key, not the ProofRole
  // parameter.
  auto ask = [names = std::move(names), peer = x.peer_hex, roster = x.roster] {
    return peer_standings(names, peer, roster);
  };
  auto standings = co_await run_withdrawable(x.blocking, ask);
  if (!standings) co_return std::nullopt;
  co_return verify_all(items, received, peer, *standings);
}

net::Task<std::optional<SeedProofMsg>> read_msg(net::RecvStream& recv) {
  auto frame = co_await read_proof_frame(recv);
  if (!frame) co_return std::nullopt;
  co_return decode_seedproof_msg(*frame);
}

net::Task<bool> write_msg(net::SendStream& send, const SeedProofMsg& msg) {
  std::vector<std::uint8_t> body = encode_seedproof_msg(msg);
  co_return co_await write_proof_frame(send, body);
}

// `n` is the caller's own item count. A failed read or a message of another kind gives up the
// whole exchange; no partial list is returned.
net::Task<std::optional<std::vector<std::vector<ProofEntry>>>> read_proofs(net::RecvStream& recv, std::size_t n) {
  std::vector<std::vector<ProofEntry>> lists;
  for (std::size_t i = 0; i < n; ++i) {
    auto msg = co_await read_msg(recv);
    if (!msg) co_return std::nullopt;
    auto* proofs = std::get_if<ProofsMsg>(&*msg);
    if (!proofs) co_return std::nullopt;
    lists.push_back(std::move(proofs->entries));
  }
  co_return lists;
}

net::Task<bool> write_proofs(net::SendStream& send, const std::vector<ProofItem>& items, ProofRole role) {
  // One message per item, in item order, even if its list of entries is empty: the reader counts
  // messages.
  for (const auto& item : items) {
    SeedProofMsg msg = ProofsMsg{make_proofs(item, role)};
    if (!co_await write_msg(send, msg)) co_return false;
  }
  co_return true;
}

// The dialer writes all its proofs before reading any, and the acceptor reads before it writes.
// Both must keep to this, or each could sit waiting for the other.
net::Task<std::optional<SubnetNames>> seedproof_dialer(Exchange x, std::vector<std::string> offered) {
  const Nonce own_nonce = random_nonce();
  {
    SeedProofMsg offer = OfferMsg{own_nonce, std::move(offered)};
    if (!co_await write_msg(x.send, offer)) co_return std::nullopt;
  }
  auto reply = co_await read_msg(x.recv);
  if (!reply) co_return std::nullopt;
  auto* answer = std::get_if<OfferMsg>(&*reply);
  if (!answer) co_return std::nullopt;
  const Nonce acceptor_nonce = answer->nonce;
  const std::vector<std::string> agreed = std::move(answer->names);
  // The offer listed the names of this same material, so a name outside the map was never offered
  // and the answer is not accepted.
  bool unknown = std::any_of(agreed.begin(), agreed.end(),
                             [&](const std::string& n) { return !x.materials.contains(n); });
  if (agreed.empty() || unknown) {
    (void)x.send.finish();
    co_return std::nullopt;
  }
  auto items = build_proof_items(agreed, x.materials, x.own, x.peer, own_nonce, acceptor_nonce);
  if (!items) co_return std::nullopt;
  if (!co_await write_proofs(x.send, *items, ProofRole::kDialer)) co_return std::nullopt;
  auto received = co_await read_proofs(x.recv, items->size());
  if (!received) co_return std::nullopt;
  auto judged = co_await judge(x, *items, *received, ProofRole::kAcceptor);
  items.reset();  // the mesh keys are wiped as soon as the proofs are judged
  if (!judged) co_return std::nullopt;
  const ProofOutcome& outcome = *judged;
  auto result = exchange_outcome(outcome);
  if (result) {
    // Without the acceptor's answer the acceptor refused us: no admission,
    // and no seed push either.
    bool answered = co_await roster_sync_dialer(x.send, x.recv, x.roster, outcome.proven, x.own_addr, x.blocking);
    if (!answered) {
      result.reset();
    } else {
      // The result is settled by now; nothing from the push changes it.
      co_await seed_push_dialer(x.send, x.recv, x.roster, outcome.lagging, outcome.proven, x.materials,
                                x.blocking);
    }
  }
  (void)x.send.finish();
  co_return result;
}

net::Task<std::optional<SubnetNames>> seedproof_acceptor(Exchange x) {
  auto first = co_await read_msg(x.recv);
  if (!first) co_return std::nullopt;
  auto* offer = std::get_if<OfferMsg>(&*first);
  if (!offer) co_return std::nullopt;
  const Nonce dialer_nonce = offer->nonce;
  std::vector<std::string> agreed;
  for (auto& n : offer->names) {
    // Names without material here are left out silently; the dialer learns of it from the shorter
    // answer.
    if (x.materials.contains(n)) agreed.push_back(std::move(n));
  }
  // std::unique removes only neighbouring duplicates, hence the sort first. An offer of b, a, b
  // with both held becomes a, b.
  std::sort(agreed.begin(), agreed.end());
  agreed.erase(std::unique(agreed.begin(), agreed.end()), agreed.end());
  const Nonce own_nonce = random_nonce();
  {
    // `agreed` is copied into the answer because the proof items are built from it below, in the
    // order the dialer sees.
    SeedProofMsg answer = OfferMsg{own_nonce, agreed};
    if (!co_await write_msg(x.send, answer)) co_return std::nullopt;
  }
  // The empty answer has already gone out, so the dialer can stop instead of waiting for proofs.
  if (agreed.empty()) {
    (void)x.send.finish();
    co_return std::nullopt;
  }
  // The peer is the dialer here, so its identity and nonce go first. Swapping them would give
  // contexts that differ from the dialer's.
  auto items = build_proof_items(agreed, x.materials, x.peer, x.own, dialer_nonce, own_nonce);
  if (!items) co_return std::nullopt;
  auto received = co_await read_proofs(x.recv, items->size());
  if (!received) co_return std::nullopt;
  // The proofs go out before the dialer's are judged, so a refusal shows only in the silence that
  // follows.
  if (!co_await write_proofs(x.send, *items, ProofRole::kAcceptor)) co_return std::nullopt;
  auto judged = co_await judge(x, *items, *received, ProofRole::kDialer);
  items.reset();
  if (!judged) co_return std::nullopt;
  const ProofOutcome& outcome = *judged;
  auto result = exchange_outcome(outcome);
  if (result) {
    // Unlike the dialer, the acceptor keeps its result whatever comes of the sync.
    co_await roster_sync_acceptor(x.send, x.recv, x.roster, outcome.proven, x.own_addr, x.blocking);
    co_await seed_push_acceptor(x.send, x.recv, x.roster, outcome.lagging, outcome.proven, x.materials,
                                x.blocking);
  }
  (void)x.send.finish();
  co_return result;
}

}  // namespace

// The arguments are taken by value so that the coroutine frame owns them while the Exchange refers
// to them.
net::Task<std::optional<SubnetNames>> run_seed_proof(net::Connection conn, store::PublicIdentity own,
                                                     ProofRole role, std::vector<SubnetMaterial> materials,
                                                     std::optional<RosterContext> roster, wire::Json own_addr,
                                                     asio::thread_pool* blocking) {
  const MaterialMap map = material_map(materials);
  const net::PublicKey remote = conn.remote_id();
  auto peer = store::public_identity_from_bytes(remote);
  if (!peer) co_return std::nullopt;
  // A placeholder error, replaced in both branches below.
  std::expected<net::BiStream, net::NetError> stream = std::unexpected(net::NetError{});
  if (role == ProofRole::kDialer) {
    stream = co_await conn.open_bi();
  } else {
    stream = co_await conn.accept_bi();
  }
  if (!stream) co_return std::nullopt;
  Exchange x{stream->send, stream->recv, own, *peer, store::public_key_hex(*peer), map, roster, own_addr, blocking};
  if (role == ProofRole::kDialer) {
    std::vector<std::string> offered;
    // Names come from the vector, not the map, so a repeated name is offered twice; the acceptor
    // removes the repeat.
    for (const auto& m : materials) offered.push_back(m.name);
    co_return co_await seedproof_dialer(x, std::move(offered));
  }
  co_return co_await seedproof_acceptor(x);
}

}  // namespace qev::nethost
