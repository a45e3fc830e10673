/*
 * Converts the address map to and from its JSON document and carries it between memory and disk.
 * An update runs load, set and save in that order and stops at the first failure or when nothing
 * changed. The `unread` mark travels with the store from a failed load to the save that refuses
 * it.
 */
#include "store/peer_addrs.h"

#include <array>

#include "store/atomic_write.h"
#include "store/store_file.h"

namespace qev::store {
namespace {

// Both `{}` and `[]` decode to an empty store, because the field may be left out of either form.
constexpr std::array<RecordField, 1> kPeerAddrFields{{{"addrs", FieldRule::kDefaulted}}};

// Only the top level is a record; the map and its values keep the last of a
// repeated key.
bool peer_addrs_record_at(std::span<const JsonStep> path) { return path.empty(); }

}  // namespace

Json peer_addrs_to_json(const PeerAddrStore& store) {
  Json addrs = Json::object();
  // The map iterates in key order and ordered_json keeps insertion order, so the written members
  // come out sorted.
  for (const auto& [key, value] : store.addrs) addrs[key] = value;
  Json j = Json::object();
  j["addrs"] = std::move(addrs);
  return j;
}

std::expected<PeerAddrStore, std::string> peer_addrs_from_json(const Json& v) {
  auto f = record_fields(v, kPeerAddrFields, "peer-address store");
  if (!f) return std::unexpected(f.error());
  PeerAddrStore store;
  const Json* addrs = (*f)[0];
  if (addrs == nullptr) return store;
  if (!addrs->is_object()) return std::unexpected(std::string("field `addrs`: expected an object"));
  for (auto it = addrs->begin(); it != addrs->end(); ++it) store.addrs[it.key()] = it.value();
  return store;
}

std::expected<PeerAddrStore, IoError> try_load_peer_addrs_from(const std::filesystem::path& path) {
  return load_store_file<PeerAddrStore>(path, peer_addrs_record_at, peer_addrs_from_json);
}

PeerAddrStore load_peer_addrs_from(const std::filesystem::path& path) {
  return loaded_or_unread(try_load_peer_addrs_from(path));
}

std::expected<void, IoError> save_peer_addrs_to(const PeerAddrStore& store,
                                                const std::filesystem::path& path) {
  if (store.unread) return std::unexpected(unread_store_error(path));
  return save_store_document(path, peer_addrs_to_json(store), kPrivateFileMode);
}

bool set_peer_addr(PeerAddrStore& store, std::string_view key, Json value) {
  auto it = store.addrs.find(std::string(key));
  if (it != store.addrs.end()) {
    // Stored {"a":1,"b":2} and new {"b":2,"a":1} count as equal and the stored order stays; 1 and
    // 1.0 differ, so that replaces the value.
    if (json_equal_unordered(it->second, value)) return false;
    it->second = std::move(value);
    return true;
  }
  store.addrs.emplace(std::string(key), std::move(value));
  return true;
}

std::expected<void, IoError> record_peer_addr(const std::filesystem::path& path,
                                              std::string_view key, Json value) {
  auto store = try_load_peer_addrs_from(path);
  if (!store) return std::unexpected(store.error());
  // An unchanged entry is a success without a write.
  if (!set_peer_addr(*store, key, std::move(value))) return {};
  return save_peer_addrs_to(*store, path);
}

}  // namespace qev::store
