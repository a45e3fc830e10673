/*
 * Turns subnet.json into a SubnetStore and back, and edits the store in memory. A load runs the
 * file through the shared store reader with subnet_record_at and subnets_from_json, which decodes
 * record by record; a save goes through subnets_to_json to save_store_document. create_subnet and
 * find_subnet touch only the value in memory, so a change reaches the disk only through a save
 * call. The `unread` mark set by load_subnets_from travels with the store and makes
 * save_subnets_to refuse it.
 */
#include "store/subnet.h"

#include <array>

#include "platform/hex.h"
#include "store/atomic_write.h"
#include "store/home.h"
#include "store/store_file.h"

namespace qev::store {
namespace {

// subnet_record_from_json reads the fields by their position here, so moving or inserting one
// means changing its x[0] to x[7] indexes too.
constexpr std::array<RecordField, 8> kRecordFields{{
    {"name", FieldRule::kRequired},
    {"seed_hex", FieldRule::kRequired},
    {"epoch", FieldRule::kRequired},
    {"prev_seed_hex", FieldRule::kOptional},
    {"user", FieldRule::kOptional},
    {"created", FieldRule::kRequired},
    {"hide_new_endpoints", FieldRule::kDefaulted},
    {"prev_epoch", FieldRule::kTrailingOptional},
}};

constexpr std::array<RecordField, 1> kSubnetFields{{{"subnets", FieldRule::kDefaulted}}};

// True for the document itself and for entries of the subnet list. The path `subnets`, 3 matches
// by key, and 0, 3 by index, 0 being the place of `subnets` in kSubnetFields; 1, 3 or a path of
// another length gives false.
bool subnet_record_at(std::span<const JsonStep> path) {
  if (path.empty()) return true;
  if (path.size() != 2 || !path[1].is_index) return false;
  return path[0].is_index ? path[0].index == 0 : path[0].key == "subnets";
}

}  // namespace

std::string SubnetError::message() const {
  switch (kind) {
    case Kind::kAlreadyExists:
      return "subnet already exists: " + text;
    case Kind::kNotFound:
      return "subnet not found: " + text;
    case Kind::kIo:
      break;
  }
  return "subnet store io: " + text;
}

Json subnet_record_to_json(const SubnetRecord& r) {
  Json j = Json::object();
  j["name"] = r.name;
  j["seed_hex"] = r.seed_hex;
  j["epoch"] = r.epoch;
  if (r.prev_seed_hex) j["prev_seed_hex"] = *r.prev_seed_hex;
  if (r.user) j["user"] = *r.user;
  j["created"] = r.created;
  j["hide_new_endpoints"] = r.hide_new_endpoints;
  if (r.prev_epoch) j["prev_epoch"] = *r.prev_epoch;
  return j;
}

// The first field of the wrong type gives the error text. A null pointer in `x` means the field is
// absent: the optionals then stay empty and hide_new_endpoints keeps its default of false. x[0],
// x[1], x[2] and x[5] are dereferenced without that test, relying on their kRequired rule.
std::expected<SubnetRecord, std::string> subnet_record_from_json(const Json& v) {
  auto f = record_fields(v, kRecordFields, "subnet record");
  if (!f) return std::unexpected(f.error());
  const auto& x = *f;
  SubnetRecord r;
  auto name = json_string(*x[0], "name");
  if (!name) return std::unexpected(name.error());
  auto seed = json_string(*x[1], "seed_hex");
  if (!seed) return std::unexpected(seed.error());
  auto epoch = json_u64(*x[2], "epoch");
  if (!epoch) return std::unexpected(epoch.error());
  if (x[3] != nullptr) {
    auto prev = json_string(*x[3], "prev_seed_hex");
    if (!prev) return std::unexpected(prev.error());
    r.prev_seed_hex = std::move(*prev);
  }
  if (x[4] != nullptr) {
    auto user = json_string(*x[4], "user");
    if (!user) return std::unexpected(user.error());
    r.user = std::move(*user);
  }
  auto created = json_string(*x[5], "created");
  if (!created) return std::unexpected(created.error());
  if (x[6] != nullptr) {
    auto hide = json_bool(*x[6], "hide_new_endpoints");
    if (!hide) return std::unexpected(hide.error());
    r.hide_new_endpoints = *hide;
  }
  if (x[7] != nullptr) {
    auto prev_epoch = json_u64(*x[7], "prev_epoch");
    if (!prev_epoch) return std::unexpected(prev_epoch.error());
    r.prev_epoch = *prev_epoch;
  }
  r.name = std::move(*name);
  r.seed_hex = std::move(*seed);
  r.epoch = *epoch;
  r.created = std::move(*created);
  return r;
}

Json subnets_to_json(const SubnetStore& store) {
  Json list = Json::array();
  for (const auto& r : store.subnets) list.push_back(subnet_record_to_json(r));
  Json j = Json::object();
  j["subnets"] = std::move(list);
  return j;
}

// One bad record fails the whole store. load_store_file then treats the file as damaged and has
// all of it set aside, so the other records leave the store with it. A document without `subnets`
// is a valid empty store.
std::expected<SubnetStore, std::string> subnets_from_json(const Json& v) {
  auto f = record_fields(v, kSubnetFields, "subnet store");
  if (!f) return std::unexpected(f.error());
  SubnetStore store;
  const Json* list = (*f)[0];
  if (list == nullptr) return store;
  if (!list->is_array()) return std::unexpected(std::string("field `subnets`: expected an array"));
  for (const Json& item : *list) {
    auto r = subnet_record_from_json(item);
    if (!r) return std::unexpected(r.error());
    store.subnets.push_back(std::move(*r));
  }
  return store;
}

std::expected<SubnetStore, SubnetError> try_load_subnets() {
  auto path = subnet_path();
  if (!path) return std::unexpected(SubnetError{SubnetError::Kind::kIo, path.error().message()});
  return try_load_subnets_from(*path);
}

std::expected<SubnetStore, SubnetError> try_load_subnets_from(const std::filesystem::path& path) {
  auto loaded = load_store_file<SubnetStore>(path, subnet_record_at, subnets_from_json);
  if (!loaded) {
    return std::unexpected(SubnetError{SubnetError::Kind::kIo, loaded.error().message()});
  }
  return std::move(*loaded);
}

std::expected<SubnetStore, SubnetError> read_subnets_from(const std::filesystem::path& path) {
  std::optional<SubnetStore> out;
  // The callback both validates and decodes: the value is kept in `out`, so nothing is decoded
  // twice. For a missing file it does not run, and the result is an empty store.
  auto doc = read_store_document(path, subnet_record_at, [&](const Json& d) -> std::optional<std::string> {
    auto value = subnets_from_json(d);
    if (!value) return value.error();
    out = std::move(*value);
    return std::nullopt;
  });
  if (!doc) return std::unexpected(SubnetError{SubnetError::Kind::kIo, doc.error().error.message()});
  return out ? std::move(*out) : SubnetStore{};
}

SubnetStore load_subnets() {
  auto path = subnet_path();
  if (!path) return {};
  return load_subnets_from(*path);
}

SubnetStore load_subnets_from(const std::filesystem::path& path) {
  return loaded_or_unread(load_store_file<SubnetStore>(path, subnet_record_at, subnets_from_json));
}

std::expected<void, SubnetError> save_subnets(const SubnetStore& store) {
  auto path = subnet_path();
  if (!path) return std::unexpected(SubnetError{SubnetError::Kind::kIo, path.error().message()});
  return save_subnets_to(store, *path);
}

std::expected<void, SubnetError> save_subnets_to(const SubnetStore& store,
                                                 const std::filesystem::path& path) {
  // Writing an unread store would replace seeds that were never loaded, so the refusal comes
  // before the file is touched.
  if (store.unread) {
    return std::unexpected(
        SubnetError{SubnetError::Kind::kIo, unread_store_error(path).message()});
  }
  auto saved = save_store_document(path, subnets_to_json(store), kPrivateFileMode);
  if (!saved) return std::unexpected(SubnetError{SubnetError::Kind::kIo, saved.error().message()});
  return {};
}

// The name is checked before anything is appended, so a refusal leaves the store as it was.
// push_back may move the records, which invalidates pointers obtained earlier from find_subnet or
// create_subnet. Saving is left to the caller.
std::expected<SubnetRecord*, SubnetError> create_subnet(
    SubnetStore& store, std::string_view name, std::span<const uint8_t, kSeedBytes> seed,
    uint64_t epoch) {
  if (find_subnet(store, name) != nullptr) {
    return std::unexpected(SubnetError{SubnetError::Kind::kAlreadyExists, std::string(name)});
  }
  SubnetRecord r;
  r.name = std::string(name);
  r.seed_hex = platform::hex_lower(seed);
  r.epoch = epoch;
  r.created = created_stamp();
  store.subnets.push_back(std::move(r));
  return &store.subnets.back();
}

// Compares names exactly, case included. If a loaded file repeats a name the first record wins, as
// the decoder does not look for duplicates.
const SubnetRecord* find_subnet(const SubnetStore& store, std::string_view name) {
  for (const auto& r : store.subnets) {
    if (r.name == name) return &r;
  }
  return nullptr;
}

SubnetRecord* find_subnet(SubnetStore& store, std::string_view name) {
  for (auto& r : store.subnets) {
    if (r.name == name) return &r;
  }
  return nullptr;
}

std::string created_stamp() { return created_stamp_at(std::chrono::system_clock::now()); }

// duration_cast cuts toward zero: 1.9 s gives `1`, and half a second before 1970 gives `0` even
// without the test for negative values, which catches earlier times.
std::string created_stamp_at(std::chrono::system_clock::time_point now) {
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  if (secs < 0) return "0";
  return std::to_string(secs);
}

}  // namespace qev::store
