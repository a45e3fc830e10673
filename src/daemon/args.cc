/*
 * Turns the command line into a DaemonArgs or a one-line error, and quotes the socket name for
 * printed lines. Parsing takes two passes: the first looks only for help, the second reads the
 * options and the single positional name from left to right and stops at the first error.
 */
#include "daemon/args.h"

#include <fmt/format.h>

#include "net/endpoint_addr.h"
#include "platform/quoted_text.h"

namespace qev::daemon {

std::expected<DaemonArgs, std::string> parse_args(std::span<const std::string_view> args) {
  DaemonArgs out;
  // A pass of its own, so that help wins over errors before it: "--bogus -h" asks for help instead
  // of failing. It also wins where a value is expected, as in "--log -h".
  for (std::string_view a : args) {
    if (a == "--help" || a == "-h") {
      out.help = true;
      return out;
    }
  }
  bool have_name = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string_view a = args[i];
    // Takes the next argument and moves i onto it, so the loop does not read the value again as an
    // option or name. A leading dash is accepted, which is what makes "--log -" work.
    auto value = [&]() -> std::expected<std::string_view, std::string> {
      if (i + 1 >= args.size()) return std::unexpected(fmt::format("{} needs a value", a));
      return args[++i];
    };
    if (a == "--listen") {
      auto v = value();
      if (!v) return std::unexpected(v.error());
      auto ep = net::parse_socket_addr(*v);
      if (!ep) return std::unexpected(fmt::format("bad --listen address '{}': {}", *v, ep.error()));
      // A repeated option overwrites the earlier value: the last one wins.
      out.listen = *ep;
    } else if (a == "--no-net") {
      out.net = false;
    } else if (a == "--log") {
      auto v = value();
      if (!v) return std::unexpected(v.error());
      if (v->empty()) return std::unexpected(std::string("--log needs a file or -"));
      out.log = std::string(*v);
    } else if (a.starts_with("-") && a != "-") {
      // A lone "-" does not count as an option, so it can be the socket name.
      return std::unexpected(fmt::format("unknown option {}", a));
    } else if (!have_name) {
      if (a.empty()) return std::unexpected(std::string("the socket name must not be empty"));
      out.name = std::string(a);
      have_name = true;
    } else {
      return std::unexpected(fmt::format("unexpected argument '{}'", a));
    }
  }
  if (!have_name) return std::unexpected(std::string("missing the socket NAME"));
  return out;
}

namespace {

// Bytes of a line that need no quoting: printable ASCII but space, '"' and
// '\', and every byte from 0x80 up.
bool plain_byte(unsigned char c) {
  return (c > ' ' && c < 0x7f && c != '"' && c != '\\') || c >= 0x80;
}

}  // namespace

std::string quoted_name(std::string_view name) {
  // An empty name is not plain: it goes to the quoting instead of vanishing from the line.
  bool plain = !name.empty();
  for (unsigned char c : name) plain = plain && plain_byte(c);
  if (plain) return std::string(name);
  return platform::quoted_text(name, platform::ControlEscape::kHex);
}

}  // namespace qev::daemon
