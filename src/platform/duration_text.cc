/*
 * Turns counts of nanoseconds or milliseconds into short text with integer arithmetic alone, so no
 * digit is rounded. The public functions choose the unit and with_fraction writes the number.
 */
#include "platform/duration_text.h"

#include <string_view>

#include <fmt/format.h>

namespace qev::platform {
namespace {

// `count / per_unit` whole units and the fraction of `per_unit` parts,
// trailing zeros dropped.
std::string with_fraction(std::uint64_t count, std::uint64_t per_unit, std::string_view unit) {
  std::string text = fmt::format("{}", count / per_unit);
  std::uint64_t rest = count % per_unit;
  if (rest != 0) {
    std::string digits;
    // Writes one digit for each decimal place, so zeros right after the point survive: 1050 with
    // per_unit 1000 leaves 50, the digits 050, and in the end 1.05s. This needs per_unit to be a
    // power of ten.
    for (std::uint64_t scale = per_unit / 10; scale > 0; scale /= 10) {
      digits += static_cast<char>('0' + rest / scale);
      rest %= scale;
    }
    digits.erase(digits.find_last_not_of('0') + 1);
    text += '.';
    text += digits;
  }
  text += unit;
  return text;
}

}  // namespace

std::string duration_text(std::chrono::nanoseconds duration) {
  const auto ns = static_cast<std::uint64_t>(duration.count() < 0 ? 0 : duration.count());
  if (ns >= 1'000'000'000) return with_fraction(ns, 1'000'000'000, "s");
  if (ns >= 1'000'000) return with_fraction(ns, 1'000'000, "ms");
  if (ns >= 1'000) return with_fraction(ns, 1'000, "\u00b5s");
  return fmt::format("{}ns", ns);
}

std::string duration_text_ms(std::uint64_t ms) {
  if (ms == 0) return "0ns";
  // With per_unit 1 the remainder is zero, so no point is written.
  if (ms < 1000) return with_fraction(ms, 1, "ms");
  return with_fraction(ms, 1000, "s");
}

std::string seconds_text(std::chrono::milliseconds duration) {
  const auto ms = static_cast<std::uint64_t>(duration.count() < 0 ? 0 : duration.count());
  return with_fraction(ms, 1000, "s");
}

}  // namespace qev::platform
