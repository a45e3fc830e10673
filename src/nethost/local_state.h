// The host's handles on the local state in one identity folder:
//
//   node.key     the node's Ed25519 secret (64 hex digits and a line feed,
//                mode 0600), created on first use; a file that is there but
//                cannot be read or is not such a key is an error, never
//                replaced.
//   subnet.json  the SubnetSource: each subnet's seed (20 bytes, from its
//                hex) and epoch; the previous seed, when recorded, with the
//                epoch recorded beside it (epoch - 1 when there is none). A
//                file that cannot be read or does not parse is an error,
//                never "no subnets", and is left in place.
//   roster.json  the RosterContext.
//
// Every read-change-write of the shared files holds the identity folder's
// StoreLock from the load to the save and uses the loads that fail on a
// file that could not be read, so nothing is ever saved over a store that
// was not read. Nothing here blocks on the network.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "nethost/roster_exchange.h"
#include "nethost/seed_proof_exchange.h"
#include "store/identity.h"

namespace qev::nethost {

inline constexpr std::string_view kNodeKeyFile = "node.key";

std::expected<store::IdentityKey, std::string> load_or_create_node_key(const std::filesystem::path& identity_dir);

// The material of every subnet in subnet.json (none when there is no such
// file); an error, naming the file and what is wrong with it, when it
// cannot be read or does not parse.
std::expected<std::vector<SubnetMaterial>, std::string> subnet_materials(const std::filesystem::path& identity_dir);
SubnetSource store_subnet_source(const std::filesystem::path& identity_dir);

// The roster handles:
//   snapshot: the members and tombstones of the proven subnets; this node's
//             own entries carry its current address;
//   merge:    merge_member for each entry whose pair has no tombstone, then
//             the tombstones; saved when anything changed;
//   standing: Refused for a tombstoned peer, Either for a listed member,
//             CurrentOnly for a peer the roster does not know;
//   rotate:   a seed with a higher epoch than the stored one becomes the
//             current seed, the stored one the previous (with its epoch).
RosterContext store_roster_context(const std::filesystem::path& identity_dir, std::string own_key_hex);

}  // namespace qev::nethost
