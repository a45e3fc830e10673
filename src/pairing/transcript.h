// The pairing transcript and the joining side's SPAKE2 exchange with its
// confirmation tags.
//
// Both sides know the subnet name, the responder's announced value, the
// TOTP step of the Hello and the two endpoint keys: the transcript. The
// SPAKE2 identities are derived from it, and each side proves it holds the
// same key with an HMAC-SHA-256 tag over both SPAKE2 messages and the
// transcript, so that two sides whose transcripts differ in anything fail
// each other's tag.
//
// Identity of a role (lp = 4-byte big-endian length, then the bytes):
//   kIdentityLabel (22 bytes) || lp(role word) || lp(subnet)
//   || lp(announce, 8 bytes BE) || lp(step, 8 bytes BE)
//   || lp(initiator key, 32) || lp(responder key, 32)
// Tag input of a role, keyed with the SPAKE2 key:
//   kConfirmLabel (27 bytes) || role word (9) || lp(initiator msg)
//   || lp(responder msg) || lp(subnet) || announce (8 BE) || step (8 BE)
//   || initiator key (32) || responder key (32)
// The initiator's message always comes first, whichever role the tag is for.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pairing/pair_frame.h"
#include "pairing/secret.h"
#include "pairing/spake2.h"
#include "store/identity.h"

namespace qev::pairing {

inline constexpr std::string_view kIdentityLabel = "qev-core/pair/identity";
inline constexpr std::string_view kConfirmLabel = "qev-core/pair/key-confirm/1";
static_assert(kIdentityLabel.size() == 22 && kConfirmLabel.size() == 27);

struct PairingTranscript {
  std::string subnet;
  std::uint64_t announce = 0;
  std::uint64_t step = 0;
  store::PublicIdentity initiator_key;
  store::PublicIdentity responder_key;
};

enum class PairingRole { kInitiator = 0, kResponder = 1 };

// "initiator" or "responder": 9 ASCII bytes each.
std::string_view role_name(PairingRole role);

std::vector<std::uint8_t> pairing_identity(const PairingTranscript& t, PairingRole role);
std::vector<std::uint8_t> confirm_tag_input(const PairingTranscript& t, PairingRole role,
                                            std::span<const std::uint8_t> initiator_msg,
                                            std::span<const std::uint8_t> responder_msg);
Tag confirm_tag(const PairingTranscript& t, std::span<const std::uint8_t> key, PairingRole role,
                std::span<const std::uint8_t> initiator_msg, std::span<const std::uint8_t> responder_msg);
// Compared in constant time.
bool verify_confirm_tag(const PairingTranscript& t, std::span<const std::uint8_t> key, PairingRole role,
                        std::span<const std::uint8_t> initiator_msg, std::span<const std::uint8_t> responder_msg,
                        const Tag& received);

// The joining side between its Spake1 and the responder's Spake2.
struct SpakeState {
  Spake2 spake;
  PairingTranscript transcript;
  SpakeMessage own_message;
};

struct SpakeOutcome {
  SharedKey key;  // wiped when released
  store::PublicIdentity responder;
  Tag tag;  // ours, for Confirm
};

// Why spake_finish failed: a detail when SPAKE2 refused the responder's
// message, none when its tag did not verify. Never shown to clients.
struct SpakeFailure {
  std::optional<std::string> detail;
};

// Side A with the code's bytes exactly as given.
std::pair<SpakeState, SpakeMessage> spake_start(PairingTranscript transcript, std::span<const std::uint8_t> code);
std::expected<SpakeOutcome, SpakeFailure> spake_finish(SpakeState state, std::span<const std::uint8_t> responder_msg,
                                                       const Tag& responder_tag);

}  // namespace qev::pairing
