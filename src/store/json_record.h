// The JSON layer of the store files: a parser that refuses a repeated key in
// the objects that are records (while opaque values keep the last of a
// repeated key), and the decoding of a record given either as an object or
// as an array of its field values in declaration order.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qev::store {

using Json = nlohmann::ordered_json;

// One step from the root of a document to a value inside it.
struct JsonStep {
  bool is_index = false;
  size_t index = 0;
  std::string key;
};

// Whether the object at `path` is a record, whose keys must not repeat.
using RecordAt = bool (*)(std::span<const JsonStep> path);

// How deep the store reads nested arrays and objects.
inline constexpr size_t kMaxJsonDepth = 128;

// Parses `text`; fails on a syntax error, on nesting deeper than
// kMaxJsonDepth levels, and on a key repeated in an object for which
// `record_at` holds. The error text says where ("invalid JSON at line L,
// column C") and never quotes the text: store files hold seeds.
std::expected<Json, std::string> parse_store_json(std::string_view text, RecordAt record_at);

// The deepest nesting of arrays and objects in `value` (0 for a scalar),
// counted without recursion.
size_t json_depth(const Json& value);

enum class FieldRule {
  kRequired,          // must be present, null refused
  kOptional,          // absent when missing or null; its array position must be there
  kTrailingOptional,  // absent when missing or null, also off the end of the array form
  kDefaulted,         // may be left out, also off the end of the array form; null refused
};

struct RecordField {
  std::string_view name;
  FieldRule rule;
};

// The record's fields in declaration order, nullptr for an absent one (a
// missing key, or a null optional). Unknown keys are skipped. `what` names
// the record in error texts.
std::expected<std::vector<const Json*>, std::string> record_fields(
    const Json& value, std::span<const RecordField> fields, std::string_view what);

// Typed reads of one field; `name` is for the error text.
std::expected<std::string, std::string> json_string(const Json& v, std::string_view name);
std::expected<uint64_t, std::string> json_u64(const Json& v, std::string_view name);
std::expected<uint32_t, std::string> json_u32(const Json& v, std::string_view name);
std::expected<bool, std::string> json_bool(const Json& v, std::string_view name);

// JSON equality with the members of objects in any order. Integers compare
// by value whatever their stored sign; an integer never equals a float.
bool json_equal_unordered(const Json& a, const Json& b);

}  // namespace qev::store
