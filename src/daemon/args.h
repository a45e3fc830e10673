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
// What --help prints after the usage line.
inline constexpr std::string_view kHelp =
    "  NAME                the broker's local socket name\n"
    "  --listen ADDR:PORT  the network host's UDP address (default 0.0.0.0:0)\n"
    "  --no-net            no network host\n"
    "  --log PATH|-        where standard error goes (default <home>/logs/qev-daemon.log;\n"
    "                      - leaves it alone)\n"
    "  -h, --help          this text\n";

struct DaemonArgs {
  std::string name;  // the broker's local socket name
  asio::ip::udp::endpoint listen{asio::ip::address_v4::any(), 0};
  bool net = true;
  // Where standard error goes: nullopt for the default rotated log in the
  // home folder, "-" to leave it alone, else that file (rotated alike).
  std::optional<std::string> log;
  bool help = false;  // --help or -h: print the usage, nothing else
};

// Error: a one-line description of what is wrong. With --help anywhere the
// rest is not looked at.
std::expected<DaemonArgs, std::string> parse_args(std::span<const std::string_view> args);

// The socket name as one word of a line: as it is when every byte is
// printable and none is a space, '"' or '\' (bytes from 0x80 up, as in
// UTF-8, count as printable); otherwise in double quotes, with '"' and '\'
// escaped by a backslash and the control bytes written as \n, \r, \t or
// \xHH. Every name stays usable; none can split the line.
std::string quoted_name(std::string_view name);

}  // namespace qev::daemon
