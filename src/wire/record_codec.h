// The one codec through which every protocol record becomes JSON and back.
//
// A record is a plain struct described by a table of its fields in
// declaration order (a RecordTable). Writing gives an object with the keys in
// that order. Reading accepts an object (keys in any order, unknown keys
// skipped, a missing field takes its default or fails as required) or an
// array of the field values in order. Failure texts name what was found and
// what was expected, e.g. "invalid value: integer `70000`, expected u16" or
// "missing field `session_id`".
//
// A record type R takes part by declaring, next to R,
//     const RecordTable<R>& record_table(std::type_identity<R>);
// and an enumeration E by declaring
//     const EnumTable<E>& enum_table(std::type_identity<E>);
#pragma once

#include <concepts>
#include <cstdint>
#include <expected>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "wire/json.h"

namespace qev::wire {

using DecodeStatus = std::expected<void, std::string>;

// The failure texts of decoding, shared by every field type.
std::string invalid_type(const Json& found, std::string_view expected);
std::string invalid_value(const Json& found, std::string_view expected);
std::string invalid_length(size_t length, std::string_view expected);
std::string missing_field(std::string_view name);
std::string unknown_variant(std::string_view found, std::span<const std::string_view> names);

// What decoding does when a field's key (or array element) is missing.
enum class Missing {
  kRequired,  // fail with "missing field `name`"
  kDefault,   // keep the value the record starts with (absent for optionals)
};

// How an absent optional field, or an empty map, is written.
enum class Write {
  kAlways,        // always written; an absent optional as null
  kOmitIfAbsent,  // an absent optional is left out
  kOmitIfEmpty,   // an empty map or list is left out
};

template <class R>
struct Field {
  std::string_view name;
  Missing missing;
  Write write;
  // Decodes `v` (which may be moved from) into the field of `r`.
  DecodeStatus (*decode)(Json& v, R& r);
  // Adds the field of `r` (which may be moved from) to `obj`, unless omitted.
  void (*encode)(R& r, const Field& row, Json& obj);
};

template <class R>
struct RecordTable {
  std::string_view name;  // "SpawnReq": failures say "struct SpawnReq"
  std::span<const Field<R>> fields;
};

template <class E>
struct EnumTable {
  std::span<const std::string_view> names;  // indexed by the enumerator's value
};

template <class R>
concept Record = requires { { record_table(std::type_identity<R>{}) } -> std::same_as<const RecordTable<R>&>; };

template <class E>
concept Enumeration = std::is_enum_v<E> && requires {
  { enum_table(std::type_identity<E>{}) } -> std::same_as<const EnumTable<E>&>;
};

// ---- values ------------------------------------------------------------

template <class T>
struct ValueCodec;

template <class T>
  requires(std::is_integral_v<T> && !std::is_same_v<T, bool>)
struct ValueCodec<T> {
  static constexpr std::string_view expected() {
    if constexpr (std::is_same_v<T, std::uint64_t>) return "u64";
    else if constexpr (std::is_same_v<T, std::uint32_t>) return "u32";
    else if constexpr (std::is_same_v<T, std::uint16_t>) return "u16";
    else if constexpr (std::is_same_v<T, std::int32_t>) return "i32";
    else if constexpr (std::is_same_v<T, std::int64_t>) return "i64";
    else static_assert(sizeof(T) == 0, "unsupported integer width");
  }
  static DecodeStatus decode(Json& v, T& out) {
    if (v.is_number_unsigned() || (v.is_number_integer() && v.get<std::int64_t>() >= 0)) {
      auto u = v.is_number_unsigned() ? v.get<std::uint64_t>()
                                      : static_cast<std::uint64_t>(v.get<std::int64_t>());
      if (u > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) {
        return std::unexpected(invalid_value(v, expected()));
      }
      out = static_cast<T>(u);
      return {};
    }
    if (v.is_number_integer()) {  // negative
      auto s = v.get<std::int64_t>();
      if constexpr (std::is_unsigned_v<T>) {
        return std::unexpected(invalid_value(v, expected()));
      } else {
        if (s < static_cast<std::int64_t>(std::numeric_limits<T>::min())) {
          return std::unexpected(invalid_value(v, expected()));
        }
        out = static_cast<T>(s);
        return {};
      }
    }
    return std::unexpected(invalid_type(v, expected()));
  }
  static Json encode(T v) { return Json(v); }
};

template <>
struct ValueCodec<bool> {
  static DecodeStatus decode(Json& v, bool& out) {
    if (!v.is_boolean()) return std::unexpected(invalid_type(v, "a boolean"));
    out = v.get<bool>();
    return {};
  }
  static Json encode(bool v) { return Json(v); }
};

template <>
struct ValueCodec<std::string> {
  static DecodeStatus decode(Json& v, std::string& out) {
    if (!v.is_string()) return std::unexpected(invalid_type(v, "a string"));
    out = std::move(v.get_ref<std::string&>());
    return {};
  }
  static Json encode(std::string&& v) { return Json(std::move(v)); }
};

// Any JSON value, kept as it is.
template <>
struct ValueCodec<Json> {
  static DecodeStatus decode(Json& v, Json& out) {
    out = std::move(v);
    return {};
  }
  static Json encode(Json&& v) { return std::move(v); }
};

// Null is absence; any other value is decoded as the inner type.
template <class T>
struct ValueCodec<std::optional<T>> {
  static DecodeStatus decode(Json& v, std::optional<T>& out) {
    if (v.is_null()) {
      out.reset();
      return {};
    }
    T inner{};
    if (auto st = ValueCodec<T>::decode(v, inner); !st) return st;
    out = std::move(inner);
    return {};
  }
  static Json encode(std::optional<T>&& v) {
    if (!v) return Json(nullptr);
    return ValueCodec<T>::encode(std::move(*v));
  }
};

template <class T>
struct ValueCodec<std::vector<T>> {
  static DecodeStatus decode(Json& v, std::vector<T>& out) {
    if (!v.is_array()) return std::unexpected(invalid_type(v, "a sequence"));
    std::vector<T> items;
    items.reserve(v.size());
    for (Json& e : v) {
      T item{};
      if (auto st = ValueCodec<T>::decode(e, item); !st) return st;
      items.push_back(std::move(item));
    }
    out = std::move(items);
    return {};
  }
  static Json encode(std::vector<T>&& v) {
    Json arr = Json::array();
    for (T& e : v) arr.push_back(ValueCodec<T>::encode(std::move(e)));
    return arr;
  }
};

// Keys in ascending byte order, each once.
template <class T>
struct ValueCodec<std::map<std::string, T>> {
  static DecodeStatus decode(Json& v, std::map<std::string, T>& out) {
    if (!v.is_object()) return std::unexpected(invalid_type(v, "a map"));
    std::map<std::string, T> m;
    for (auto& [key, value] : v.get_ref<Json::object_t&>()) {
      T item{};
      if (auto st = ValueCodec<T>::decode(value, item); !st) return st;
      m.insert_or_assign(key, std::move(item));
    }
    out = std::move(m);
    return {};
  }
  static Json encode(std::map<std::string, T>&& v) {
    Json obj = Json::object();
    for (auto& [key, value] : v) obj[key] = ValueCodec<T>::encode(std::move(value));
    return obj;
  }
};

// A bare string naming the value, or an object with that name as its single
// key and null as its value.
template <Enumeration E>
struct ValueCodec<E> {
  static DecodeStatus decode(Json& v, E& out) {
    const auto& names = enum_table(std::type_identity<E>{}).names;
    const std::string* name = nullptr;
    if (v.is_string()) {
      name = &v.get_ref<const std::string&>();
    } else if (v.is_object()) {
      if (v.size() != 1) return std::unexpected(invalid_value(v, "map with a single key"));
      auto& [key, inner] = *v.get_ref<Json::object_t&>().begin();
      name = &key;
      if (!inner.is_null()) {
        for (auto n : names) {
          if (n == key) return std::unexpected(invalid_type(inner, "unit variant"));
        }
      }
    } else {
      return std::unexpected(invalid_type(v, "string or map"));
    }
    for (size_t i = 0; i < names.size(); ++i) {
      if (names[i] == *name) {
        out = static_cast<E>(i);
        return {};
      }
    }
    return std::unexpected(unknown_variant(*name, names));
  }
  static Json encode(E v) { return Json(std::string(enum_name(v))); }
  static std::string_view enum_name(E v) {
    return enum_table(std::type_identity<E>{}).names[static_cast<size_t>(v)];
  }
};

// ---- records -----------------------------------------------------------

template <class R>
DecodeStatus decode_record_into(const RecordTable<R>& table, Json& v, R& out);

template <class R>
Json encode_record(const RecordTable<R>& table, R& r);

template <Record R>
struct ValueCodec<R> {
  static DecodeStatus decode(Json& v, R& out) {
    return decode_record_into(record_table(std::type_identity<R>{}), v, out);
  }
  static Json encode(R&& v) { return encode_record(record_table(std::type_identity<R>{}), v); }
};

namespace detail {

template <class M>
struct MemberOf;
template <class R, class T>
struct MemberOf<T R::*> {
  using Record = R;
  using Type = T;
};

template <class T>
bool is_empty_value(const T& v) {
  if constexpr (requires { v.empty(); }) return v.empty();
  else return false;
}

template <class T>
bool is_absent(const T& v) {
  if constexpr (requires { v.has_value(); }) return !v.has_value();
  else return false;
}

template <auto M>
DecodeStatus decode_member(Json& v, typename MemberOf<decltype(M)>::Record& r) {
  using T = typename MemberOf<decltype(M)>::Type;
  return ValueCodec<T>::decode(v, r.*M);
}

template <auto M>
void encode_member(typename MemberOf<decltype(M)>::Record& r,
                   const Field<typename MemberOf<decltype(M)>::Record>& row, Json& obj) {
  using T = typename MemberOf<decltype(M)>::Type;
  if (row.write == Write::kOmitIfAbsent && is_absent(r.*M)) return;
  if (row.write == Write::kOmitIfEmpty && is_empty_value(r.*M)) return;
  obj.get_ref<Json::object_t&>().emplace(std::string(row.name),
                                         ValueCodec<T>::encode(std::move(r.*M)));
}

}  // namespace detail

// One row of a record's table: field<&SpawnReq::rows>("rows").
template <auto M>
constexpr Field<typename detail::MemberOf<decltype(M)>::Record> field(
    std::string_view name, Missing missing = Missing::kRequired, Write write = Write::kAlways) {
  return {name, missing, write, &detail::decode_member<M>, &detail::encode_member<M>};
}

template <class R>
DecodeStatus decode_record_into(const RecordTable<R>& table, Json& v, R& out) {
  const auto& fields = table.fields;
  R r{};
  if (v.is_object()) {
    std::vector<bool> seen(fields.size(), false);
    for (auto& [key, value] : v.get_ref<Json::object_t&>()) {
      for (size_t i = 0; i < fields.size(); ++i) {
        if (fields[i].name != key) continue;
        if (auto st = fields[i].decode(value, r); !st) return st;
        seen[i] = true;
        break;
      }
    }
    for (size_t i = 0; i < fields.size(); ++i) {
      if (!seen[i] && fields[i].missing == Missing::kRequired) {
        return std::unexpected(missing_field(fields[i].name));
      }
    }
  } else if (v.is_array()) {
    auto& items = v.get_ref<Json::array_t&>();
    for (size_t i = 0; i < fields.size(); ++i) {
      if (i < items.size()) {
        if (auto st = fields[i].decode(items[i], r); !st) return st;
      } else if (fields[i].missing == Missing::kRequired) {
        std::string expected = "struct " + std::string(table.name) + " with " +
                               std::to_string(fields.size()) +
                               (fields.size() == 1 ? " element" : " elements");
        return std::unexpected(invalid_length(items.size(), expected));
      }
    }
    if (items.size() > fields.size()) {
      return std::unexpected(invalid_length(items.size(), "fewer elements in array"));
    }
  } else {
    return std::unexpected(invalid_type(v, "struct " + std::string(table.name)));
  }
  out = std::move(r);
  return {};
}

template <class R>
Json encode_record(const RecordTable<R>& table, R& r) {
  Json obj = Json::object();
  for (const auto& f : table.fields) f.encode(r, f, obj);
  return obj;
}

// ---- the public entry points -------------------------------------------

// The record's JSON object, keys in declaration order. Cannot fail.
template <class R>
  requires std::is_class_v<R>
Json to_json(R r) {
  return ValueCodec<R>::encode(std::move(r));
}

// The record decoded from `v` (an envelope's payload), or the failure text.
// Pass an rvalue to let long texts move instead of being copied.
template <class R>
std::expected<R, std::string> from_json(Json v) {
  R r{};
  if (auto st = ValueCodec<R>::decode(v, r); !st) return std::unexpected(std::move(st.error()));
  return r;
}

}  // namespace qev::wire
