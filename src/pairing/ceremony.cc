/*
 * Runs the joining side of a pairing, in which a shared code is checked by SPAKE2 before the
 * subnet's seed is handed over. join_ceremony sends Hello, Spake1 and Confirm and reads Announce,
 * Spake2, Done and Seed, in a fixed alternation that ends with a CeremonyError at the first
 * failure or unexpected frame. The stores stay untouched until the Seed frame has been read;
 * apply_seed then fills both.
 */
#include "pairing/ceremony.h"

#include <fmt/format.h>

#include "pairing/ceremony_clock.h"
#include "pairing/transcript.h"

namespace qev::pairing {
namespace {

CeremonyError unexpected_kind(std::string_view want, const PairFrame& got) {
  return CeremonyError::protocol(fmt::format("expected {}, got {}", want, kind_name(got)));
}

}  // namespace

// `value` counts only for kAbortRateLimited and `subnet` only for kAbortUnknownSubnet. A rate
// limit with value 30 gives busy(30), while kAbortBusy gives busy without a number. A code not
// listed becomes a protocol error that quotes it.
CeremonyError abort_reason_from_code(std::uint8_t code, std::uint64_t value, std::string_view subnet) {
  switch (code) {
    case kAbortBusy:
      return CeremonyError::busy(std::nullopt);
    case kAbortRateLimited:
      return CeremonyError::busy(value);
    case kAbortStepRejected:
      return CeremonyError::step_rejected();
    case kAbortUnknownSubnet:
      return CeremonyError::unknown_subnet(std::string(subnet));
    // Both codes mean that the two sides' codes did not match, so the user sees one error for
    // them.
    case kAbortWrongCode:
    case kAbortBadTag:
      return CeremonyError::wrong_code();
    default:
      return CeremonyError::protocol(fmt::format("unknown abort reason {}", code));
  }
}

net::Task<std::expected<void, CeremonyError>> send_abort(net::SendStream& send, std::uint8_t code,
                                                         std::uint64_t value) {
  auto body = encode_abort(code, value);
  auto wrote = co_await write_pair_frame(send, body);
  if (!wrote) co_return wrote;
  (void)send.finish();
  co_return std::expected<void, CeremonyError>();
}

void apply_roster(store::RosterStore& roster, std::string_view subnet,
                  const std::vector<store::RosterEntry>& members, const std::vector<store::Tombstone>& tombstones) {
  for (auto member : members) {
    // The subnet being joined overwrites whatever the received entry names, so a sender cannot
    // place members in another subnet's roster. The loop takes copies for this, as `members` is
    // const.
    member.subnet = std::string(subnet);
    store::merge_member(roster, std::move(member));
  }
  for (const auto& t : tombstones) store::add_tombstone(roster, subnet, t.pubkey_hex, t.stamp);
}

void apply_seed(store::SubnetStore& subnets, store::RosterStore& roster, std::string_view subnet,
                const SeedFrame& seed) {
  // An existing record keeps its own seed and epoch.
  (void)store::create_subnet(subnets, subnet, seed.seed.span(), seed.epoch);
  // The roster is merged even when the subnet record already existed.
  apply_roster(roster, subnet, seed.members, seed.tombstones);
}

// `own_key`, `subnet`, `code` and both stores are held by reference or view across suspensions, so
// the caller must keep them alive until the task ends.
net::Task<std::expected<SeedFrame, CeremonyError>> join_ceremony(net::Connection conn,
                                                                 const store::PublicIdentity& own_key,
                                                                 std::string_view subnet, const SecretText& code,
                                                                 store::SubnetStore& subnets,
                                                                 store::RosterStore& roster, std::uint64_t now,
                                                                 std::uint64_t step_delta,
                                                                 std::optional<Intro> intro) {
  using Fail = std::unexpected<CeremonyError>;
  auto stream = co_await conn.open_bi();
  if (!stream) co_return Fail(CeremonyError::transport("open_bi: " + stream.error().text));
  auto& send = stream->send;
  auto& recv = stream->recv;

  auto remote = conn.remote_id();
  auto responder_key = store::public_identity_from_bytes(remote);
  if (!responder_key) co_return Fail(CeremonyError::protocol("invalid remote id: " + responder_key.error().message()));

  std::uint64_t step = totp_step(now);
  // Goes back `step_delta` steps but stops at 0, as unsigned subtraction would wrap to a huge
  // step. Step 5 with delta 2 gives 3; step 1 with delta 2 gives 0.
  step = step_delta > step ? 0 : step - step_delta;

  auto hello = encode_hello(subnet, step, intro);
  if (auto w = co_await write_pair_frame(send, hello); !w) co_return Fail(std::move(w.error()));

  auto frame = co_await read_pair_frame(recv);
  if (!frame) co_return Fail(std::move(frame.error()));
  std::uint64_t announce = 0;
  // Announce supplies a value for the transcript. The responder may send Abort in its place, which
  // is reported under its own reason instead of as an unexpected frame.
  if (auto* a = std::get_if<AnnounceFrame>(&*frame)) {
    announce = a->value;
  } else if (auto* ab = std::get_if<AbortFrame>(&*frame)) {
    co_return Fail(abort_reason_from_code(ab->code, ab->value, subnet));
  } else {
    co_return Fail(unexpected_kind("Announce", *frame));
  }

  // The step is the one already sent in Hello, after the subtraction, so that the responder can
  // use the same one. The joiner's key comes before the responder's.
  PairingTranscript transcript{std::string(subnet), announce, step, own_key, *responder_key};
  auto [state, own_msg] = spake_start(std::move(transcript), code.bytes());
  // Named, not temporaries in the co_await: GCC 12 may destroy a temporary
  // of a co_await expression twice.
  auto spake1 = encode_spake1(own_msg);
  if (auto w = co_await write_pair_frame(send, spake1); !w) co_return Fail(std::move(w.error()));

  frame = co_await read_pair_frame(recv);
  if (!frame) co_return Fail(std::move(frame.error()));
  auto* spake2 = std::get_if<Spake2Frame>(&*frame);
  if (spake2 == nullptr) {
    if (auto* ab = std::get_if<AbortFrame>(&*frame)) co_return Fail(abort_reason_from_code(ab->code, ab->value, subnet));
    co_return Fail(unexpected_kind("Spake2", *frame));
  }
  // Checks the responder's tag before this side's own tag goes out in Confirm, and uses up the
  // state, so there is no second try on this stream.
  auto outcome = spake_finish(std::move(state), spake2->msg, spake2->tag);
  if (!outcome) {
    auto aborted = co_await send_abort(send, kAbortBadTag, 0);
    // When even the abort cannot be sent, the caller gets that write error and not wrong_code.
    if (!aborted) co_return Fail(std::move(aborted.error()));
    (void)send.finish();
    co_return Fail(CeremonyError::wrong_code(outcome.error().detail.value_or(std::string())));
  }

  auto confirm = encode_confirm(outcome->tag);
  if (auto w = co_await write_pair_frame(send, confirm); !w) co_return Fail(std::move(w.error()));
  (void)send.finish();  // the joiner sends nothing more

  frame = co_await read_pair_frame(recv);
  if (!frame) co_return Fail(std::move(frame.error()));
  if (auto* done = std::get_if<DoneFrame>(&*frame)) {
    // A Done that does not accept is the responder's verdict on our tag, reported like a wrong
    // code.
    if (!done->accepted) co_return Fail(CeremonyError::wrong_code());
  } else if (auto* ab = std::get_if<AbortFrame>(&*frame)) {
    co_return Fail(abort_reason_from_code(ab->code, ab->value, subnet));
  } else {
    co_return Fail(unexpected_kind("Done", *frame));
  }

  frame = co_await read_pair_frame(recv);
  if (!frame) co_return Fail(std::move(frame.error()));
  auto* seed = std::get_if<SeedFrame>(&*frame);
  // The seed comes only after an accepting Done. An Abort at this point is not translated and ends
  // as an unexpected frame.
  if (seed == nullptr) co_return Fail(unexpected_kind("Seed", *frame));
  // No suspension from here to the end: the stores change all at once.
  apply_seed(subnets, roster, subnet, *seed);
  // Moving is fine here because apply_seed only read the frame and has finished with it.
  co_return std::move(*seed);
}

}  // namespace qev::pairing
