#include "nethost/host_from_home.h"

#include "nethost/local_state.h"
#include "store/home.h"
#include "store/subnet.h"

namespace qev::nethost {

std::expected<std::shared_ptr<Host>, std::string> host_from_home(const LocalHostOptions& options) {
  std::filesystem::path dir;
  if (options.identity_dir) {
    dir = *options.identity_dir;
  } else {
    auto home = store::identity_dir();
    if (!home) return std::unexpected("identity folder: " + home.error().message());
    dir = *home;
  }
  auto key = load_or_create_node_key(dir);
  if (!key) return std::unexpected(key.error());
  // A subnet file that is there but cannot be read (or does not parse) is
  // no "no material": starting open would admit every peer for the host's
  // whole life.
  auto materials = subnet_materials(dir);
  if (!materials) return std::unexpected("subnet material: " + materials.error());
  std::optional<SubnetSource> subnets;
  if (!materials->empty()) subnets = store_subnet_source(dir);
  RosterContext roster = store_roster_context(dir, store::public_key_hex(key->public_identity()));
  return Host::start(*key, options.listen, options.config, std::move(subnets), std::move(roster));
}

}  // namespace qev::nethost
