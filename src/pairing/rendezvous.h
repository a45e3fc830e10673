// Rendezvous: finding a member of a subnet without knowing its address.
//
// Both sides derive, from the subnet name and a TOTP step, a rendezvous
// value and from it an endpoint key; the responder listens on the keys of
// the steps around its own, the joiner probes the keys of its window (step
// - 1, step, step + 1) all at once. The first probe that is answered
// yields the responder's real address, which the joiner then dials with
// "qev-core/pair/0".
//
//   value(name, step) = SHA-256(kRendezvousValueLabel (30 bytes)
//                               || len(name) (4 bytes BE) || name || step (8 bytes BE))
//   key(value)        = Ed25519 key whose 32 secret bytes are
//                       SHA-256(kRendezvousKeyLabel (33 bytes) || value)
//
// Meet probe, on one stream of a connection made with
// "qev-core/pair-meet/0": the prober sends the byte 0x01 and finishes; the
// responder answers with a 4-byte big-endian length n <= 4096 and n bytes
// of its address as JSON ({"id", "addrs"}).
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "net/address_lookup.h"
#include "net/endpoint_addr.h"
#include "net/endpoint_error.h"
#include "net/quic.h"
#include "store/identity.h"

namespace qev::pairing {

inline constexpr std::string_view kMeetAlpn = "qev-core/pair-meet/0";
inline constexpr std::string_view kRendezvousValueLabel = "qev-core/pair/rendezvous-value";
inline constexpr std::string_view kRendezvousKeyLabel = "qev-core/pair/rendezvous-key/seed";
static_assert(kRendezvousValueLabel.size() == 30 && kRendezvousKeyLabel.size() == 33);
inline constexpr std::uint8_t kMeetProbeByte = 0x01;
inline constexpr std::uint32_t kMaxMeetReply = 4096;

using RendezvousValue = std::array<std::uint8_t, 32>;

// The bytes that rendezvous_value hashes.
std::vector<std::uint8_t> rendezvous_value_input(std::string_view name, std::uint64_t step);
RendezvousValue rendezvous_value(std::string_view name, std::uint64_t step);
// Values of step - 1 (step 0 for step 0), step and step + 1, in that order.
std::array<RendezvousValue, 3> rendezvous_window(std::string_view name, std::uint64_t step);
store::IdentityKey rendezvous_secret_key(const RendezvousValue& value);
// The endpoint id the responder listens on for `value`.
net::PublicKey rendezvous_endpoint_id(const RendezvousValue& value);
// The window's endpoint ids as addresses without transport addresses, in
// window order: what rendezvous_meet probes.
std::array<net::EndpointAddr, 3> rendezvous_candidates(std::string_view name, std::uint64_t step);
// Whether `lookup` gives a direct address for any candidate of the window.
// The QUIC layer dials direct addresses only, so without one no probe can
// reach anything.
bool rendezvous_reachable(const net::AddressLookup& lookup, std::string_view name, std::uint64_t step);

struct MeetError {
  enum class Kind { kEndpoint, kProtocol };
  Kind kind;
  net::EndpointError endpoint{net::EndpointError::Kind::kConnect, {}};  // kEndpoint
  std::string text;                                                      // kProtocol

  static MeetError from_endpoint(net::EndpointError e) { return {Kind::kEndpoint, std::move(e), {}}; }
  static MeetError protocol(std::string t) {
    return {Kind::kProtocol, {net::EndpointError::Kind::kConnect, {}}, std::move(t)};
  }
  // "rendezvous meet: <endpoint error>" or
  // "rendezvous meet protocol error: <text>".
  std::string display() const;
};

struct MeetOptions {
  std::chrono::milliseconds probe_limit{7000};
  // Completes the id-only candidate addresses (and an id-only answer).
  net::AddressLookup lookup;
};

// One probe: the responder's address, or why not.
net::Task<std::expected<net::EndpointAddr, MeetError>> meet_probe(std::shared_ptr<net::Endpoint> endpoint,
                                                                  net::EndpointAddr candidate,
                                                                  net::AddressLookup lookup);

// Probes the three candidates of the window at once, each within
// probe_limit; the first answer wins (the others are stopped) and is dialed
// with "qev-core/pair/0". When every probe fails, the failure of the one
// that finished last.
net::Task<std::expected<net::Connection, MeetError>> rendezvous_meet(std::shared_ptr<net::Endpoint> endpoint,
                                                                     std::string name, std::uint64_t step,
                                                                     MeetOptions options);

}  // namespace qev::pairing
