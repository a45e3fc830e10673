// Builds a network host from the local state of one home folder:
//   identity  node.key in the identity folder, created on first use;
//   subnets   a SubnetSource over subnet.json when it lists any subnet
//             (without subnet material every peer is admitted); a
//             subnet.json that cannot be read or does not parse fails the
//             build, so a host never starts open by mistake;
//   roster    a RosterContext over roster.json, always;
//   endpoint  bound at `listen` (default 0.0.0.0 and a port the system
//             picks), accepting mesh connections;
// and the defaults of host.h: a 30 s operation bound, 256 chunks kept per
// stream, 1024 presence events kept, 1 runtime thread, 8 writer threads.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "nethost/host.h"

namespace qev::nethost {

struct LocalHostOptions {
  asio::ip::udp::endpoint listen{asio::ip::address_v4::any(), 0};
  // The identity folder; the home folder's when absent.
  std::optional<std::filesystem::path> identity_dir;
  HostConfig config;
};

std::expected<std::shared_ptr<Host>, std::string> host_from_home(const LocalHostOptions& options = {});

}  // namespace qev::nethost
