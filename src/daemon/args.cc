#include "daemon/args.h"

#include <fmt/format.h>

#include "net/endpoint_addr.h"

namespace qev::daemon {

std::expected<DaemonArgs, std::string> parse_args(std::span<const std::string_view> args) {
  DaemonArgs out;
  bool have_name = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string_view a = args[i];
    auto value = [&]() -> std::expected<std::string_view, std::string> {
      if (i + 1 >= args.size()) return std::unexpected(fmt::format("{} needs a value", a));
      return args[++i];
    };
    if (a == "--listen") {
      auto v = value();
      if (!v) return std::unexpected(v.error());
      auto ep = net::parse_socket_addr(*v);
      if (!ep) return std::unexpected(fmt::format("bad --listen address '{}': {}", *v, ep.error()));
      out.listen = *ep;
    } else if (a == "--no-net") {
      out.net = false;
    } else if (a == "--log") {
      auto v = value();
      if (!v) return std::unexpected(v.error());
      if (v->empty()) return std::unexpected(std::string("--log needs a file or -"));
      out.log = std::string(*v);
    } else if (a.starts_with("-") && a != "-") {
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

}  // namespace qev::daemon
