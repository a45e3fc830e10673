/*
 * Binds a pairing's transcript to the SPAKE2 exchange and carries the joining side through it. The
 * transcript is serialised twice, once per role as the SPAKE2 identities and again, with both
 * messages, as the input of an HMAC under the resulting key. spake_start returns the state that
 * spake_finish needs along with the message to send; spake_finish derives the key, checks the
 * responder's tag and only then makes ours.
 */
#include "pairing/transcript.h"

#include <sodium.h>

#include "platform/big_endian.h"
#include "store/hkdf.h"

namespace qev::pairing {
namespace {

std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

void append(std::vector<std::uint8_t>& out, std::span<const std::uint8_t> b) { out.insert(out.end(), b.begin(), b.end()); }

}  // namespace

std::string_view role_name(PairingRole role) {
  return role == PairingRole::kInitiator ? "initiator" : "responder";
}

// The role word is the only part that differs between the two identities. With a 5-byte subnet the
// result is 22 + 13 + 9 + 12 + 12 + 36 + 36 = 140 bytes.
std::vector<std::uint8_t> pairing_identity(const PairingTranscript& t, PairingRole role) {
  std::vector<std::uint8_t> out;
  append(out, bytes_of(kIdentityLabel));
  platform::put_sized(out, role_name(role));
  platform::put_sized(out, t.subnet);
  platform::put_sized(out, platform::be64(t.announce));
  platform::put_sized(out, platform::be64(t.step));
  platform::put_sized(out, store::public_key_bytes(t.initiator_key));
  platform::put_sized(out, store::public_key_bytes(t.responder_key));
  return out;
}

std::vector<std::uint8_t> confirm_tag_input(const PairingTranscript& t, PairingRole role,
                                            std::span<const std::uint8_t> initiator_msg,
                                            std::span<const std::uint8_t> responder_msg) {
  std::vector<std::uint8_t> out;
  append(out, bytes_of(kConfirmLabel));
  // The role word needs no length because both words are 9 bytes. It makes the two sides' tags
  // differ under one key, so a tag echoed back does not verify as the other role's.
  append(out, bytes_of(role_name(role)));
  platform::put_sized(out, initiator_msg);
  platform::put_sized(out, responder_msg);
  platform::put_sized(out, t.subnet);
  // From here on the fields have fixed widths and go in without lengths, unlike in
  // pairing_identity; both sides must keep to this layout.
  append(out, platform::be64(t.announce));
  append(out, platform::be64(t.step));
  append(out, store::public_key_bytes(t.initiator_key));
  append(out, store::public_key_bytes(t.responder_key));
  return out;
}

Tag confirm_tag(const PairingTranscript& t, std::span<const std::uint8_t> key, PairingRole role,
                std::span<const std::uint8_t> initiator_msg, std::span<const std::uint8_t> responder_msg) {
  auto input = confirm_tag_input(t, role, initiator_msg, responder_msg);
  return store::hmac_sha256(key, input);
}

bool verify_confirm_tag(const PairingTranscript& t, std::span<const std::uint8_t> key, PairingRole role,
                        std::span<const std::uint8_t> initiator_msg, std::span<const std::uint8_t> responder_msg,
                        const Tag& received) {
  Tag expected = confirm_tag(t, key, role, initiator_msg, responder_msg);
  // crypto_verify_32 reads exactly 32 bytes from each side, the size of an HMAC-SHA-256 tag, and
  // takes the same time wherever they differ.
  return crypto_verify_32(expected.data(), received.data()) == 0;
}

std::pair<SpakeState, SpakeMessage> spake_start(PairingTranscript transcript, std::span<const std::uint8_t> code) {
  // Both identities are built before the transcript is moved into the state below.
  auto id_a = pairing_identity(transcript, PairingRole::kInitiator);
  auto id_b = pairing_identity(transcript, PairingRole::kResponder);
  auto spake = Spake2::start(SpakeSide::kA, code, id_a, id_b);
  // Copied out before spake is moved; the state keeps one copy for the tags and the caller gets
  // the other to send.
  SpakeMessage msg = spake.message();
  return {SpakeState{std::move(spake), std::move(transcript), msg}, msg};
}

std::expected<SpakeOutcome, SpakeFailure> spake_finish(SpakeState state, std::span<const std::uint8_t> responder_msg,
                                                       const Tag& responder_tag) {
  auto key = state.spake.finish(responder_msg);
  if (!key) return std::unexpected(SpakeFailure{std::move(key.error())});
  // Checked before our own tag is computed, so a responder with another code or transcript gets no
  // tag from us.
  if (!verify_confirm_tag(state.transcript, key->span(), PairingRole::kResponder, state.own_message, responder_msg,
                          responder_tag)) {
    return std::unexpected(SpakeFailure{std::nullopt});  // `key` is wiped as it goes
  }
  Tag tag = confirm_tag(state.transcript, key->span(), PairingRole::kInitiator, state.own_message, responder_msg);
  return SpakeOutcome{std::move(*key), state.transcript.responder_key, tag};
}

}  // namespace qev::pairing
