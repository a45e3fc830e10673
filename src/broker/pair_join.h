// The joining side of the pairing ceremony as the broker calls it, and why
// it can fail. The pairing library supplies it when the broker is bound; the
// broker only passes its network host along and turns the outcome into a
// reply.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "broker/network_port.h"

namespace qev::broker {

// Why joining a subnet through the pairing ceremony failed. The variants
// keep this order; a "pair-joined" reply names each by its class.
struct NoSeedHolder {  // no member holding the subnet answered
  std::string detail;
};
struct WrongCode {};  // the confirmation tags did not match
struct ResponderBusy {  // the responder is rate-limited or mid-ceremony
  std::optional<uint64_t> retry_after_secs;
};
struct UnknownSubnet {  // the responder holds no subnet of that name
  std::string subnet;
};
struct ClockSkew {};  // the responder rejected our time step
struct OtherPairingError {
  std::string message;
};

using PairingError =
    std::variant<NoSeedHolder, WrongCode, ResponderBusy, UnknownSubnet, ClockSkew,
                 OtherPairingError>;

// The error's display text, e.g. "rate-limited — retry in 30s".
std::string pairing_error_text(const PairingError& error);
// "no-seed-holder", "wrong-code", "rate-limited", "unknown-subnet",
// "clock-skew" or "other".
std::string_view pairing_error_class(const PairingError& error);
// The busy responder's wait; nothing for every other variant.
std::optional<uint64_t> pairing_retry_after_secs(const PairingError& error);

// (host, subnet name, pairing code, responder address or nothing to search
// for one) -> "joined subnet '<name>'", or why it failed. Blocks the calling
// thread until the ceremony ends; on success the subnet, roster and
// responder address are stored in the home folder.
using PairJoin = std::function<std::expected<std::string, PairingError>(
    NetHost& host, const std::string& subnet, const std::string& code,
    const std::optional<EndpointAddrJson>& responder)>;

}  // namespace qev::broker
