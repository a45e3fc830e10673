// The subnets this machine belongs to, each with its seed and epoch. A plain
// value: load it, change it, save it. subnet.json holds seeds, so it is
// created readable by its owner only.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "store/json_record.h"

namespace qev::store {

inline constexpr size_t kSeedBytes = 20;

struct SubnetRecord {
  std::string name;
  std::string seed_hex;
  uint64_t epoch = 0;
  std::optional<std::string> prev_seed_hex;
  std::optional<std::string> user;
  std::string created;
  bool hide_new_endpoints = false;
  // The epoch that came with prev_seed_hex. A seed may be pushed several
  // epochs ahead, so the previous one's is not simply epoch - 1; records
  // without it (older files) are read as epoch - 1. Written last, and only
  // when present, so a reader that does not know it ignores it.
  std::optional<uint64_t> prev_epoch;

  bool operator==(const SubnetRecord&) const = default;
};

struct SubnetStore {
  std::vector<SubnetRecord> subnets;
  // Set by a load that could not read the file (it was left as it is): this
  // value lacks whatever seeds the file holds, so saving it is refused.
  bool unread = false;
};

struct SubnetError {
  enum class Kind { kAlreadyExists, kNotFound, kIo };
  Kind kind;
  std::string text;  // the subnet name, or the I/O failure's description

  // "subnet already exists: {}", "subnet not found: {}", "subnet store io: {}"
  std::string message() const;
};

// subnet_path(); a missing file gives an empty store, and so does a damaged
// one, which is first set aside so that its seeds are kept (store_file.h).
// A file that cannot be read is left as it is and fails the load (kIo);
// callers that change and save the subnets use these forms and stop there.
std::expected<SubnetStore, SubnetError> try_load_subnets();
std::expected<SubnetStore, SubnetError> try_load_subnets_from(const std::filesystem::path& path);
// Reads subnet_path()'s file and changes nothing: a damaged file is an error
// here too (kIo), left in place, and nothing is said on standard error. For
// readers that must not take a damaged file for "no subnets".
std::expected<SubnetStore, SubnetError> read_subnets_from(const std::filesystem::path& path);
// The same where a failure cannot be handled: it gives an empty store marked
// `unread`, which no save writes over the file.
SubnetStore load_subnets();
SubnetStore load_subnets_from(const std::filesystem::path& path);
// Refuses a store marked `unread`.
std::expected<void, SubnetError> save_subnets(const SubnetStore& store);
std::expected<void, SubnetError> save_subnets_to(const SubnetStore& store,
                                                 const std::filesystem::path& path);

// Appends a new record (seed in lowercase hex, created now) unless `name` is
// taken. The pointer is valid until the store changes again.
std::expected<SubnetRecord*, SubnetError> create_subnet(
    SubnetStore& store, std::string_view name, std::span<const uint8_t, kSeedBytes> seed,
    uint64_t epoch);
const SubnetRecord* find_subnet(const SubnetStore& store, std::string_view name);
SubnetRecord* find_subnet(SubnetStore& store, std::string_view name);

// Whole seconds since 1970 in decimal; "0" before 1970.
std::string created_stamp();
std::string created_stamp_at(std::chrono::system_clock::time_point now);

Json subnet_record_to_json(const SubnetRecord& r);
std::expected<SubnetRecord, std::string> subnet_record_from_json(const Json& v);
Json subnets_to_json(const SubnetStore& store);
std::expected<SubnetStore, std::string> subnets_from_json(const Json& v);

}  // namespace qev::store
