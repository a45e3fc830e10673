/*
 * Gives a joining machine a usable time for its TOTP step: the system clock plus an offset asked
 * of a time server. now() takes the system time and adds offset(), which answers from its cache or
 * runs query_servers(). That tries sntp_query() on one server after another and turns the first
 * usable reply into a signed difference. If no time is learnt the offset is 0, which leaves the
 * plain system time.
 */
#include "pairing/ceremony_clock.h"

#include <cstdio>
#include <limits>

#include <fmt/format.h>

#include "net/udp_exchange.h"
#include "platform/big_endian.h"
#include "platform/env.h"
#include "platform/log.h"
#include "platform/utf8.h"

namespace qev::pairing {
namespace {

// QEV_NTP_SERVER; a value that is not UTF-8 counts as unset.
std::optional<std::string> server_setting() {
  auto v = platform::env_var(kNtpServerVar);
  if (v && !platform::is_valid_utf8(*v)) return std::nullopt;
  return v;
}

}  // namespace

std::uint64_t unix_now() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
}

std::uint64_t add_offset(std::uint64_t unix_secs, std::int64_t offset) {
  if (offset >= 0) {
    auto up = static_cast<std::uint64_t>(offset);
    // Compares with the room left above unix_secs, because the sum itself would wrap: at 5 below
    // the maximum, an offset of 10 gives the maximum.
    return up > std::numeric_limits<std::uint64_t>::max() - unix_secs ? std::numeric_limits<std::uint64_t>::max()
                                                                      : unix_secs + up;
  }
  // -(INT64_MIN) does not fit an int64; take the magnitude unsigned.
  auto down = static_cast<std::uint64_t>(-(offset + 1)) + 1;
  // An offset of -5 gives down = 4 + 1 = 5; from unix_secs 3 that clamps to 0 instead of wrapping.
  return down > unix_secs ? 0 : unix_secs - down;
}

std::array<std::uint8_t, 48> sntp_request() {
  std::array<std::uint8_t, 48> req{};
  req[0] = 0x23;  // leap indicator 0, version 4, mode 3 (client)
  return req;
}

std::optional<std::uint64_t> parse_sntp_reply(std::span<const std::uint8_t> reply) {
  // The field read below ends at byte 43, so 44 bytes are enough.
  if (reply.size() < 44) return std::nullopt;
  const std::uint64_t secs = platform::get_u32(reply.data() + 40);
  // Keeps the unsigned subtraction from wrapping, and so refuses a zero timestamp too.
  if (secs < kNtpUnixDelta) return std::nullopt;
  return secs - kNtpUnixDelta;
}

net::Task<std::optional<std::uint64_t>> sntp_query(std::string_view server,
                                                   std::chrono::steady_clock::duration timeout) {
  auto request = sntp_request();
  auto reply = co_await net::udp_exchange(server, request, 48, timeout);
  if (!reply) co_return std::nullopt;
  co_return parse_sntp_reply(*reply);
}

CeremonyClock::CeremonyClock(ClockOptions options) : options_(std::move(options)) {}

std::uint64_t CeremonyClock::system_now() const {
  return options_.system_now ? options_.system_now() : unix_now();
}

void CeremonyClock::set_default_servers(std::vector<std::string> servers) {
  std::lock_guard lock(servers_mu_);
  options_.default_servers = std::move(servers);
}

net::Task<std::optional<std::int64_t>> CeremonyClock::query_servers() {
  auto setting = server_setting();
  if (setting && *setting == "off") co_return std::nullopt;
  std::vector<std::string> servers;
  if (setting) {
    servers.push_back(*setting);
  } else {
    // The lock ends with this block; the loop awaits over a copy, so set_default_servers() is not
    // held up by a slow query.
    std::lock_guard lock(servers_mu_);
    servers = options_.default_servers;
  }
  for (const auto& server : servers) {
    auto t = co_await sntp_query(server, options_.query_timeout);
    if (!t) continue;
    // Read after the reply has arrived, so that the wait for it is not counted as clock error.
    auto now = system_now();
    constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    // Subtracts the smaller from the larger, as both are unsigned: server 1000 and system 1030
    // give behind = 30 and an offset of -30.
    if (*t >= now) {
      auto ahead = *t - now;
      co_return ahead > kMax ? std::numeric_limits<std::int64_t>::max() : static_cast<std::int64_t>(ahead);
    }
    auto behind = now - *t;
    co_return behind > kMax ? std::numeric_limits<std::int64_t>::min() : -static_cast<std::int64_t>(behind);
  }
  co_return std::nullopt;
}

net::Task<std::int64_t> CeremonyClock::offset() {
  auto guard = co_await cache_mu_.lock();
  if (!guard) co_return 0;  // cancelled while waiting; nobody reads this
  auto now = std::chrono::steady_clock::now();
  if (queried_at_ && now - *queried_at_ < options_.cache_for) co_return offset_;
  // The cache age counts from the start of the query.
  queried_at_ = now;
  auto fresh = co_await query_servers();
  offset_ = fresh.value_or(0);
  std::int64_t result = offset_;
  // Released before logging, so waiting callers are not held up by the write.
  guard->unlock();
  if (result != 0) {
    platform::event_line(fmt::format(
        "NTP_TOTP_OFFSET: ceremony clock corrected by {}s (system clock skewed; OS clock untouched)\n", result));
  }
  co_return result;
}

net::Task<std::uint64_t> CeremonyClock::now() {
  auto system = system_now();
  auto off = co_await offset();
  co_return add_offset(system, off);
}

CeremonyClock& process_clock() {
  static CeremonyClock clock;
  return clock;
}

}  // namespace qev::pairing
