/*
 * Turns a bound in milliseconds into the two forms bounded_op needs: the error text and the timer
 * duration.
 */
#include "nethost/op_bound.h"

#include <fmt/format.h>

#include "platform/duration_text.h"

namespace qev::nethost {

std::string bound_error_text(std::uint64_t ms) {
  return fmt::format(
      "broker QUIC op exceeded the {} bound (peer unresponsive) \xE2\x80\x94 failing as an ordinary per-peer error",
      platform::duration_text_ms(ms));
}

std::chrono::steady_clock::duration bound_duration(std::uint64_t ms) {
  using D = std::chrono::steady_clock::duration;
  constexpr auto max_ms = std::chrono::duration_cast<std::chrono::milliseconds>(D::max()).count();
  // Every smaller value fits both int64 and the clock's duration, so the casts below cannot
  // overflow.
  if (ms >= static_cast<std::uint64_t>(max_ms)) return D::max();
  return std::chrono::duration_cast<D>(std::chrono::milliseconds(static_cast<std::int64_t>(ms)));
}

}  // namespace qev::nethost
