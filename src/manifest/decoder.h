// The one decoder used for every table of a manifest (internal).
//
// A record is described by a field table: its name and, in key order, each
// key with whether it is required and how to decode its value into the
// record's member. decode_record() walks a table's keys in document order
// (toml++ iterates sorted; the order comes back from source positions),
// skips keys no field claims, then reports the first missing required key
// in key order. The array form reads the same fields by position.
//
// Member types decode through Codec<T>: texts, flags, unsigned integers,
// enumerations (a spelling, or a table whose one key is the spelling), lists,
// maps by name, dynamic values, optionals and records.
#pragma once

#include "manifest/toml_reader.h"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "manifest/enums.h"
#include "manifest/manifest_error.h"
#include "manifest/value.h"

namespace qev::manifest::decode {

using Status = std::expected<void, ParseError>;

// --- error texts -------------------------------------------------------------

ParseError error_at(const toml::node& node, std::string message);
// What was found, as errors name it: string "x", integer `1`, map, ...
std::string unexpected(const toml::node& node);
// "invalid type: {found}, expected {expected}"
ParseError invalid_type(const toml::node& node, std::string_view expected);
bool is_date_time(const toml::node& node);

// A table's entries in the order of their first appearance in the text.
std::vector<std::pair<std::string_view, const toml::node*>> entries_in_order(
    const toml::table& table);

// --- records -----------------------------------------------------------------

struct FieldSpec {
  std::string_view key;
  bool required;
  Status (*decode)(const toml::node& value, void* record);
};

struct RecordSpec {
  std::string_view name;  // "Adapter": errors say "struct Adapter"
  std::span<const FieldSpec> fields;
};

// "struct Adapter"
std::string expecting_text(const RecordSpec& spec);
// "struct Adapter with 7 elements" ("element" for a one-key record)
std::string array_length_text(const RecordSpec& spec);

// Decodes `node` (table, array, or a date-time read as a table of one
// unknown key) into `record`, whose members already hold their defaults.
Status decode_record(const toml::node& node, const RecordSpec& spec, void* record);

// Each record's field table; specialised next to the records' definitions.
template <class R>
const RecordSpec& record_spec();

// --- values ------------------------------------------------------------------

// Decodes `index` from a string spelling or a single-key table.
Status decode_enum(const toml::node& node, std::string_view enum_name,
                   std::span<const std::string_view> spellings, std::size_t& index);

TomlValue to_value(const toml::node& node);

// Records: every type without a specialisation below.
template <class T>
struct Codec {
  static Status decode(const toml::node& node, T& out) {
    out = T{};
    return decode_record(node, record_spec<T>(), &out);
  }
};

template <>
struct Codec<std::string> {
  static Status decode(const toml::node& node, std::string& out);
};

template <>
struct Codec<bool> {
  static Status decode(const toml::node& node, bool& out);
};

template <>
struct Codec<std::uint64_t> {
  static Status decode(const toml::node& node, std::uint64_t& out);
};

template <>
struct Codec<std::uint32_t> {
  static Status decode(const toml::node& node, std::uint32_t& out);
};

template <>
struct Codec<TomlValue> {
  static Status decode(const toml::node& node, TomlValue& out) {
    out = to_value(node);
    return {};
  }
};

template <class E>
requires std::is_enum_v<E>
struct Codec<E> {
  static Status decode(const toml::node& node, E& out) {
    std::size_t index = 0;
    auto status = decode_enum(node, EnumSpellings<E>::kName, EnumSpellings<E>::kValues, index);
    if (status) out = static_cast<E>(index);
    return status;
  }
};

template <class T>
struct Codec<std::optional<T>> {
  static Status decode(const toml::node& node, std::optional<T>& out) {
    T value{};
    auto status = Codec<T>::decode(node, value);
    if (status) out = std::move(value);
    return status;
  }
};

template <class T>
struct Codec<std::vector<T>> {
  static Status decode(const toml::node& node, std::vector<T>& out) {
    const toml::array* array = node.as_array();
    if (array == nullptr) return std::unexpected(invalid_type(node, "a sequence"));
    out.clear();
    out.reserve(array->size());
    for (const toml::node& element : *array) {
      T value{};
      if (auto status = Codec<T>::decode(element, value); !status) return status;
      out.push_back(std::move(value));
    }
    return {};
  }
};

template <class T>
struct Codec<std::map<std::string, T>> {
  static Status decode(const toml::node& node, std::map<std::string, T>& out) {
    const toml::table* table = node.as_table();
    if (table == nullptr) return std::unexpected(invalid_type(node, "a map"));
    out.clear();
    for (auto [name, value_node] : entries_in_order(*table)) {
      T value{};
      if (auto status = Codec<T>::decode(*value_node, value); !status) return status;
      out.insert_or_assign(std::string(name), std::move(value));
    }
    return {};
  }
};

// --- field tables ------------------------------------------------------------

template <class M>
struct MemberTraits;

template <class R, class T>
struct MemberTraits<T R::*> {
  using Record = R;
  using Value = T;
};

// A field whose absence leaves the member as initialised (a default or an
// empty optional).
template <auto Member>
constexpr FieldSpec field(std::string_view key, bool required = false) {
  using Traits = MemberTraits<decltype(Member)>;
  return FieldSpec{key, required, [](const toml::node& value, void* record) -> Status {
                     auto& target = static_cast<typename Traits::Record*>(record)->*Member;
                     return Codec<typename Traits::Value>::decode(value, target);
                   }};
}

// A field whose absence fails with "missing field `key`".
template <auto Member>
constexpr FieldSpec required(std::string_view key) {
  return field<Member>(key, true);
}

}  // namespace qev::manifest::decode
