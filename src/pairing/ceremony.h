// The joining side of the pairing ceremony, on one bi-directional stream of
// a connection to a subnet member made with "qev-core/pair/0":
//
//   joiner                              responder
//   Hello {subnet, step, intro?}  ->
//                                 <-    Announce {value}     (or Abort)
//   Spake1 {msg A}                ->
//                                 <-    Spake2 {msg B, tag B} (or Abort)
//   Confirm {tag A}, finish       ->    (Abort 6, finish: B's tag failed)
//                                 <-    Done {accepted}      (or Abort)
//                                 <-    Seed {seed, epoch, roster?}
//
// The ceremony has no time limit of its own (the caller bounds it and may
// drop it at any suspension point) and writes no file. The stores it is
// given change only at the very end, after the whole Seed has been read and
// with no suspension in between, so a dropped ceremony leaves them either
// untouched or fully updated.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "net/quic.h"
#include "pairing/ceremony_error.h"
#include "pairing/pair_frame.h"
#include "pairing/secret.h"
#include "store/identity.h"
#include "store/roster.h"
#include "store/subnet.h"

namespace qev::pairing {

inline constexpr std::string_view kPairAlpn = "qev-core/pair/0";

// Abort codes.
inline constexpr std::uint8_t kAbortBusy = 1;
inline constexpr std::uint8_t kAbortRateLimited = 2;
inline constexpr std::uint8_t kAbortStepRejected = 3;
inline constexpr std::uint8_t kAbortUnknownSubnet = 4;
inline constexpr std::uint8_t kAbortWrongCode = 5;
inline constexpr std::uint8_t kAbortBadTag = 6;  // the joiner's own, when B's tag fails

// Runs the ceremony. `now` is the ceremony clock's time; the Hello's step is
// totp_step(now) - step_delta (0 when that would be negative). On success
// the received Seed has been merged into `subnets` and `roster` (see
// apply_seed) and is returned, so the caller can merge it again into
// freshly loaded stores.
net::Task<std::expected<SeedFrame, CeremonyError>> join_ceremony(net::Connection conn,
                                                                 const store::PublicIdentity& own_key,
                                                                 std::string_view subnet, const SecretText& code,
                                                                 store::SubnetStore& subnets,
                                                                 store::RosterStore& roster, std::uint64_t now,
                                                                 std::uint64_t step_delta,
                                                                 std::optional<Intro> intro);

// Writes Abort {code, value} and, when that worked, finishes the sending half.
net::Task<std::expected<void, CeremonyError>> send_abort(net::SendStream& send, std::uint8_t code,
                                                         std::uint64_t value);

// 1 busy, 2 rate-limited (value = seconds), 3 step rejected, 4 unknown
// subnet (named by `subnet`), 5 and 6 wrong code; others are Protocol
// "unknown abort reason N".
CeremonyError abort_reason_from_code(std::uint8_t code, std::uint64_t value, std::string_view subnet);

// Every member (given the subnet name) through merge_member, then every
// tombstone through add_tombstone.
void apply_roster(store::RosterStore& roster, std::string_view subnet,
                  const std::vector<store::RosterEntry>& members, const std::vector<store::Tombstone>& tombstones);
// create_subnet (an existing record of that name is left as it is, and the
// received seed and epoch are dropped), then apply_roster.
void apply_seed(store::SubnetStore& subnets, store::RosterStore& roster, std::string_view subnet,
                const SeedFrame& seed);

}  // namespace qev::pairing
