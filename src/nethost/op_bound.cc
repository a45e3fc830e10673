#include "nethost/op_bound.h"

#include <fmt/format.h>

namespace qev::nethost {

std::string duration_text(std::uint64_t ms) {
  if (ms == 0) return "0ns";
  if (ms < 1000) return fmt::format("{}ms", ms);
  std::uint64_t secs = ms / 1000;
  std::uint64_t frac = ms % 1000;
  if (frac == 0) return fmt::format("{}s", secs);
  std::string f = fmt::format("{:03}", frac);
  while (f.back() == '0') f.pop_back();
  return fmt::format("{}.{}s", secs, f);
}

std::string bound_error_text(std::uint64_t ms) {
  return fmt::format(
      "broker QUIC op exceeded the {} bound (peer unresponsive) \xE2\x80\x94 failing as an ordinary per-peer error",
      duration_text(ms));
}

std::chrono::steady_clock::duration bound_duration(std::uint64_t ms) {
  using D = std::chrono::steady_clock::duration;
  constexpr auto max_ms = std::chrono::duration_cast<std::chrono::milliseconds>(D::max()).count();
  if (ms >= static_cast<std::uint64_t>(max_ms)) return D::max();
  return std::chrono::duration_cast<D>(std::chrono::milliseconds(static_cast<std::int64_t>(ms)));
}

}  // namespace qev::nethost
