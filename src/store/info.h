// The status file info.json of a hosted identity. It is created and mostly
// kept by others; the broker changes three of its fields, each change a
// read-change-write of the whole file under an exclusive lock on
// ".info.lock" beside it, so changes from threads and processes that take
// the lock never overwrite one another. info.json is never created here.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <variant>

#include "store/error.h"
#include "store/json_record.h"

namespace qev::store {

// A process id as a JSON integer (0..4294967295) or a string, written back
// in the form it was read in.
using PidValue = std::variant<uint32_t, std::string>;

struct VelmarHostError {
  std::string reason;
  std::string ts;
  uint32_t attempts = 0;
  bool operator==(const VelmarHostError&) const = default;
};

struct InfoJson {
  std::string id;
  std::string started;
  PidValue pid;
  std::string session_id;
  std::string state;
  std::optional<uint32_t> parent_pid;
  std::optional<std::string> cwd;
  std::optional<std::string> status;
  std::optional<uint64_t> last_active_ms;
  std::optional<std::string> driven_by;
  std::optional<uint32_t> viewer_count;
  std::optional<std::string> rest_state;
  std::optional<uint64_t> dormant_since_ms;
  std::optional<uint64_t> auto_suspend_after_ms;
  std::optional<std::string> resources;
  std::optional<std::string> home_subnet;
  std::optional<std::string> adapter;
  std::optional<VelmarHostError> velmar_host_error;
  std::optional<bool> controllable;
  std::optional<bool> input_backpressure;
  bool operator==(const InfoJson&) const = default;
};

// The compact form, fields in order, absent ones left out.
Json info_to_json(const InfoJson& info);
// An object (unknown keys skipped, a repeated key refused) or an array of at
// least the first nine field values.
std::expected<InfoJson, std::string> info_from_json(const Json& v);
std::expected<InfoJson, std::string> parse_info(std::string_view text);

// <folder>/info.json decoded, trying 5 times in a row; nothing when all fail.
std::optional<InfoJson> read_info(const std::filesystem::path& folder);
std::expected<void, IoError> write_info(const std::filesystem::path& folder, const InfoJson& info);
// Under the lock: read, apply `change`, write. Fails with "info.json absent
// or unreadable" (and creates no info.json) when there is nothing to change.
std::expected<void, IoError> update_info(const std::filesystem::path& folder,
                                         const std::function<void(InfoJson&)>& change);

// The broker's three changes. No name, a count of 0 and off each remove
// the field (0 and false are never written).
std::expected<void, IoError> set_driven_by(const std::filesystem::path& folder,
                                           std::optional<std::string> name);
std::expected<void, IoError> set_viewer_count(const std::filesystem::path& folder,
                                              uint32_t count);
std::expected<void, IoError> set_input_backpressure(const std::filesystem::path& folder, bool on);

}  // namespace qev::store
