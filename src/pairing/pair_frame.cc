/*
 * Turns pairing frames into bytes and back, and moves them over a QUIC stream. Incoming,
 * read_pair_frame bounds the length, reads the body and hands it to decode_pair_frame, which picks
 * a field layout by the tag byte and pulls the fields in order through one PairReader. Outgoing,
 * encode_pair_frame or a per-kind encoder builds the body, and write_pair_frame sends it. Encoder
 * and decoder spell out each layout separately, so a change to one has to be made in the other
 * too. The reader hands out views into the body, while decoded frames own copies.
 */
#include "pairing/pair_frame.h"

#include <fmt/format.h>
#include <sodium.h>

#include "platform/big_endian.h"
#include "platform/hex.h"
#include "platform/log.h"
#include "platform/utf8.h"
#include "store/roster_address.h"

namespace qev::pairing {
namespace {

// Indexed by the variant's position, not by the wire tag: Hello is index 0 but tag 1, and Abort is
// index 7 but tag 0. The assertion below compares only the counts, so reordering PairFrame's
// alternatives means reordering these names by hand.
constexpr std::string_view kKindNames[] = {"Hello", "Announce", "Spake1", "Spake2",
                                           "Confirm", "Done", "Seed", "Abort"};
static_assert(std::size(kKindNames) == std::variant_size_v<PairFrame>);

// The value is the first byte of a body on the wire, so changing one breaks the exchange with a
// peer that uses the present numbers.
enum WireTag : std::uint8_t {
  kTagAbort = 0,
  kTagHello = 1,
  kTagAnnounce = 2,
  kTagSpake1 = 3,
  kTagSpake2 = 4,
  kTagConfirm = 5,
  kTagDone = 6,
  kTagSeed = 7,
};

CeremonyError truncated() { return CeremonyError::protocol("frame truncated"); }

// The view borrows b's bytes, so it holds only as long as the frame body does.
std::string_view as_text(std::span<const std::uint8_t> b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

std::expected<std::string, CeremonyError> utf8_field(PairReader& r, std::string_view error) {
  auto f = r.read_field();
  if (!f) return std::unexpected(f.error());
  auto text = as_text(*f);
  if (!platform::is_valid_utf8(text)) return std::unexpected(CeremonyError::protocol(std::string(error)));
  return std::string(text);
}

// The order of the fields must match decode_roster_section, since nothing on the wire marks where
// a member or a field begins.
void put_roster_section(std::vector<std::uint8_t>& out, const std::vector<store::RosterEntry>& members,
                        const std::vector<store::Tombstone>& tombstones) {
  platform::put_u32(out, static_cast<std::uint32_t>(members.size()));
  for (const auto& m : members) {
    platform::put_sized(out, m.pubkey_hex);
    platform::put_sized(out, m.label);
    platform::put_sized(out, m.machine_id);
    // The replace handler swaps invalid UTF-8 for U+FFFD, where the default strict one would throw
    // out of the encoder. An empty field stands for no address, and the decoder skips it without
    // parsing.
    platform::put_sized(out, m.address ? m.address->dump(-1, ' ', false, store::Json::error_handler_t::replace) : std::string());
    platform::put_sized(out, m.last_seen);
    platform::put_u64(out, m.lease_epoch);
  }
  platform::put_u32(out, static_cast<std::uint32_t>(tombstones.size()));
  for (const auto& t : tombstones) {
    platform::put_sized(out, t.pubkey_hex);
    platform::put_sized(out, t.stamp);
  }
}

}  // namespace

std::string_view kind_name(const PairFrame& frame) { return kKindNames[frame.index()]; }

std::expected<std::span<const std::uint8_t>, CeremonyError> PairReader::take(std::size_t n) {
  auto b = bytes_.take(n);
  if (!b) return std::unexpected(truncated());
  return *b;
}

std::expected<std::uint8_t, CeremonyError> PairReader::read_u8() {
  auto v = bytes_.read_u8();
  if (!v) return std::unexpected(truncated());
  return *v;
}

std::expected<std::uint32_t, CeremonyError> PairReader::read_u32() {
  auto v = bytes_.read_u32();
  if (!v) return std::unexpected(truncated());
  return *v;
}

std::expected<std::uint64_t, CeremonyError> PairReader::read_u64() {
  auto v = bytes_.read_u64();
  if (!v) return std::unexpected(truncated());
  return *v;
}

std::expected<Tag, CeremonyError> PairReader::read_tag() {
  auto b = take(kTagLen);
  if (!b) return std::unexpected(b.error());
  Tag t;
  std::copy(b->begin(), b->end(), t.begin());
  return t;
}

// A length within the cap can still run past the body. A Spake1 body of the largest size, 65536
// bytes, has room for 65536 - 1 - 4 = 65531 message bytes, and a greater length fails in take.
std::expected<std::span<const std::uint8_t>, CeremonyError> PairReader::read_field() {
  auto len = read_u32();
  if (!len) return std::unexpected(len.error());
  if (*len > kMaxFieldLen) return std::unexpected(CeremonyError::protocol("field length out of range"));
  return take(*len);
}

std::expected<std::string, CeremonyError> PairReader::read_text(std::string_view name) {
  // The formatted message is a temporary that lives until utf8_field returns, which is long enough
  // because the error takes a copy.
  return utf8_field(*this, fmt::format("{} not utf-8", name));
}

// Reads from the caller's cursor and, on success, leaves it just after the last tombstone. A
// failed read drops the whole section, while a refused address drops one member, so members can be
// shorter than the announced count.
std::expected<RosterSection, CeremonyError> decode_roster_section(PairReader& r) {
  RosterSection out;
  auto count = r.read_u32();
  if (!count) return std::unexpected(count.error());
  // No reserve: a count larger than the data ends in "frame truncated".
  for (std::uint32_t i = 0; i < *count; ++i) {
    store::RosterEntry e;
    auto pubkey = r.read_text("roster pubkey");
    if (!pubkey) return std::unexpected(pubkey.error());
    auto label = r.read_text("roster label");
    if (!label) return std::unexpected(label.error());
    auto machine_id = r.read_text("roster machine_id");
    if (!machine_id) return std::unexpected(machine_id.error());
    auto address = r.read_field();
    if (!address) return std::unexpected(address.error());
    // An address that is JSON but not an address record (or too large)
    // costs only its own entry; the rest of the section is read on.
    bool refused = false;
    if (!address->empty()) {
      auto decoded = store::decode_roster_address(as_text(*address));
      if (decoded) {
        e.address = std::move(*decoded);  // none for a JSON null
      } else if (decoded.error().kind == store::RosterAddressError::Kind::kNotJson) {
        return std::unexpected(CeremonyError::protocol("roster address not json"));
      } else {
        // Here i is the position on the wire, counted from 0, so it can differ from the index in
        // out.members once an earlier entry was refused.
        platform::event_line(fmt::format("PAIR_SEED: roster member {} refused: {}\n", i, decoded.error().text));
        refused = true;
      }
    }
    auto last_seen = r.read_text("roster last_seen");
    if (!last_seen) return std::unexpected(last_seen.error());
    auto lease = r.read_u64();
    if (!lease) return std::unexpected(lease.error());
    // Skip only now: last_seen and lease_epoch must be consumed first, or the next pass would take
    // this entry's last_seen for a pubkey.
    if (refused) continue;
    // Lowered so that the same key sent in upper-case hex compares equal as text; the other texts
    // are kept as sent.
    e.pubkey_hex = platform::lower_ascii(std::move(*pubkey));
    e.label = std::move(*label);
    e.machine_id = std::move(*machine_id);
    e.last_seen = std::move(*last_seen);
    e.lease_epoch = *lease;
    out.members.push_back(std::move(e));
  }
  auto tombs = r.read_u32();
  if (!tombs) return std::unexpected(tombs.error());
  for (std::uint32_t i = 0; i < *tombs; ++i) {
    auto pubkey = r.read_text("tombstone pubkey");
    if (!pubkey) return std::unexpected(pubkey.error());
    auto stamp = r.read_text("tombstone stamp");
    if (!stamp) return std::unexpected(stamp.error());
    out.tombstones.push_back(store::Tombstone{platform::lower_ascii(std::move(*pubkey)), std::string(), std::move(*stamp)});
  }
  return out;
}

// An Abort comes back as an ordinary frame, not as an error, so the caller has to look for it.
std::expected<PairFrame, CeremonyError> decode_pair_frame(std::span<const std::uint8_t> body) {
  PairReader r(body);
  auto tag = r.read_u8();
  if (!tag) return std::unexpected(tag.error());
// Declares var as the expected itself and returns from the function on error; afterwards the value
// is *var. It expands to two statements, so it cannot be the sole body of an if. Each case needs
// its own braces, because a jump to a later label past an initialized variable does not compile.
#define QEV_TRY(var, expr)                               \
  auto var = (expr);                                     \
  if (!var) return std::unexpected(std::move(var.error()))
  switch (*tag) {
    case kTagHello: {
      QEV_TRY(subnet, utf8_field(r, "subnet name not utf-8"));
      QEV_TRY(step, r.read_u64());
      HelloFrame h{std::move(*subnet), *step, std::nullopt};
      // Once anything follows step, both intro fields must be there. Stray bytes after a Hello
      // without an intro are therefore read as a label length, and fewer than four of them give
      // "frame truncated".
      if (r.remaining() > 0) {
        QEV_TRY(label, utf8_field(r, "intro label not utf-8"));
        QEV_TRY(machine_id, utf8_field(r, "intro machine id not utf-8"));
        h.intro = Intro{std::move(*label), std::move(*machine_id)};
      }
      return h;
    }
    case kTagAnnounce: {
      QEV_TRY(value, r.read_u64());
      return AnnounceFrame{*value};
    }
    case kTagSpake1: {
      QEV_TRY(msg, r.read_field());
      // Copied out of the view, because the frame outlives the body it was read from.
      return Spake1Frame{{msg->begin(), msg->end()}};
    }
    case kTagSpake2: {
      QEV_TRY(msg, r.read_field());
      QEV_TRY(t, r.read_tag());
      return Spake2Frame{{msg->begin(), msg->end()}, *t};
    }
    case kTagConfirm: {
      QEV_TRY(t, r.read_tag());
      return ConfirmFrame{*t};
    }
    case kTagDone: {
      QEV_TRY(b, r.read_u8());
      return DoneFrame{*b != 0};
    }
    case kTagSeed: {
      QEV_TRY(seed, r.take(kTotpSeedLen));
      QEV_TRY(epoch, r.read_u64());
      SeedFrame s;
      // The fixed-size first needs at least kTotpSeedLen bytes, which the successful take has
      // ensured.
      s.seed = SecretArray<kTotpSeedLen>(seed->first<kTotpSeedLen>());
      s.epoch = *epoch;
      // A Seed without a roster is 1 + 20 + 8 = 29 bytes and leaves both lists empty. Any further
      // byte starts a section, which must then hold both counts.
      if (r.remaining() > 0) {
        QEV_TRY(section, decode_roster_section(r));
        s.members = std::move(section->members);
        s.tombstones = std::move(section->tombstones);
      }
      return s;
    }
    case kTagAbort: {
      QEV_TRY(code, r.read_u8());
      QEV_TRY(value, r.read_u64());
      return AbortFrame{*code, *value};
    }
    default:
      return std::unexpected(CeremonyError::protocol(fmt::format("unknown frame tag {}", *tag)));
  }
#undef QEV_TRY
}

std::vector<std::uint8_t> encode_hello(std::string_view subnet, std::uint64_t step,
                                       const std::optional<Intro>& intro) {
  std::vector<std::uint8_t> out{kTagHello};
  platform::put_sized(out, subnet);
  platform::put_u64(out, step);
  // An intro of two empty strings still writes two zero lengths, 8 bytes, so the decoder sees it
  // as present. Without an intro, subnet "lab" makes a body of 1 + 4 + 3 + 8 = 16 bytes.
  if (intro) {
    platform::put_sized(out, intro->label);
    platform::put_sized(out, intro->machine_id);
  }
  return out;
}

std::vector<std::uint8_t> encode_spake1(std::span<const std::uint8_t> msg) {
  std::vector<std::uint8_t> out{kTagSpake1};
  platform::put_sized(out, msg);
  return out;
}

std::vector<std::uint8_t> encode_confirm(const Tag& tag) {
  std::vector<std::uint8_t> out{kTagConfirm};
  // A tag has a fixed size and goes out without a length, so the body is 1 + 32 = 33 bytes.
  out.insert(out.end(), tag.begin(), tag.end());
  return out;
}

std::vector<std::uint8_t> encode_abort(std::uint8_t code, std::uint64_t value) {
  // Braces make a vector of two bytes, tag and code; parentheses would make them a size and a fill
  // value.
  std::vector<std::uint8_t> out{kTagAbort, code};
  platform::put_u64(out, value);
  return out;
}

std::vector<std::uint8_t> encode_pair_frame(const PairFrame& frame) {
  // std::visit does not compile if an alternative has no overload, so a new frame kind is caught
  // here. The switch in decode_pair_frame has no such check.
  struct Encoder {
    std::vector<std::uint8_t> operator()(const HelloFrame& f) const { return encode_hello(f.subnet, f.step, f.intro); }
    std::vector<std::uint8_t> operator()(const AnnounceFrame& f) const {
      std::vector<std::uint8_t> out{kTagAnnounce};
      platform::put_u64(out, f.value);
      return out;
    }
    std::vector<std::uint8_t> operator()(const Spake1Frame& f) const { return encode_spake1(f.msg); }
    std::vector<std::uint8_t> operator()(const Spake2Frame& f) const {
      std::vector<std::uint8_t> out{kTagSpake2};
      platform::put_sized(out, f.msg);
      out.insert(out.end(), f.tag.begin(), f.tag.end());
      return out;
    }
    std::vector<std::uint8_t> operator()(const ConfirmFrame& f) const { return encode_confirm(f.tag); }
    std::vector<std::uint8_t> operator()(const DoneFrame& f) const {
      return {kTagDone, static_cast<std::uint8_t>(f.accepted ? 1 : 0)};
    }
    std::vector<std::uint8_t> operator()(const SeedFrame& f) const {
      std::vector<std::uint8_t> out{kTagSeed};
      out.insert(out.end(), f.seed.data(), f.seed.data() + f.seed.size());
      platform::put_u64(out, f.epoch);
      // With both lists empty nothing is written, and decoding gives empty lists back. With only
      // one filled, the other still gets its count of 0.
      if (!f.members.empty() || !f.tombstones.empty()) put_roster_section(out, f.members, f.tombstones);
      return out;
    }
    std::vector<std::uint8_t> operator()(const AbortFrame& f) const { return encode_abort(f.code, f.value); }
  };
  return std::visit(Encoder{}, frame);
}

net::Task<std::expected<PairFrame, CeremonyError>> read_pair_frame(net::RecvStream& recv) {
  std::array<std::uint8_t, 4> len_bytes{};
  auto got = co_await recv.read_exact(len_bytes);
  if (!got) co_return std::unexpected(CeremonyError::transport("read len: " + got.error().text));
  std::uint32_t n = platform::get_u32(len_bytes.data());
  // Zero is refused because a body holds at least its tag byte. The upper bound must come before
  // the vector below, or four bytes from the peer could ask for almost 4 GiB.
  if (n == 0 || n > kMaxFrameBody) {
    co_return std::unexpected(CeremonyError::protocol(fmt::format("frame length {} out of range", n)));
  }
  std::vector<std::uint8_t> body(n);
  // A Seed's body holds the subnet seed: wiped however this ends.
  struct WipeBody {
    std::vector<std::uint8_t>& bytes;
    // sodium_memzero is not optimized away, as a plain fill of dying memory may be. The guard is
    // declared after body and so destroyed before it, while the bytes still exist.
    ~WipeBody() { sodium_memzero(bytes.data(), bytes.size()); }
  } wipe_body{body};
  got = co_await recv.read_exact(body);
  if (!got) co_return std::unexpected(CeremonyError::transport("read body: " + got.error().text));
  // The result is built before the locals are destroyed, so the wipe does not touch the decoded
  // copies. An error from decoding leaves the stream at the start of the next frame; one from the
  // length check does not.
  co_return decode_pair_frame(body);
}

// This coroutine borrows body, so the bytes must stay valid until the task has finished. They must
// number 1 to 65536 for read_pair_frame to take them. If the second write fails, the length may
// already be out, and no further frame can follow on this stream.
net::Task<std::expected<void, CeremonyError>> write_pair_frame(net::SendStream& send,
                                                               std::span<const std::uint8_t> body) {
  auto len = platform::be32(static_cast<std::uint32_t>(body.size()));
  auto wrote = co_await send.write_all(len);
  if (!wrote) co_return std::unexpected(CeremonyError::transport("write len: " + wrote.error().text));
  wrote = co_await send.write_all(body);
  if (!wrote) co_return std::unexpected(CeremonyError::transport("write body: " + wrote.error().text));
  co_return std::expected<void, CeremonyError>();
}

}  // namespace qev::pairing
