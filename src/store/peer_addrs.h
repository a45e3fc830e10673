// Addresses of known peers: a map from a key (a peer's public key in hex) to
// its address as an opaque JSON value, kept sorted by key in peer-addrs.json.
#pragma once

#include <expected>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>

#include "store/error.h"
#include "store/json_record.h"

namespace qev::store {

struct PeerAddrStore {
  std::map<std::string, Json> addrs;  // byte-wise key order
  // Set by a load that could not read the file (it was left as it is): this
  // value lacks whatever the file holds, so saving it is refused.
  bool unread = false;
};

// A missing file gives an empty store, and so does a damaged one, which is
// first set aside so that its entries are kept (store_file.h). A file that
// cannot be read is left as it is and fails the load.
std::expected<PeerAddrStore, IoError> try_load_peer_addrs_from(const std::filesystem::path& path);
// The same where a failure cannot be handled: it gives an empty store marked
// `unread`, which no save writes over the file.
PeerAddrStore load_peer_addrs_from(const std::filesystem::path& path);
// Refuses a store marked `unread`.
std::expected<void, IoError> save_peer_addrs_to(const PeerAddrStore& store,
                                                const std::filesystem::path& path);

// Sets `key` to `value`; false (and nothing changes) when an equal value is
// already there, members of objects compared in any order.
bool set_peer_addr(PeerAddrStore& store, std::string_view key, Json value);

// Load, set, and save only when the entry changed. The one way callers
// outside the store change the file (at peer_addrs_path()). A file that
// cannot be read fails it, untouched.
std::expected<void, IoError> record_peer_addr(const std::filesystem::path& path,
                                              std::string_view key, Json value);

Json peer_addrs_to_json(const PeerAddrStore& store);
std::expected<PeerAddrStore, std::string> peer_addrs_from_json(const Json& v);

}  // namespace qev::store
