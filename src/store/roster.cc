/*
 * Keeps the roster as two lists, members and tombstones, searched linearly by subnet and key.
 * Loading parses the document with the repeated-key rule given here, then decodes each list
 * element in turn; saving builds the whole document anew. The merge, upsert and tombstone
 * operations change only the store in memory, so a caller has to save afterwards. Decoding puts
 * keys in lower case, while those operations take keys as they are given.
 */
#include "store/roster.h"

#include <algorithm>
#include <array>

#include "platform/hex.h"
#include "store/atomic_write.h"
#include "store/home.h"
#include "store/store_file.h"

namespace qev::store {
namespace {

// The order is part of the format: it fixes the positions in the array form and the indexes that
// roster_entry_from_json reads, with `address` at 4. An array-form entry without an address still
// needs a null there, since `last_seen` and `lease_epoch` follow it.
constexpr std::array<RecordField, 7> kEntryFields{{
    {"pubkey_hex", FieldRule::kRequired},
    {"subnet", FieldRule::kRequired},
    {"label", FieldRule::kRequired},
    {"machine_id", FieldRule::kRequired},
    {"address", FieldRule::kOptional},
    {"last_seen", FieldRule::kRequired},
    {"lease_epoch", FieldRule::kRequired},
}};

constexpr std::array<RecordField, 3> kTombstoneFields{{
    {"pubkey_hex", FieldRule::kRequired},
    {"subnet", FieldRule::kRequired},
    {"stamp", FieldRule::kRequired},
}};

// Both lists may be left out, so `{}` and `[]` decode to an empty roster.
constexpr std::array<RecordField, 2> kStoreFields{{
    {"members", FieldRule::kDefaulted},
    {"tombstones", FieldRule::kDefaulted},
}};

// The store object and every element of its two lists are records.
bool roster_record_at(std::span<const JsonStep> path) {
  if (path.empty()) return true;
  // The element members[3] has the path {"members", 3}. Deeper objects, such as an `address`
  // inside an entry, are opaque and may repeat a key.
  if (path.size() != 2 || !path[1].is_index) return false;
  const JsonStep& list = path[0];
  // In its array form the store is [members, tombstones], so the lists sit at indexes 0 and 1.
  if (list.is_index) return list.index < 2;
  return list.key == "members" || list.key == "tombstones";
}

// Stops at the first element that does not decode, so a list is taken whole or not at all. A null
// `v` stands for a left-out field and gives an empty list. Elements with the same subnet and key
// are all kept.
template <typename T, typename F>
std::expected<std::vector<T>, std::string> decode_list(const Json* v, std::string_view name,
                                                       F decode_one) {
  std::vector<T> out;
  if (v == nullptr) return out;
  if (!v->is_array()) return std::unexpected("field `" + std::string(name) + "`: expected an array");
  out.reserve(v->size());
  for (const Json& item : *v) {
    auto one = decode_one(item);
    if (!one) return std::unexpected(one.error());
    out.push_back(std::move(*one));
  }
  return out;
}

// The pointer leads into `store.members` and must not be used after the vector grows. Case is not
// folded: looking for "AB" misses a member stored as "ab".
RosterEntry* find_member(RosterStore& store, std::string_view subnet,
                         std::string_view pubkey_hex) {
  for (RosterEntry& m : store.members) {
    if (m.subnet == subnet && m.pubkey_hex == pubkey_hex) return &m;
  }
  return nullptr;
}

}  // namespace

Json roster_entry_to_json(const RosterEntry& e) {
  Json j = Json::object();
  j["pubkey_hex"] = e.pubkey_hex;
  j["subnet"] = e.subnet;
  j["label"] = e.label;
  j["machine_id"] = e.machine_id;
  // An absent address is left out rather than written as null; both read back as absent.
  if (e.address && !e.address->is_null()) j["address"] = *e.address;
  j["last_seen"] = e.last_seen;
  j["lease_epoch"] = e.lease_epoch;
  return j;
}

std::expected<RosterEntry, std::string> roster_entry_from_json(const Json& v) {
  auto f = record_fields(v, kEntryFields, "roster entry");
  if (!f) return std::unexpected(f.error());
  const auto& x = *f;
  RosterEntry e;
  // These dereferences rely on record_fields having refused an entry that lacks a required field.
  // Only x[4] can be null here, hence its own check below.
  auto pubkey = json_string(*x[0], "pubkey_hex");
  auto subnet = json_string(*x[1], "subnet");
  auto label = json_string(*x[2], "label");
  auto machine = json_string(*x[3], "machine_id");
  auto seen = json_string(*x[5], "last_seen");
  auto lease = json_u64(*x[6], "lease_epoch");
  // With several bad fields, the first string in this order is the one reported; `lease_epoch` is
  // checked last because its result has another type.
  for (const auto* r : {&pubkey, &subnet, &label, &machine, &seen}) {
    if (!*r) return std::unexpected(r->error());
  }
  if (!lease) return std::unexpected(lease.error());
  e.pubkey_hex = platform::lower_ascii(std::move(*pubkey));
  e.subnet = std::move(*subnet);
  e.label = std::move(*label);
  e.machine_id = std::move(*machine);
  if (x[4] != nullptr) e.address = *x[4];
  e.last_seen = std::move(*seen);
  e.lease_epoch = *lease;
  return e;
}

Json tombstone_to_json(const Tombstone& t) {
  Json j = Json::object();
  j["pubkey_hex"] = t.pubkey_hex;
  j["subnet"] = t.subnet;
  j["stamp"] = t.stamp;
  return j;
}

std::expected<Tombstone, std::string> tombstone_from_json(const Json& v) {
  auto f = record_fields(v, kTombstoneFields, "tombstone");
  if (!f) return std::unexpected(f.error());
  auto pubkey = json_string(*(*f)[0], "pubkey_hex");
  auto subnet = json_string(*(*f)[1], "subnet");
  auto stamp = json_string(*(*f)[2], "stamp");
  for (const auto* r : {&pubkey, &subnet, &stamp}) {
    if (!*r) return std::unexpected(r->error());
  }
  return Tombstone{platform::lower_ascii(std::move(*pubkey)), std::move(*subnet), std::move(*stamp)};
}

Json roster_to_json(const RosterStore& store) {
  Json members = Json::array();
  for (const auto& m : store.members) members.push_back(roster_entry_to_json(m));
  Json tombstones = Json::array();
  for (const auto& t : store.tombstones) tombstones.push_back(tombstone_to_json(t));
  Json j = Json::object();
  // Both lists are written even when empty. The `unread` mark is not part of the document.
  j["members"] = std::move(members);
  j["tombstones"] = std::move(tombstones);
  return j;
}

std::expected<RosterStore, std::string> roster_from_json(const Json& v) {
  auto f = record_fields(v, kStoreFields, "roster");
  if (!f) return std::unexpected(f.error());
  auto members = decode_list<RosterEntry>((*f)[0], "members", roster_entry_from_json);
  if (!members) return std::unexpected(members.error());
  auto tombstones = decode_list<Tombstone>((*f)[1], "tombstones", tombstone_from_json);
  if (!tombstones) return std::unexpected(tombstones.error());
  // `unread` keeps its default of false, so a decoded store can be saved.
  return RosterStore{std::move(*members), std::move(*tombstones)};
}

std::expected<RosterStore, RosterError> try_load_roster() {
  auto path = roster_path();
  if (!path) return std::unexpected(RosterError{path.error().message()});
  return try_load_roster_from(*path);
}

std::expected<RosterStore, RosterError> try_load_roster_from(const std::filesystem::path& path) {
  auto loaded = load_store_file<RosterStore>(path, roster_record_at, roster_from_json);
  if (!loaded) return std::unexpected(RosterError{loaded.error().message()});
  return std::move(*loaded);
}

RosterStore load_roster() {
  auto path = roster_path();
  if (!path) return {};
  return load_roster_from(*path);
}

RosterStore load_roster_from(const std::filesystem::path& path) {
  return loaded_or_unread(load_store_file<RosterStore>(path, roster_record_at, roster_from_json));
}

std::expected<void, RosterError> save_roster(const RosterStore& store) {
  auto path = roster_path();
  if (!path) return std::unexpected(RosterError{path.error().message()});
  return save_roster_to(store, *path);
}

std::expected<void, RosterError> save_roster_to(const RosterStore& store,
                                                const std::filesystem::path& path) {
  if (store.unread) return std::unexpected(RosterError{unread_store_error(path).message()});
  auto saved = save_store_document(path, roster_to_json(store), kPrivateFileMode);
  if (!saved) return std::unexpected(RosterError{saved.error().message()});
  return {};
}

// Tombstones are not consulted: a caller that must keep removed members out has to ask
// is_tombstoned first.
MergeOutcome merge_member(RosterStore& store, RosterEntry entry) {
  RosterEntry* found = find_member(store, entry.subnet, entry.pubkey_hex);
  if (found == nullptr) {
    store.members.push_back(std::move(entry));
    return MergeOutcome::kAdded;
  }
  // With 5 stored, an incoming 4 or 5 is dropped and a 6 replaces the entire entry, label and
  // address included. Merging the same entry twice therefore changes nothing.
  if (entry.lease_epoch > found->lease_epoch) {
    *found = std::move(entry);
    return MergeOutcome::kReplaced;
  }
  return MergeOutcome::kKept;
}

void upsert_member(RosterStore& store, std::string_view subnet, std::string_view pubkey_hex,
                   std::string_view label, std::string_view machine_id,
                   std::optional<Json> address, std::string_view last_seen,
                   uint64_t lease_epoch) {
  // A JSON null counts as no address, which keeps the rule that a present address is never null.
  if (address && address->is_null()) address.reset();
  // The values follow the declaration order of RosterEntry, key before subnet, the reverse of the
  // parameters. The copies are made before the assignment below, so the views may point into the
  // very member being replaced.
  RosterEntry entry{std::string(pubkey_hex), std::string(subnet),    std::string(label),
                    std::string(machine_id), std::move(address),    std::string(last_seen),
                    lease_epoch};
  if (RosterEntry* found = find_member(store, subnet, pubkey_hex)) {
    *found = std::move(entry);
  } else {
    store.members.push_back(std::move(entry));
  }
}

bool is_tombstoned(const RosterStore& store, std::string_view subnet,
                   std::string_view pubkey_hex) {
  // An exact comparison of both parts: removing a key from one subnet does not mark it in another.
  return std::any_of(store.tombstones.begin(), store.tombstones.end(), [&](const Tombstone& t) {
    return t.subnet == subnet && t.pubkey_hex == pubkey_hex;
  });
}

void add_tombstone(RosterStore& store, std::string_view subnet, std::string_view pubkey_hex,
                   std::string_view stamp) {
  if (is_tombstoned(store, subnet, pubkey_hex)) return;
  store.tombstones.push_back(
      Tombstone{std::string(pubkey_hex), std::string(subnet), std::string(stamp)});
}

}  // namespace qev::store
