/*
 * Joins a subnet in two phases: run_ceremonies() does the network work and hands back a
 * JoinResult, then store_join() merges that into the files under the store lock. Within the first
 * phase reach_responder() supplies a connection and attempt() runs one time-limited ceremony on
 * it. The joiner's facts are read before the network phase starts. join_subnet() chains both
 * phases in one task, while make_pair_join() blocks its caller for the first and runs the second
 * on the caller's thread.
 */
#include "pairing/join.h"

#include <cstdio>

#include <fmt/format.h>

#include "net/endpoint_helpers.h"
#include "pairing/peer_addr_lookup.h"
#include "pairing/rendezvous.h"
#include "platform/duration_text.h"
#include "platform/hex.h"
#include "platform/log.h"
#include "store/epoch.h"
#include "store/home.h"
#include "store/machine_id.h"
#include "store/machine_id_file.h"
#include "store/peer_addrs.h"
#include "store/roster.h"
#include "store/store_lock.h"
#include "store/subnet.h"

namespace qev::pairing {
namespace {

using broker::PairingError;
using Fail = std::unexpected<PairingError>;

PairingError other(std::string text) { return broker::OtherPairingError{std::move(text)}; }

// The clock is borrowed through a plain pointer, so a caller that sets one must keep it alive
// until the join ends.
CeremonyClock& clock_of(const JoinOptions& options) {
  return options.clock != nullptr ? *options.clock : process_clock();
}

// One ceremony attempt under the limit; an empty error means it ran out of
// time (and was dropped).
net::Task<std::expected<SeedFrame, std::optional<CeremonyError>>> attempt(
    net::Connection conn, const store::PublicIdentity& own_key, const std::string& subnet, const SecretText& code,
    std::uint64_t now, std::uint64_t step_delta, const std::optional<Intro>& intro,
    std::chrono::milliseconds limit) {
  // Scratch stores: what the ceremony merges into them is merged again into
  // the files under the store lock once the ceremony is over.
  store::SubnetStore subnets;
  store::RosterStore roster;
  auto r = co_await net::with_timeout(
      limit, join_ceremony(std::move(conn), own_key, subnet, code, subnets, roster, now, step_delta, intro));
  // There are two layers here: the outer result is empty when the limit struck, and the inner one
  // carries the ceremony's own error.
  if (!r) co_return std::unexpected(std::nullopt);
  if (!*r) co_return std::unexpected(std::move(r->error()));
  co_return std::move(**r);
}

void add_responder_member(store::RosterStore& roster, const std::string& subnet, const std::string& key_hex,
                          const store::Json& address, const std::string& last_seen) {
  // A member already listed, for example by the Seed's roster, only gets the new address; its
  // other fields stay as they are.
  for (auto& m : roster.members) {
    if (m.subnet == subnet && m.pubkey_hex == key_hex) {
      m.address = address;
      return;
    }
  }
  store::merge_member(roster, store::RosterEntry{key_hex, subnet, "", "", address, last_seen, 0});
}

}  // namespace

// The step is derived from the clock, so a rejected step is reported as clock skew. A busy
// responder's wait is passed on, and transport and protocol failures keep their text.
PairingError ceremony_error_to_pairing_error(const CeremonyError& e) {
  switch (e.kind) {
    case CeremonyError::Kind::kTransport:
    case CeremonyError::Kind::kProtocol:
      return other(e.text);
    case CeremonyError::Kind::kBusy:
      return broker::ResponderBusy{e.retry_after};
    case CeremonyError::Kind::kStepRejected:
      return broker::ClockSkew{};
    case CeremonyError::Kind::kUnknownSubnet:
      return broker::UnknownSubnet{e.text};
    case CeremonyError::Kind::kWrongCode:
      return broker::WrongCode{};  // the detail stays here
  }
  return other("unknown ceremony failure");
}

std::string ceremony_exceeded_text(std::chrono::milliseconds limit) {
  return "ceremony exceeded " + platform::seconds_text(limit);
}

net::Task<std::expected<net::Connection, PairingError>> reach_responder(std::shared_ptr<net::Endpoint> endpoint,
                                                                        std::string subnet,
                                                                        std::optional<net::EndpointAddr> responder,
                                                                        JoinOptions options) {
  // A given address gets this single dial; if it fails, there is no fall back to rendezvous.
  if (responder) {
    auto conn = co_await net::connect_alpn_with(*endpoint, std::move(*responder), kPairAlpn, options.lookup);
    if (!conn) co_return Fail(broker::NoSeedHolder{conn.error().display()});
    co_return std::move(*conn);
  }
  auto& clock = clock_of(options);
  // The steady clock keeps the search limit independent of changes to the system time.
  auto start = std::chrono::steady_clock::now();
  for (;;) {
    // Worked out anew in each round, so a search that crosses a 30-second boundary moves on with
    // it: second 59 is step 1, second 60 is step 2.
    auto step = totp_step(co_await clock.now());
    // Probes of ids without an address fail at once, meet after meet, for
    // the whole search: say what is missing instead.
    if (!rendezvous_reachable(options.lookup, subnet, step)) {
      co_return Fail(broker::NoSeedHolder{std::string(kNoRendezvousAddressText)});
    }
    MeetOptions meet{options.probe_limit, options.lookup};
    auto met = co_await rendezvous_meet(endpoint, subnet, step, std::move(meet));
    if (met) co_return std::move(*met);
    // Tested after a failed meet and before the pause, so at least one meet is tried and the
    // search can end somewhat later than the limit. The error returned is that of the last meet.
    if (std::chrono::steady_clock::now() - start >= options.search_limit) {
      co_return Fail(broker::NoSeedHolder{met.error().display()});
    }
    co_await net::sleep_for(options.meet_pause);
  }
}

JoinerFacts read_joiner_facts() {
  return JoinerFacts{store::machine_label(), store::local_machine_id(), store::epoch_value(store::load_epoch())};
}

net::Task<std::expected<JoinResult, PairingError>> run_ceremonies(std::shared_ptr<net::Endpoint> endpoint,
                                                                  std::string subnet, SecretText code,
                                                                  std::optional<net::EndpointAddr> responder,
                                                                  JoinerFacts facts, JoinOptions options) {
  auto& clock = clock_of(options);
  std::optional<Intro> intro;
  // The intro needs both facts and is left out if either is missing. The JoinResult below still
  // takes each on its own, with an empty string for a missing one.
  if (facts.label && facts.machine_id) intro = Intro{*facts.label, *facts.machine_id};
  auto own_key = store::public_identity_from_bytes(net::endpoint_public_key(*endpoint));
  if (!own_key) co_return Fail(other("own endpoint id: " + own_key.error().message()));

  // The endpoint, responder and options are copied rather than moved, because the retry below has
  // to reach the responder again with them.
  auto conn = co_await reach_responder(endpoint, subnet, responder, options);
  if (!conn) co_return Fail(std::move(conn.error()));
  // Taken now: a responder may close the connection once it has sent the
  // Seed, and a closed connection lists no address.
  auto responder_addr = net::endpoint_address(*conn);

  // Read only once connected: a search may outlast a 30-second step, and an earlier reading could
  // give an outdated one.
  auto now = co_await clock.now();
  // attempt() takes most arguments by reference; they live in this coroutine's frame, which stays
  // in place while it awaits. The connection goes in as a copy because remote_id() is read from
  // conn at the end.
  auto first = co_await attempt(*conn, *own_key, subnet, code, now, 0, intro, options.ceremony_limit);
  std::optional<SeedFrame> seed;
  if (first) {
    seed = std::move(*first);
  } else if (!first.error()) {
    // Running out of time ends the join without a retry, as does each ceremony error other than a
    // wrong code.
    co_return Fail(other(ceremony_exceeded_text(options.ceremony_limit)));
  } else if (first.error()->kind != CeremonyError::Kind::kWrongCode) {
    co_return Fail(ceremony_error_to_pairing_error(*first.error()));
  } else {
    // The code may have rotated between the client reading it and the
    // responder checking it: once more against the previous step.
    PairingError first_error = ceremony_error_to_pairing_error(*first.error());
    *conn = net::Connection();
    // This frame has already let go of the first connection, so it does not hold it through the
    // pause.
    co_await net::sleep_for(options.retry_pause);
    conn = co_await reach_responder(endpoint, subnet, responder, options);
    // Whatever stops the retry, be it the new connection, the time limit or a refusal, the caller
    // is told of the first attempt's wrong code.
    if (!conn) co_return Fail(std::move(first_error));
    // Has to be replaced along with conn: rendezvous may reach a different member this time, and
    // the stored address must belong to the key taken from conn below.
    responder_addr = net::endpoint_address(*conn);
    now = co_await clock.now();
    // The delta of 1 asks for the step before the current one: at second 3010 the step is 100, and
    // the Hello carries 99.
    auto second = co_await attempt(*conn, *own_key, subnet, code, now, 1, intro, options.ceremony_limit);
    if (!second) co_return Fail(std::move(first_error));
    platform::event_line("(code had just rotated — accepted against the previous step)\n");
    seed = std::move(*second);
  }

  // Read again because the ceremony itself may have taken up to its whole limit.
  auto last_seen = co_await clock.now();
  co_return JoinResult{
      .subnet = subnet,
      .seed = std::move(*seed),
      .responder_key_hex = platform::hex_lower(conn->remote_id()),
      .responder_addr = std::move(responder_addr),
      .own_key_hex = store::public_key_hex(*own_key),
      .label = facts.label.value_or(std::string()),
      .machine_id = facts.machine_id.value_or(std::string()),
      .last_seen = std::to_string(last_seen),
      .lease_epoch = facts.lease_epoch,
  };
}

namespace {

net::Task<std::expected<std::string, PairingError>> join_and_store(std::shared_ptr<net::Endpoint> endpoint,
                                                                   std::string subnet, SecretText code,
                                                                   std::optional<net::EndpointAddr> responder,
                                                                   JoinerFacts facts, JoinOptions options) {
  // subnet is copied here because joined_text() still needs it after the join.
  auto joined = co_await run_ceremonies(std::move(endpoint), subnet, std::move(code), std::move(responder),
                                        std::move(facts), std::move(options));
  if (!joined) co_return Fail(std::move(joined.error()));
  // store_join() is an ordinary function without suspension points, so the store lock is not held
  // across an await.
  if (auto saved = store_join(*joined); !saved) co_return Fail(std::move(saved.error()));
  co_return joined_text(subnet);
}

}  // namespace

// Not a coroutine: the files are read here, on the caller's thread, before
// the task runs.
net::Task<std::expected<std::string, PairingError>> join_subnet(std::shared_ptr<net::Endpoint> endpoint,
                                                                std::string subnet, SecretText code,
                                                                std::optional<net::EndpointAddr> responder,
                                                                JoinOptions options) {
  if (!options.lookup) options.lookup = peer_addr_lookup();
  JoinerFacts facts = read_joiner_facts();
  return join_and_store(std::move(endpoint), std::move(subnet), std::move(code), std::move(responder),
                        std::move(facts), std::move(options));
}

std::string joined_text(std::string_view subnet) { return fmt::format("joined subnet '{}'", subnet); }

std::expected<void, PairingError> store_join(const JoinResult& r) {
  // Must come before the loads and stay held until the function returns; a save by another holder
  // between our load and our save would otherwise be overwritten.
  auto lock = store::StoreLock::acquire();
  if (!lock) return Fail(other("store lock: " + lock.error().message()));
  auto subnets = store::load_subnets();
  auto roster = store::load_roster();
  // Merged before the entries below are added, so that a responder listed in the Seed is found and
  // updated, and the loop over the subnets includes the new one.
  apply_seed(subnets, roster, r.subnet, r.seed);

  // Without any address both steps are skipped, so an empty one does not replace an address
  // already known.
  if (!r.responder_addr.addrs.empty()) {
    store::Json address = net::to_json(r.responder_addr);
    auto path = store::peer_addrs_path();
    // A missing path is turned into the same error type as a failed write, so one check handles
    // both.
    auto recorded = path ? store::record_peer_addr(*path, r.responder_key_hex, address)
                         : std::expected<void, store::IoError>(std::unexpected(path.error()));
    // Only logged: the join goes on, and the address still goes into the roster entry below.
    if (!recorded) {
      platform::event_line(fmt::format("PEER_ADDR_SEED_FAIL:{}: {}\n", r.responder_key_hex, recorded.error().message()));
    }
    add_responder_member(roster, r.subnet, r.responder_key_hex, address, r.last_seen);
  }

  // If this fails, the roster file is left as it was. If the roster save fails later, the subnet
  // is already stored and the join still reports an error.
  if (auto saved = store::save_subnets(subnets); !saved) return Fail(other("seed save: " + saved.error().message()));
  // Covers each subnet held, not just the one joined, so this machine's label, id, time and lease
  // epoch are brought up to date in all of them.
  for (const auto& record : subnets.subnets) {
    store::upsert_member(roster, record.name, r.own_key_hex, r.label, r.machine_id, std::nullopt, r.last_seen,
                         r.lease_epoch);
  }
  // This one save covers the Seed's members, the responder's entry and this machine's own entries.
  if (auto saved = store::save_roster(roster); !saved) return Fail(other("roster save: " + saved.error().message()));
  return {};
}

broker::PairJoin make_pair_join(FindJoinPlace find, JoinOptions options) {
  return [find = std::move(find), options = std::move(options)](
             broker::NetHost& host, const std::string& subnet, const std::string& code,
             const std::optional<broker::EndpointAddrJson>& responder) -> std::expected<std::string, PairingError> {
    auto place = find(host);
    // The shared pointer keeps the endpoint alive for the whole call, even if its owner lets go of
    // it meanwhile.
    auto endpoint = place ? place->endpoint.lock() : nullptr;
    if (!place || place->runtime == nullptr || !endpoint) {
      return Fail(other("pairing failed: the network host has no open endpoint"));
    }
    std::optional<net::EndpointAddr> addr;
    // A JSON null counts as no address, so the join then searches by rendezvous.
    if (responder && !responder->is_null()) {
      auto parsed = net::endpoint_addr_from_json(*responder);
      if (!parsed) return Fail(other("bad responder address: " + parsed.error()));
      addr = std::move(*parsed);
    }
    // The file work (machine id, epoch, the peer-address file, the three
    // stores under their lock) runs here on the caller's thread; only the
    // network part runs on the runtime, whose threads are not to wait on
    // files and locks.
    JoinerFacts facts = read_joiner_facts();
    // Copied for each call: the captured options keep their empty lookup, so the next join reads
    // the peer-address file afresh.
    JoinOptions join_options = options;
    if (!join_options.lookup) join_options.lookup = peer_addr_lookup();
    std::expected<JoinResult, PairingError> joined;
    // The returned function reports failures as values, so standard exceptions from the blocking
    // run are turned into one here.
    try {
      joined = place->runtime->block_on(run_ceremonies(endpoint, subnet, SecretText(code), std::move(addr),
                                                       std::move(facts), std::move(join_options)));
    } catch (const std::exception& e) {
      return Fail(other(std::string("pairing failed: ") + e.what()));
    }
    if (!joined) return Fail(std::move(joined.error()));
    if (auto saved = store_join(*joined); !saved) return Fail(std::move(saved.error()));
    return joined_text(subnet);
  };
}

broker::PairJoin make_pair_join(net::Runtime& runtime, std::shared_ptr<net::Endpoint> endpoint,
                                JoinOptions options) {
  // The function does not own the endpoint: whoever owns the runtime owns
  // it too, and a broker that outlives them must not be the one to close it.
  JoinPlace place{&runtime, endpoint};
  // The captured place holds the endpoint as a weak pointer, so copies of it keep nothing open.
  // The host is ignored because the place is fixed.
  return make_pair_join([place](broker::NetHost&) -> std::optional<JoinPlace> { return place; }, std::move(options));
}

}  // namespace qev::pairing
