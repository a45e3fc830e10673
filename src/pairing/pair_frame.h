// Pairing frames: the messages of the pairing ceremony on its one
// bi-directional QUIC stream ("qev-core/pair/0").
//
// On the stream a frame is a 4-byte big-endian body length n (a reader takes
// 1..65536), then the body: the kind's tag byte and the kind's fields.
// Fields are a byte, a 64-bit big-endian number, a length-prefixed field (4
// bytes big-endian length L <= 65536, then L bytes; text fields must be
// UTF-8), a 32-byte tag or a 20-byte seed. A kind's optional tail (Hello's
// intro, Seed's roster) is present exactly when bytes remain after its fixed
// fields; bytes after the last field are ignored.
//
//   tag kind      fields                                             sent by
//   1   Hello     subnet text, step u64, [label text, machine_id text] joiner
//   2   Announce  value u64                                          responder
//   3   Spake1    msg field                                          joiner
//   4   Spake2    msg field, tag                                     responder
//   5   Confirm   tag                                                joiner
//   6   Done      accepted byte (0 false, anything else true)       responder
//   7   Seed      seed, epoch u64, [roster section]                  responder
//   0   Abort     code byte, value u64                               either
//
// Roster section: member count (4 bytes), members (pubkey text, label text,
// machine_id text, address field: empty for none or one JSON text,
// last_seen text, lease_epoch u64), tombstone count (4 bytes), tombstones
// (pubkey text, stamp text). The wire carries no subnet names: decoded
// entries have an empty `subnet` until the ceremony fills it in.
//
// Every failure is a CeremonyError: Transport for the stream, Protocol for
// the bytes. Lengths are checked before anything is allocated, and counts
// reserve nothing, so a frame never costs more than its announced length.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "net/quic.h"
#include "pairing/ceremony_error.h"
#include "pairing/secret.h"
#include "platform/byte_reader.h"
#include "store/roster.h"

namespace qev::pairing {

inline constexpr std::size_t kMaxFrameBody = 65536;
inline constexpr std::size_t kMaxFieldLen = 65536;
inline constexpr std::size_t kTagLen = 32;
inline constexpr std::size_t kTotpSeedLen = 20;

using Tag = std::array<std::uint8_t, kTagLen>;

// What the joining machine tells the responder about itself.
struct Intro {
  std::string label;
  std::string machine_id;
  bool operator==(const Intro&) const = default;
};

struct HelloFrame {
  std::string subnet;
  std::uint64_t step = 0;
  std::optional<Intro> intro;
};
struct AnnounceFrame {
  std::uint64_t value = 0;
};
struct Spake1Frame {
  std::vector<std::uint8_t> msg;
};
struct Spake2Frame {
  std::vector<std::uint8_t> msg;
  Tag tag{};
};
struct ConfirmFrame {
  Tag tag{};
};
struct DoneFrame {
  bool accepted = false;
};
struct SeedFrame {
  SecretArray<kTotpSeedLen> seed;
  std::uint64_t epoch = 0;
  std::vector<store::RosterEntry> members;
  std::vector<store::Tombstone> tombstones;
};
struct AbortFrame {
  std::uint8_t code = 0;
  std::uint64_t value = 0;
};

// In this order; the index gives kind_name.
using PairFrame = std::variant<HelloFrame, AnnounceFrame, Spake1Frame, Spake2Frame, ConfirmFrame, DoneFrame,
                               SeedFrame, AbortFrame>;

// "Hello", "Announce", "Spake1", "Spake2", "Confirm", "Done", "Seed", "Abort".
std::string_view kind_name(const PairFrame& frame);

// A cursor over one frame body.
class PairReader {
 public:
  explicit PairReader(std::span<const std::uint8_t> body) : bytes_(body) {}

  // The next n bytes; "frame truncated" past the end.
  std::expected<std::span<const std::uint8_t>, CeremonyError> take(std::size_t n);
  std::size_t remaining() const { return bytes_.remaining(); }

  std::expected<std::uint8_t, CeremonyError> read_u8();
  std::expected<std::uint32_t, CeremonyError> read_u32();
  std::expected<std::uint64_t, CeremonyError> read_u64();
  std::expected<Tag, CeremonyError> read_tag();
  // A 4-byte length (at most kMaxFieldLen, "field length out of range"),
  // then that many bytes.
  std::expected<std::span<const std::uint8_t>, CeremonyError> read_field();
  // read_field as UTF-8; "<name> not utf-8" otherwise.
  std::expected<std::string, CeremonyError> read_text(std::string_view name);

 private:
  platform::ByteReader bytes_;
};

std::expected<PairFrame, CeremonyError> decode_pair_frame(std::span<const std::uint8_t> body);
struct RosterSection {
  std::vector<store::RosterEntry> members;
  std::vector<store::Tombstone> tombstones;
};
std::expected<RosterSection, CeremonyError> decode_roster_section(PairReader& reader);

// The bodies of the frames the joining side sends.
std::vector<std::uint8_t> encode_hello(std::string_view subnet, std::uint64_t step, const std::optional<Intro>& intro);
std::vector<std::uint8_t> encode_spake1(std::span<const std::uint8_t> msg);
std::vector<std::uint8_t> encode_confirm(const Tag& tag);
std::vector<std::uint8_t> encode_abort(std::uint8_t code, std::uint64_t value);
// Any kind, in the layout above; a responder's frames included. A Seed's
// roster section is written when it has members or tombstones.
std::vector<std::uint8_t> encode_pair_frame(const PairFrame& frame);

// Reads one whole frame: "read len: ...", "frame length N out of range",
// "read body: ...", then decode_pair_frame.
net::Task<std::expected<PairFrame, CeremonyError>> read_pair_frame(net::RecvStream& recv);
// Writes the length and the body; neither flushes nor finishes the stream.
// "write len: ..." / "write body: ...".
net::Task<std::expected<void, CeremonyError>> write_pair_frame(net::SendStream& send,
                                                               std::span<const std::uint8_t> body);

}  // namespace qev::pairing
