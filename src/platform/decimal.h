// Unsigned decimal numbers as environment settings, journal lines and file
// names write them: ASCII digits only, no white space, fitting 64 bits.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace qev::platform {

enum class LeadingPlus { kRefused, kAllowed };

// The value of `text`; nothing for an empty text, any character that is no
// digit (a sign, a space), or a value past 2^64 - 1. Leading zeros are fine.
// With kAllowed one '+' may lead the digits.
std::optional<std::uint64_t> parse_decimal(std::string_view text, LeadingPlus plus = LeadingPlus::kRefused);

}  // namespace qev::platform
