// A network host's settings and their defaults, and the texts of its
// refusals: apart from host.h so that the host's own parts (host_state.h)
// can use them without it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "net/quic.h"

namespace qev::nethost {

// Defaults of a host; the daemon uses them unchanged.
inline constexpr std::uint64_t kDefaultOpTimeoutMs = 30000;
// Chunks kept per stream (each at most 64 KiB as read): at most 16 MiB.
inline constexpr std::size_t kDefaultStreamLogCapacity = 256;
inline constexpr std::size_t kDefaultPresenceCapacity = 1024;
inline constexpr int kDefaultRuntimeThreads = 1;
// Threads for the stores' calls (no delivery runs on them).
inline constexpr std::size_t kDefaultWriterThreads = 8;
// Admitted peer connections at once: a subnet's members and then some.
inline constexpr std::size_t kDefaultMaxConnections = 128;
// Live streams per connection (below QUIC's own 128 a peer may open).
inline constexpr std::size_t kDefaultMaxStreamsPerConn = 64;
// Bytes that all stream logs keep together.
inline constexpr std::size_t kDefaultKeptBytes = std::size_t{256} << 20;
// Bytes owed to one client that the logs no longer keep, before it is cut
// off: four full stream logs' worth.
inline constexpr std::size_t kDefaultMaxBehindBytes = std::size_t{64} << 20;
// The application code of a connection or stream refused over a cap, and
// the refusals' texts (a refused connection's close reason; the start of a
// dial's or a local open's error).
inline constexpr std::uint64_t kRefusedCode = 0x1c;
inline constexpr std::string_view kConnectionCapReason = "connection cap reached";
inline constexpr std::string_view kStreamCapReason = "stream cap reached";

struct HostConfig {
  std::uint64_t op_timeout_ms = kDefaultOpTimeoutMs;
  std::size_t stream_log_capacity = kDefaultStreamLogCapacity;
  std::size_t presence_capacity = kDefaultPresenceCapacity;
  int runtime_threads = kDefaultRuntimeThreads;
  std::size_t writer_threads = kDefaultWriterThreads;
  std::size_t max_connections = kDefaultMaxConnections;
  std::size_t max_streams_per_conn = kDefaultMaxStreamsPerConn;
  std::size_t kept_bytes = kDefaultKeptBytes;
  std::size_t max_behind_bytes = kDefaultMaxBehindBytes;
  // Accept incoming mesh connections.
  bool accept = true;
  // QUIC idle time-out and keep-alive of the endpoint.
  net::EndpointConfig endpoint;
};

// The text of a dial whose peer proved no subnet, or refused us.
inline constexpr std::string_view kSeedProofFailed = "seed-proof failed: peer is not a subnet member";
// Before the reason of a dial refused because this host's own subnet
// material could not be read (a local fault, not the peer's).
inline constexpr std::string_view kSeedProofNotRun = "seed proof not run: ";

}  // namespace qev::nethost
