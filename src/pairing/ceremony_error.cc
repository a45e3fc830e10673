/*
 * Turns a CeremonyError into one line of text, its kind deciding whether text or retry_after is
 * added; a missing wait or an empty wrong-code detail leaves the bare phrase.
 */
#include "pairing/ceremony_error.h"

#include <fmt/format.h>

namespace qev::pairing {

std::string describe(const CeremonyError& e) {
  switch (e.kind) {
    case CeremonyError::Kind::kTransport:
      return "transport: " + e.text;
    case CeremonyError::Kind::kProtocol:
      return "protocol: " + e.text;
    case CeremonyError::Kind::kBusy:
      return e.retry_after ? fmt::format("busy: retry after {}s", *e.retry_after) : std::string("busy");
    case CeremonyError::Kind::kStepRejected:
      return "step rejected";
    case CeremonyError::Kind::kUnknownSubnet:
      return fmt::format("unknown subnet '{}'", e.text);
    case CeremonyError::Kind::kWrongCode:
      return e.text.empty() ? std::string("wrong code") : "wrong code: " + e.text;
  }
  // Reached only by a value outside the enum.
  return "unknown";
}

}  // namespace qev::pairing
