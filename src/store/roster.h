// The subnet roster: the member machines known in each subnet, and the
// members that were removed. A plain value: load it, change it, save it.
// Members and tombstones are found by (subnet, pubkey_hex), compared byte
// for byte; every operation acts on the first match in list order. Keys are
// put in lower case when decoded (from the file or from a peer), so a key
// written in upper case still matches its member or tombstone.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/json_record.h"

namespace qev::store {

struct RosterEntry {
  std::string pubkey_hex;
  std::string subnet;
  std::string label;
  std::string machine_id;
  std::optional<Json> address;  // opaque; never null when present
  std::string last_seen;
  uint64_t lease_epoch = 0;

  bool operator==(const RosterEntry&) const = default;
};

struct Tombstone {
  std::string pubkey_hex;
  std::string subnet;
  std::string stamp;

  bool operator==(const Tombstone&) const = default;
};

struct RosterStore {
  std::vector<RosterEntry> members;
  std::vector<Tombstone> tombstones;
  // Set by a load that could not read the file (it was left as it is): this
  // value lacks whatever the file holds, so saving it is refused.
  bool unread = false;
};

enum class MergeOutcome { kAdded, kReplaced, kKept };

// A failed save; message() is "roster store io: <description>".
struct RosterError {
  std::string description;
  std::string message() const { return "roster store io: " + description; }
};

// roster_path(); a missing file gives an empty store, and so does a damaged
// one, which is first set aside so that its entries are kept (store_file.h).
// A file that cannot be read is left as it is and fails the load; callers
// that change and save the roster use these forms and stop there.
std::expected<RosterStore, RosterError> try_load_roster();
std::expected<RosterStore, RosterError> try_load_roster_from(const std::filesystem::path& path);
// The same where a failure cannot be handled: it gives an empty store marked
// `unread`, which no save writes over the file.
RosterStore load_roster();
RosterStore load_roster_from(const std::filesystem::path& path);
// Refuses a store marked `unread`.
std::expected<void, RosterError> save_roster(const RosterStore& store);
std::expected<void, RosterError> save_roster_to(const RosterStore& store,
                                                const std::filesystem::path& path);

// Appends an unknown member, replaces a known one only when the entry's
// lease_epoch is strictly higher, else keeps the stored one.
MergeOutcome merge_member(RosterStore& store, RosterEntry entry);
// Replaces the member (or appends it) whatever the lease epochs.
void upsert_member(RosterStore& store, std::string_view subnet, std::string_view pubkey_hex,
                   std::string_view label, std::string_view machine_id,
                   std::optional<Json> address, std::string_view last_seen,
                   uint64_t lease_epoch);
bool is_tombstoned(const RosterStore& store, std::string_view subnet,
                   std::string_view pubkey_hex);
// Records a removal once per pair (the first stamp stays); members are left alone.
void add_tombstone(RosterStore& store, std::string_view subnet, std::string_view pubkey_hex,
                   std::string_view stamp);

// The JSON forms, also used where roster records travel between peers.
Json roster_entry_to_json(const RosterEntry& e);
std::expected<RosterEntry, std::string> roster_entry_from_json(const Json& v);
Json tombstone_to_json(const Tombstone& t);
std::expected<Tombstone, std::string> tombstone_from_json(const Json& v);
Json roster_to_json(const RosterStore& store);
std::expected<RosterStore, std::string> roster_from_json(const Json& v);

}  // namespace qev::store
