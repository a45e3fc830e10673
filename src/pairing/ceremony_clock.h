// The ceremony clock: the system clock corrected by an offset learnt from a
// network time server, so that a joining machine whose clock is off still
// picks the responder's 30-second TOTP step. The operating system's clock is
// never changed.
//
// The offset is cached for `cache_for` (900 s), a failed query's 0 as well;
// the query runs while the cache is locked, so concurrent callers wait for
// it. Servers: QEV_NTP_SERVER when set ("off" means no query and no traffic
// at all; any other value, even empty, is the one server), else the default
// servers in order. Each query is SNTP: a 48-byte request whose first byte
// is 0x23 (version 4, client), and of the reply only the transmit
// timestamp's seconds (bytes 40..43, since 1900).
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "net/runtime.h"

namespace qev::pairing {

inline constexpr std::string_view kNtpServerVar = "QEV_NTP_SERVER";
inline constexpr std::uint64_t kTotpStepSecs = 30;
// Seconds from 1900-01-01 to 1970-01-01.
inline constexpr std::uint64_t kNtpUnixDelta = 2208988800ULL;

struct ClockOptions {
  // Public servers, used only when QEV_NTP_SERVER is unset.
  std::vector<std::string> default_servers{"time.cloudflare.com:123", "pool.ntp.org:123"};
  // Bounds the send and the receive of each query.
  std::chrono::milliseconds query_timeout{1500};
  std::chrono::seconds cache_for{900};
  // The system clock in unix seconds (unix_now when empty).
  std::function<std::uint64_t()> system_now;
};

class CeremonyClock {
 public:
  explicit CeremonyClock(ClockOptions options = {});

  // ceremony_now: the system time plus the offset, within 0..2^64-1.
  net::Task<std::uint64_t> now();
  // The cached offset, refreshed when older than cache_for or never taken.
  net::Task<std::int64_t> offset();
  // One pass over the servers: the first time received minus the system
  // time, or nothing ("off", or no server answered).
  net::Task<std::optional<std::int64_t>> query_servers();

  void set_default_servers(std::vector<std::string> servers);

 private:
  std::uint64_t system_now() const;
  ClockOptions options_;
  mutable std::mutex servers_mu_;  // guards options_.default_servers
  net::AsyncMutex cache_mu_;
  std::int64_t offset_ = 0;  // under cache_mu_
  std::optional<std::chrono::steady_clock::time_point> queried_at_;  // under cache_mu_
};

// The clock of this process (the pairing flow's default).
CeremonyClock& process_clock();

std::uint64_t unix_now();
// seconds / 30, rounded down.
inline std::uint64_t totp_step(std::uint64_t unix_secs) { return unix_secs / kTotpStepSecs; }
// unix + offset, clamped to 0..2^64-1.
std::uint64_t add_offset(std::uint64_t unix_secs, std::int64_t offset);

// The request datagram.
std::array<std::uint8_t, 48> sntp_request();
// Unix seconds of the reply's transmit time; nothing for fewer than 44
// bytes or a time before 1970.
std::optional<std::uint64_t> parse_sntp_reply(std::span<const std::uint8_t> reply);
// One query: the server's time in unix seconds, or nothing (no port,
// unresolvable, silent, a reply from elsewhere, a bad reply).
net::Task<std::optional<std::uint64_t>> sntp_query(std::string_view server,
                                                   std::chrono::steady_clock::duration timeout);

}  // namespace qev::pairing
