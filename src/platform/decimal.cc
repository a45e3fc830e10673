/*
 * Builds the value digit by digit and gives up at the first character or step that does not fit.
 */
#include "platform/decimal.h"

namespace qev::platform {

std::optional<std::uint64_t> parse_decimal(std::string_view text, LeadingPlus plus) {
  if (plus == LeadingPlus::kAllowed && text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tested before the multiplication, which would wrap silently: after 1844674407370955161 a
    // digit 5 still passes and a 6 is refused.
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

}  // namespace qev::platform
