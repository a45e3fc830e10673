/*
 * Reads, checks and rewrites info.json. parse_store_json turns the text into a tree, record_fields
 * lines its members up in table order, and info_from_json picks them up by index; info_to_json
 * goes the other way. Changes go through update_info, which holds the lock from the read to the
 * write, while read_info and write_info take no lock themselves. Keys outside the table are not
 * kept in InfoJson, so a rewrite drops them.
 */
#include "store/info.h"

#include <array>

#include "platform/file_lock.h"
#include "platform/file_ops.h"
#include "store/atomic_write.h"
#include "store/read_file.h"

namespace qev::store {
namespace {

constexpr int kReadAttempts = 5;
constexpr std::string_view kAbsentText = "info.json absent or unreadable";

// An entry's position is both its place in the array form and the index info_from_json uses, so a
// reordering must be made in both places and in kVelmarIndex. New fields belong at the end as
// trailing ones: an array of nine values reaches the last kOptional entry and is accepted, and
// requiring more would refuse arrays that pass today.
constexpr std::array<RecordField, 20> kInfoFields{{
    {"id", FieldRule::kRequired},
    {"started", FieldRule::kRequired},
    {"pid", FieldRule::kRequired},
    {"session_id", FieldRule::kRequired},
    {"state", FieldRule::kRequired},
    {"parent_pid", FieldRule::kOptional},
    {"cwd", FieldRule::kOptional},
    {"status", FieldRule::kOptional},
    {"last_active_ms", FieldRule::kOptional},
    {"driven_by", FieldRule::kTrailingOptional},
    {"viewer_count", FieldRule::kTrailingOptional},
    {"rest_state", FieldRule::kTrailingOptional},
    {"dormant_since_ms", FieldRule::kTrailingOptional},
    {"auto_suspend_after_ms", FieldRule::kTrailingOptional},
    {"resources", FieldRule::kTrailingOptional},
    {"home_subnet", FieldRule::kTrailingOptional},
    {"adapter", FieldRule::kTrailingOptional},
    {"velmar_host_error", FieldRule::kTrailingOptional},
    {"controllable", FieldRule::kTrailingOptional},
    {"input_backpressure", FieldRule::kTrailingOptional},
}};
// Place of velmar_host_error in kInfoFields, for the array form, where there is no key to compare.
constexpr size_t kVelmarIndex = 17;

constexpr std::array<RecordField, 3> kVelmarFields{{
    {"reason", FieldRule::kRequired},
    {"ts", FieldRule::kRequired},
    {"attempts", FieldRule::kRequired},
}};

// Picks the objects in which a repeated key is an error: the top-level one and the one in
// velmar_host_error, found by key or by index. An object elsewhere, for instance under an unknown
// key, is opaque and may repeat its keys.
bool info_record_at(std::span<const JsonStep> path) {
  if (path.empty()) return true;
  if (path.size() != 1) return false;
  return path[0].is_index ? path[0].index == kVelmarIndex : path[0].key == "velmar_host_error";
}

// The integer form is tried first. 4294967295 becomes a number and "12" stays a string, while
// 4294967296, -1 and 1.5 fit neither form and are refused.
std::expected<PidValue, std::string> pid_from_json(const Json& v) {
  if (auto n = json_u32(v, "pid")) return PidValue(*n);
  if (v.is_string()) return PidValue(v.get<std::string>());
  return std::unexpected(std::string("data did not match any variant of untagged enum PidValue"));
}

std::expected<VelmarHostError, std::string> velmar_from_json(const Json& v) {
  // All three fields are required, so after this check none of the pointers dereferenced below is
  // null. A JSON null still gets through and is refused by the typed readers.
  auto f = record_fields(v, kVelmarFields, "velmar_host_error");
  if (!f) return std::unexpected(f.error());
  auto reason = json_string(*(*f)[0], "reason");
  if (!reason) return std::unexpected(reason.error());
  auto ts = json_string(*(*f)[1], "ts");
  if (!ts) return std::unexpected(ts.error());
  auto attempts = json_u32(*(*f)[2], "attempts");
  if (!attempts) return std::unexpected(attempts.error());
  return VelmarHostError{std::move(*reason), std::move(*ts), *attempts};
}

// Reads an optional field with `read` when present; keeps the first error.
template <typename T, typename Read>
void read_opt(const Json* v, std::string_view name, std::optional<T>& out, Read read,
              std::string& error) {
  // A null pointer means the field is absent and leaves `out` as it was. Once an error is set the
  // remaining calls do nothing, which lets info_from_json run through its whole list and test the
  // error once at the end.
  if (v == nullptr || !error.empty()) return;
  auto r = read(*v, name);
  if (r) {
    out = std::move(*r);
  } else {
    error = r.error();
  }
}

template <typename T, typename Read>
void read_req(const Json* v, std::string_view name, T& out, Read read, std::string& error) {
  // Goes through an optional so that read_opt does the work, and `out` is assigned only on
  // success. record_fields has already refused a missing required field.
  std::optional<T> tmp;
  read_opt(v, name, tmp, read, error);
  if (tmp) out = std::move(*tmp);
}

}  // namespace

Json info_to_json(const InfoJson& info) {
  Json j = Json::object();
  j["id"] = info.id;
  j["started"] = info.started;
  if (const auto* n = std::get_if<uint32_t>(&info.pid)) {
    j["pid"] = *n;
  } else {
    j["pid"] = std::get<std::string>(info.pid);
  }
  j["session_id"] = info.session_id;
  j["state"] = info.state;
  // An empty optional writes no key at all, not a null; on reading, both count as absent.
  auto put = [&](const char* key, const auto& field) {
    if (field) j[key] = *field;
  };
  put("parent_pid", info.parent_pid);
  put("cwd", info.cwd);
  put("status", info.status);
  put("last_active_ms", info.last_active_ms);
  put("driven_by", info.driven_by);
  put("viewer_count", info.viewer_count);
  put("rest_state", info.rest_state);
  put("dormant_since_ms", info.dormant_since_ms);
  put("auto_suspend_after_ms", info.auto_suspend_after_ms);
  put("resources", info.resources);
  put("home_subnet", info.home_subnet);
  put("adapter", info.adapter);
  if (const auto& e = info.velmar_host_error) {
    Json ej = Json::object();
    ej["reason"] = e->reason;
    ej["ts"] = e->ts;
    ej["attempts"] = e->attempts;
    j["velmar_host_error"] = std::move(ej);
  }
  put("controllable", info.controllable);
  put("input_backpressure", info.input_backpressure);
  return j;
}

std::expected<InfoJson, std::string> info_from_json(const Json& v) {
  auto f = record_fields(v, kInfoFields, "info.json");
  if (!f) return std::unexpected(f.error());
  const auto& x = *f;
  InfoJson info;
  std::string err;
  read_req(x[0], "id", info.id, json_string, err);
  read_req(x[1], "started", info.started, json_string, err);
  // The lambda drops the name argument because pid_from_json supplies its own.
  read_req(x[2], "pid", info.pid, [](const Json& j, std::string_view) { return pid_from_json(j); },
           err);
  read_req(x[3], "session_id", info.session_id, json_string, err);
  read_req(x[4], "state", info.state, json_string, err);
  read_opt(x[5], "parent_pid", info.parent_pid, json_u32, err);
  read_opt(x[6], "cwd", info.cwd, json_string, err);
  read_opt(x[7], "status", info.status, json_string, err);
  read_opt(x[8], "last_active_ms", info.last_active_ms, json_u64, err);
  read_opt(x[9], "driven_by", info.driven_by, json_string, err);
  read_opt(x[10], "viewer_count", info.viewer_count, json_u32, err);
  read_opt(x[11], "rest_state", info.rest_state, json_string, err);
  read_opt(x[12], "dormant_since_ms", info.dormant_since_ms, json_u64, err);
  read_opt(x[13], "auto_suspend_after_ms", info.auto_suspend_after_ms, json_u64, err);
  read_opt(x[14], "resources", info.resources, json_string, err);
  read_opt(x[15], "home_subnet", info.home_subnet, json_string, err);
  read_opt(x[16], "adapter", info.adapter, json_string, err);
  read_opt(x[17], "velmar_host_error", info.velmar_host_error,
           [](const Json& j, std::string_view) { return velmar_from_json(j); }, err);
  read_opt(x[18], "controllable", info.controllable, json_bool, err);
  read_opt(x[19], "input_backpressure", info.input_backpressure, json_bool, err);
  if (!err.empty()) return std::unexpected(err);
  return info;
}

std::expected<InfoJson, std::string> parse_info(std::string_view text) {
  // Repeated keys must be caught during parsing, as the finished tree holds each key once.
  auto doc = parse_store_json(text, info_record_at);
  if (!doc) return std::unexpected(doc.error());
  return info_from_json(*doc);
}

std::optional<InfoJson> read_info(const std::filesystem::path& folder) {
  auto path = folder / "info.json";
  // The tries follow one another without a pause. Text that does not parse is retried like a
  // failed read, which helps when another program was caught halfway through writing.
  for (int i = 0; i < kReadAttempts; ++i) {
    auto text = read_file(path);
    if (!text) continue;
    if (auto info = parse_info(*text)) return std::move(*info);
  }
  return std::nullopt;
}

std::expected<void, IoError> write_info(const std::filesystem::path& folder,
                                        const InfoJson& info) {
  std::string text;
  try {
    // dump throws on a string that is not valid UTF-8. Turning that into an error here leaves the
    // existing file as it was.
    text = info_to_json(info).dump();
  } catch (const Json::exception& ex) {
    return std::unexpected(IoError::with_text(std::errc::invalid_argument, ex.what()));
  }
  auto path = folder / "info.json";
  // The file belongs to others: the replacement keeps its permissions.
  platform::FileMode mode = kPublicFileMode;
  platform::file_mode(path, mode);
  // Status changes often and is rebuilt at will: it is not worth waiting on
  // the device for each change.
  return atomic_write(path, text, WriteOptions{.mode = mode, .durability = Durability::kBuffered});
}

std::expected<void, IoError> update_info(const std::filesystem::path& folder,
                                         const std::function<void(InfoJson&)>& change) {
  // The lock sits on a file of its own because info.json is replaced by the write, and a lock on
  // the old file would not hold back someone who opens the new one. `lock` has to stay in scope
  // until write_info returns.
  auto lock = platform::FileLock::acquire(folder / ".info.lock");
  if (!lock) return std::unexpected(IoError::from(lock.error()));
  auto info = read_info(folder);
  if (!info) {
    return std::unexpected(
        IoError::with_text(std::errc::no_such_file_or_directory, std::string(kAbsentText)));
  }
  // Runs with the lock held, so `change` must not call update_info or one of the setters for the
  // same folder.
  change(*info);
  return write_info(folder, *info);
}

std::expected<void, IoError> set_driven_by(const std::filesystem::path& folder,
                                           std::optional<std::string> name) {
  // `change` runs at most once and before update_info returns, so capturing by reference and
  // moving `name` out are both fine.
  return update_info(folder, [&](InfoJson& info) { info.driven_by = std::move(name); });
}

std::expected<void, IoError> set_viewer_count(const std::filesystem::path& folder,
                                              uint32_t count) {
  return update_info(folder, [&](InfoJson& info) {
    info.viewer_count = count > 0 ? std::optional<uint32_t>(count) : std::nullopt;
  });
}

std::expected<void, IoError> set_input_backpressure(const std::filesystem::path& folder,
                                                    bool on) {
  return update_info(folder, [&](InfoJson& info) {
    // Off is stored as an absent field, so a later read sees nullopt and not false.
    info.input_backpressure = on ? std::optional<bool>(true) : std::nullopt;
  });
}

}  // namespace qev::store
