// The framing and messages of mesh admission. On one bi-directional stream
// each message is a frame: u32 big-endian body length L (1..65536 accepted)
// and the body. A SeedProofMsg body starts with its kind byte:
//   0, 1  a 32-byte value (defined, never sent; receiving one is a failure)
//   2     Offer:  nonce[32] | u32 n | n x (u32 len | UTF-8 name)
//   3     Proofs: u32 n (at most 2) | n x (u64 epoch | proof[32])
// Decoding refuses short bodies, bad UTF-8 and trailing bytes alike.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "net/quic.h"
#include "nethost/seed_proof.h"

namespace qev::nethost {

inline constexpr std::size_t kProofFrameMax = 65536;

struct RawMsg {
  std::uint8_t kind = 0;  // 0 or 1
  std::array<std::uint8_t, 32> value{};
  bool operator==(const RawMsg&) const = default;
};
struct OfferMsg {
  Nonce nonce{};
  std::vector<std::string> names;
  bool operator==(const OfferMsg&) const = default;
};
struct ProofsMsg {
  std::vector<ProofEntry> entries;
  bool operator==(const ProofsMsg&) const = default;
};
using SeedProofMsg = std::variant<RawMsg, OfferMsg, ProofsMsg>;

std::vector<std::uint8_t> encode_seedproof_msg(const SeedProofMsg& msg);
std::optional<SeedProofMsg> decode_seedproof_msg(std::span<const std::uint8_t> body);

// The body of the next frame; nothing on a stream error, an early end, or a
// length of 0 or above `limit` (then the body is left unread).
net::Task<std::optional<std::vector<std::uint8_t>>> read_proof_frame(net::RecvStream& recv,
                                                                     std::size_t limit = kProofFrameMax);

// read_proof_frame that also says whether the peer sent a frame at all: its
// length arrived, though the body may be refused (too long) or cut short.
// A peer that answers only when it admitted us is heard by this, whatever
// the size of its answer.
struct ProofFrameRead {
  bool length_arrived = false;
  std::optional<std::vector<std::uint8_t>> body;
};
net::Task<ProofFrameRead> read_proof_frame_heard(net::RecvStream& recv, std::size_t limit = kProofFrameMax);
// Writes the length and the body; the limit is the reader's to enforce.
net::Task<bool> write_proof_frame(net::SendStream& send, std::span<const std::uint8_t> body);

}  // namespace qev::nethost
