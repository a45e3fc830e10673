// The command line of qev-daemon:
//   qev-daemon NAME [--listen ADDR:PORT] [--no-net] [--log PATH|-]
#pragma once

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <asio/ip/udp.hpp>

namespace qev::daemon {

inline constexpr std::string_view kUsage = "usage: qev-daemon NAME [--listen ADDR:PORT] [--no-net] [--log PATH|-]";

struct DaemonArgs {
  std::string name;  // the broker's local socket name
  asio::ip::udp::endpoint listen{asio::ip::address_v4::any(), 0};
  bool net = true;
  // Where standard error goes: nullopt for the default rotated log in the
  // home folder, "-" to leave it alone, else that file (rotated alike).
  std::optional<std::string> log;
};

// Error: a one-line description of what is wrong.
std::expected<DaemonArgs, std::string> parse_args(std::span<const std::string_view> args);

}  // namespace qev::daemon
