// The record every frame carries: a message kind and its payload.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>

#include "wire/json.h"
#include "wire/record_codec.h"

namespace qev::wire {

// Written into every envelope and hello built here; also the lowest version
// accepted from a peer.
inline constexpr std::uint32_t PROTOCOL_VERSION = 1;

struct Envelope {
  std::uint32_t protocol_version = PROTOCOL_VERSION;  // carried, never compared
  std::string kind;                                   // "spawn", "output", "error", ...
  Json payload;                                       // the message's record; null if none

  Envelope() = default;
  // An envelope of this system's version.
  Envelope(std::string kind, Json payload)
      : kind(std::move(kind)), payload(std::move(payload)) {}
};

// Reading: `protocol_version` (u32) and `kind` are required, a missing
// `payload` is null, other keys are skipped. (A key repeated in a frame body
// is refused by the frame reader before this table is consulted.)
const RecordTable<Envelope>& record_table(std::type_identity<Envelope>);

Envelope make_envelope(std::string_view kind, Json payload);

// A deep copy that encodes to the same bytes.
Envelope copy_envelope(const Envelope& envelope);

}  // namespace qev::wire
