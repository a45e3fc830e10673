// Why joining a subnet through the pairing ceremony failed. The variants
// keep this order; a "pair-joined" reply names each by its class.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace qev::broker {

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

}  // namespace qev::broker
