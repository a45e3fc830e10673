/*
 * Runs the two exchanges that follow an admitting proof and holds the codecs for their bodies. In
 * both, the dialer writes its frame first and then reads, while the acceptor reads first and then
 * writes, so the sides must run the steps in the same order on the stream. Received bytes pass
 * through a decoder, then a filter against the proven subnets, and only then reach the
 * RosterContext, whose snapshot, merge and rotate calls run through run_withdrawable. A body that
 * does not decode is dropped whole and changes nothing in the roster.
 */
#include "nethost/roster_exchange.h"

#include <fmt/format.h>

#include "nethost/offload.h"
#include "nethost/proof_frame.h"
#include "platform/big_endian.h"
#include "platform/byte_reader.h"
#include "platform/hex.h"
#include "platform/log.h"
#include "platform/utf8.h"
#include "store/roster_address.h"
#include "store/subnet.h"

namespace qev::nethost {
namespace {

// A length-led text that must be UTF-8.
std::optional<std::string> read_utf8(platform::ByteReader& r) {
  auto b = r.read_sized();
  if (!b) return std::nullopt;
  std::string s(reinterpret_cast<const char*>(b->data()), b->size());
  if (!platform::is_valid_utf8(s)) return std::nullopt;
  return s;
}

}  // namespace

// Nothing in the body names a field, so the order written here must stay the one
// decode_roster_sync reads. Every field is written even when empty, as leaving one out would shift
// all that follow.
std::vector<std::uint8_t> encode_roster_sync(const RosterData& data) {
  std::vector<std::uint8_t> out;
  platform::put_u32(out, static_cast<std::uint32_t>(data.entries.size()));
  for (const auto& e : data.entries) {
    platform::put_sized(out, e.pubkey_hex);
    platform::put_sized(out, e.subnet);
    platform::put_sized(out, e.label);
    platform::put_sized(out, e.machine_id);
    std::string addr;
    if (e.address) {
      try {
        addr = e.address->dump();
      } catch (const std::exception&) {
        addr.clear();  // a value that cannot be written counts as none
      }
    }
    // An entry without an address still gets its length of 0, which the decoder takes as none.
    platform::put_sized(out, addr);
    platform::put_sized(out, e.last_seen);
    platform::put_u64(out, e.lease_epoch);
  }
  platform::put_u32(out, static_cast<std::uint32_t>(data.tombstones.size()));
  for (const auto& t : data.tombstones) {
    platform::put_sized(out, t.pubkey_hex);
    platform::put_sized(out, t.subnet);
    platform::put_sized(out, t.stamp);
  }
  return out;
}

// Gives either a fully read body or nothing; what was collected before a failure is discarded with
// `data`.
std::optional<RosterData> decode_roster_sync(std::span<const std::uint8_t> body) {
  platform::ByteReader r(body);
  RosterData data;
  auto n = r.read_u32();
  if (!n) return std::nullopt;
  // The count is the sender's claim, so nothing is reserved from it. An entry takes at least 32
  // bytes (six lengths of 4 and the u64), so an inflated count soon runs out of body and is
  // refused.
  for (std::uint32_t i = 0; i < *n; ++i) {
    store::RosterEntry e;
    auto pk = read_utf8(r);
    // Each read happens only if the one before it succeeded, so a failure carries down the chain
    // and the single check of the last value covers all four.
    auto subnet = pk ? read_utf8(r) : std::nullopt;
    auto label = subnet ? read_utf8(r) : std::nullopt;
    auto mid = label ? read_utf8(r) : std::nullopt;
    if (!mid) return std::nullopt;
    auto addr = r.read_sized();
    if (!addr) return std::nullopt;
    // An address that is JSON but not an address record (or too large)
    // costs only its own entry.
    bool refused = false;
    if (!addr->empty()) {
      auto decoded = store::decode_roster_address(
          std::string_view(reinterpret_cast<const char*>(addr->data()), addr->size()));
      if (decoded) {
        e.address = std::move(*decoded);
      } else if (decoded.error().kind == store::RosterAddressError::Kind::kNotJson) {
        return std::nullopt;
      } else {
        // `i` counts received entries, refused ones included, so it gives the place in the peer's
        // body and not in `data.entries`.
        platform::event_line(fmt::format("ROSTER_SYNC: entry {} refused: {}\n", i, decoded.error().text));
        refused = true;
      }
    }
    // Read for a refused entry too: the reader must pass these fields to stand at the start of the
    // next entry.
    auto last_seen = read_utf8(r);
    auto lease = last_seen ? r.read_u64() : std::nullopt;
    if (!lease) return std::nullopt;
    if (refused) continue;
    // Keys are brought to lower case here and in the tombstones below, so the same key sent in
    // different case compares equal. Subnet names keep their case.
    e.pubkey_hex = platform::lower_ascii(std::move(*pk));
    e.subnet = std::move(*subnet);
    e.label = std::move(*label);
    e.machine_id = std::move(*mid);
    e.last_seen = std::move(*last_seen);
    e.lease_epoch = *lease;
    data.entries.push_back(std::move(e));
  }
  auto m = r.read_u32();
  if (!m) return std::nullopt;
  for (std::uint32_t i = 0; i < *m; ++i) {
    auto pk = read_utf8(r);
    auto subnet = pk ? read_utf8(r) : std::nullopt;
    auto stamp = subnet ? read_utf8(r) : std::nullopt;
    if (!stamp) return std::nullopt;
    data.tombstones.push_back({platform::lower_ascii(std::move(*pk)), std::move(*subnet), std::move(*stamp)});
  }
  // Bytes left over mean the body was not laid out as read here, so none of it is used.
  if (!r.at_end()) return std::nullopt;
  return data;
}

// An empty list still gives a 4-byte body holding the count 0. That matters because a frame of
// length 0 is refused by the reader.
std::vector<std::uint8_t> encode_seed_push(const std::vector<SeedPush>& pushes) {
  std::vector<std::uint8_t> out;
  platform::put_u32(out, static_cast<std::uint32_t>(pushes.size()));
  for (const auto& p : pushes) {
    platform::put_sized(out, p.name);
    platform::put_sized(out, p.seed);
    platform::put_u64(out, p.epoch);
  }
  return out;
}

std::optional<std::vector<SeedPush>> decode_seed_push(std::span<const std::uint8_t> body) {
  platform::ByteReader r(body);
  auto n = r.read_u32();
  if (!n) return std::nullopt;
  std::vector<SeedPush> out;
  for (std::uint32_t i = 0; i < *n; ++i) {
    // The name must be UTF-8, but the seed is raw bytes and is taken as it comes; its length is
    // checked later, in acceptable_pushes.
    auto name = read_utf8(r);
    auto seed = name ? r.read_sized() : std::nullopt;
    auto epoch = seed ? r.read_u64() : std::nullopt;
    if (!epoch) return std::nullopt;
    out.push_back({std::move(*name), std::vector<std::uint8_t>(seed->begin(), seed->end()), *epoch});
  }
  if (!r.at_end()) return std::nullopt;
  return out;
}

RosterData only_subnets(RosterData data, const SubnetNames& proven) {
  RosterData out;
  for (auto& e : data.entries) {
    if (proven.contains(e.subnet)) out.entries.push_back(std::move(e));
  }
  for (auto& t : data.tombstones) {
    if (proven.contains(t.subnet)) out.tombstones.push_back(std::move(t));
  }
  return out;
}

// The filter between a decoded push and rotate. Repeated names are not merged: each push is judged
// against the same held epoch, and those that pass keep their received order.
std::vector<SeedPush> acceptable_pushes(std::vector<SeedPush> pushes, const SubnetNames& proven,
                                        const MaterialMap& materials) {
  std::vector<SeedPush> out;
  for (auto& p : pushes) {
    if (!proven.contains(p.name) || p.seed.size() != store::kSeedBytes) continue;
    auto it = materials.find(p.name);
    // Without material for the name there is no epoch to compare with, so the push is dropped.
    // With epoch 5 held, a push of 5 is dropped and one of 6 passes.
    if (it == materials.end() || p.epoch <= it->second.epoch) continue;
    out.push_back(std::move(p));
  }
  return out;
}

namespace {

// Seed and epoch come from the same material, so they belong together. The previous seed is never
// sent, and a name without material is left out.
std::vector<SeedPush> own_pushes(const std::vector<std::string>& lagging, const MaterialMap& materials) {
  std::vector<SeedPush> out;
  for (const auto& name : lagging) {
    auto it = materials.find(name);
    if (it == materials.end()) continue;
    out.push_back({name, it->second.seed, it->second.epoch});
  }
  return out;
}

// The calls into the roster run on `blocking` (store reads and writes wait
// on files and their lock). Each job owns copies of what it uses: a task
// cancelled meanwhile (a dial past its bound) goes at once and leaves its
// job behind (run_withdrawable). What came from the peer is decoded and
// sorted here first; decoding waits on nothing. Jobs are named locals, not
// temporaries of the co_await (see run_withdrawable).

net::Task<std::optional<std::vector<std::uint8_t>>> snapshot_body(const RosterContext& roster,
                                                                   const SubnetNames& proven,
                                                                   const wire::Json& own_addr,
                                                                   asio::thread_pool* blocking) {
  // Encoding is part of the job too, so the caller's thread gets finished bytes. Nothing comes
  // back when the job gave no result, and callers then send no frame.
  auto snapshot = [roster, proven, own_addr] { return encode_roster_sync(roster.snapshot(proven, own_addr)); };
  co_return co_await run_withdrawable(blocking, snapshot);
}

net::Task<void> take_roster(const RosterContext& roster, std::span<const std::uint8_t> body,
                            const SubnetNames& proven, asio::thread_pool* blocking) {
  auto data = decode_roster_sync(body);
  if (!data) co_return;
  // Filtered before the job is made, so merge never sees an entry or tombstone for a subnet
  // outside `proven`.
  auto merge = [roster, data = only_subnets(std::move(*data), proven)]() mutable {
    roster.merge(std::move(data));
    return true;
  };
  co_await run_withdrawable(blocking, merge);
}

net::Task<void> take_pushes(const RosterContext& roster, std::span<const std::uint8_t> body,
                            const SubnetNames& proven, const MaterialMap& materials, asio::thread_pool* blocking) {
  auto pushes = decode_seed_push(body);
  if (!pushes) co_return;
  auto taken = acceptable_pushes(std::move(*pushes), proven, materials);
  // With nothing to rotate, no job is started.
  if (taken.empty()) co_return;
  auto rotate = [roster, taken = std::move(taken)]() mutable {
    // One job rotates all the seeds in turn; `mutable` lets it move each seed out of its own copy.
    for (auto& p : taken) roster.rotate(p.name, std::move(p.seed), p.epoch);
    return true;
  };
  co_await run_withdrawable(blocking, rotate);
}

}  // namespace

net::Task<bool> roster_sync_dialer(net::SendStream& send, net::RecvStream& recv,
                                   const std::optional<RosterContext>& roster, const SubnetNames& proven,
                                   const wire::Json& own_addr, asio::thread_pool* blocking) {
  if (!roster) co_return true;
  auto body = co_await snapshot_body(*roster, proven, own_addr, blocking);
  // Without a snapshot nothing was sent and no answer can be awaited, so the result is the same as
  // for a failed write.
  if (!body) co_return false;
  if (!co_await write_proof_frame(send, *body)) co_return false;
  // An acceptor answers only when it admitted us; an answer too large to
  // take in is an answer all the same.
  ProofFrameRead answer = co_await read_proof_frame_heard(recv);
  if (answer.body) co_await take_roster(*roster, *answer.body, proven, blocking);
  // Depends on the length alone: an answer whose body failed to decode, and so was not merged,
  // still yields true.
  co_return answer.length_arrived;
}

net::Task<void> roster_sync_acceptor(net::SendStream& send, net::RecvStream& recv,
                                     const std::optional<RosterContext>& roster, const SubnetNames& proven,
                                     const wire::Json& own_addr, asio::thread_pool* blocking) {
  if (!roster) co_return;
  // A missing or refused frame does not end the step. The answer below is still sent, because the
  // dialer reads its arrival as admission.
  auto frame = co_await read_proof_frame(recv);
  // Merged first, so that the answer already holds what was just taken in.
  if (frame) co_await take_roster(*roster, *frame, proven, blocking);
  auto body = co_await snapshot_body(*roster, proven, own_addr, blocking);
  if (!body) co_return;
  co_await write_proof_frame(send, *body);
}

net::Task<void> seed_push_dialer(net::SendStream& send, net::RecvStream& recv,
                                 const std::optional<RosterContext>& roster,
                                 const std::vector<std::string>& lagging, const SubnetNames& proven,
                                 const MaterialMap& materials, asio::thread_pool* blocking) {
  if (!roster) co_return;
  // Sent even when nothing lags, since the acceptor waits for this frame before it sends its own.
  auto body = encode_seed_push(own_pushes(lagging, materials));
  if (!co_await write_proof_frame(send, body)) co_return;
  auto frame = co_await read_proof_frame(recv);
  if (!frame) co_return;
  co_await take_pushes(*roster, *frame, proven, materials, blocking);
}

net::Task<void> seed_push_acceptor(net::SendStream& send, net::RecvStream& recv,
                                   const std::optional<RosterContext>& roster,
                                   const std::vector<std::string>& lagging, const SubnetNames& proven,
                                   const MaterialMap& materials, asio::thread_pool* blocking) {
  if (!roster) co_return;
  auto frame = co_await read_proof_frame(recv);
  if (frame) co_await take_pushes(*roster, *frame, proven, materials, blocking);
  // Built from the `materials` passed in, so a seed just taken from the peer is not what goes
  // back. It is sent whether or not the dialer's frame arrived.
  auto body = encode_seed_push(own_pushes(lagging, materials));
  co_await write_proof_frame(send, body);
}

}  // namespace qev::nethost
