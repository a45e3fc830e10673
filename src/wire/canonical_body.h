// A fast reader for frame bodies in the exact form this system writes them
// when the payload is flat (output chunks, input, stream data): no spaces,
// keys in the envelope's order, printable ASCII strings without escapes,
// whole non-negative numbers. Anything else is left to the general reader,
// which gives the same envelope for every body this one accepts.
#pragma once

#include <optional>
#include <string_view>

#include "wire/envelope.h"

namespace qev::wire {

std::optional<Envelope> decode_canonical_body(std::string_view body);

}  // namespace qev::wire
