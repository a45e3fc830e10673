// Why a pairing ceremony failed, from the joining side's point of view. The
// frame codec fails with Transport (the stream) or Protocol (the bytes); the
// ceremony adds the responder's refusals.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace qev::pairing {

struct CeremonyError {
  enum class Kind {
    kTransport,      // the stream could not be opened, read or written
    kProtocol,       // a malformed or unexpected frame, a bad remote id
    kBusy,           // Abort 1 (busy) or 2 (rate-limited, with a wait)
    kStepRejected,   // Abort 3
    kUnknownSubnet,  // Abort 4; `text` is the ceremony's own subnet name
    kWrongCode,      // Abort 5 or 6, Done{false}, or our test of the tags
  };
  Kind kind;
  // Transport and Protocol: the description. UnknownSubnet: the subnet.
  // WrongCode: a detail for debugging (may be empty), never shown to clients.
  std::string text;
  std::optional<std::uint64_t> retry_after;  // kBusy only

  static CeremonyError transport(std::string t) { return {Kind::kTransport, std::move(t), {}}; }
  static CeremonyError protocol(std::string t) { return {Kind::kProtocol, std::move(t), {}}; }
  static CeremonyError busy(std::optional<std::uint64_t> wait) { return {Kind::kBusy, {}, wait}; }
  static CeremonyError step_rejected() { return {Kind::kStepRejected, {}, {}}; }
  static CeremonyError unknown_subnet(std::string subnet) { return {Kind::kUnknownSubnet, std::move(subnet), {}}; }
  static CeremonyError wrong_code(std::string detail = {}) { return {Kind::kWrongCode, std::move(detail), {}}; }

  bool operator==(const CeremonyError&) const = default;
};

// A one-line description for tests and debugging, e.g. "protocol: frame
// truncated". It never holds secret material.
std::string describe(const CeremonyError& e);

}  // namespace qev::pairing
