/*
 * Turns parsed toml++ nodes into typed values, and mismatches into errors placed at a source
 * position. decode_record matches a table's keys to field specs and calls each spec's decode
 * pointer, which goes through a Codec and, for a nested record, comes back into decode_record. The
 * first failure ends the walk and is passed up unchanged. Members are written as the walk goes, so
 * a record may be partly filled after a failure. to_value stands apart: it accepts whatever node
 * it gets and has no error result.
 */
#include "manifest/decoder.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <limits>
#include <sstream>
#include <tuple>

#include "manifest/text.h"

namespace qev::manifest::decode {

namespace {

// fmt prints 1.0 as `1`, which would read as an integer in an error, so `.0` is added when only
// digits and a minus sign are present. Texts such as `1e+20`, `inf` and `nan` hold other
// characters and stay as they are.
std::string float_text(double value) {
  std::string text = fmt::format("{}", value);
  if (text.find_first_not_of("-0123456789") == std::string::npos) text += ".0";
  return text;
}

template <class T>
std::string streamed(const T& value) {
  std::ostringstream out;
  out << value;
  return out.str();
}

std::string date_time_text(const toml::node& node) {
  if (auto* v = node.as_date()) return streamed(v->get());
  if (auto* v = node.as_time()) return streamed(v->get());
  if (auto* v = node.as_date_time()) return streamed(v->get());
  return {};
}

std::string spellings_text(std::span<const std::string_view> spellings) {
  if (spellings.size() == 1) return fmt::format("`{}`", spellings[0]);
  if (spellings.size() == 2) return fmt::format("`{}` or `{}`", spellings[0], spellings[1]);
  std::string out = "one of ";
  for (std::size_t i = 0; i < spellings.size(); ++i) {
    if (i > 0) out += ", ";
    out += fmt::format("`{}`", spellings[i]);
  }
  return out;
}

// The match is exact, case included. The position returned is what the enum Codec casts to the
// enumeration, so the spellings must stay in value order.
std::optional<std::size_t> find_spelling(std::string_view text,
                                         std::span<const std::string_view> spellings) {
  for (std::size_t i = 0; i < spellings.size(); ++i) {
    if (spellings[i] == text) return i;
  }
  return std::nullopt;
}

// False for a scalar too, so decode_enum's one test refuses both `1` and `[1]` as the value of a
// variant key.
bool is_empty_container(const toml::node& node) {
  if (auto* table = node.as_table()) return table->empty();
  if (auto* array = node.as_array()) return array->empty();
  return false;
}

}  // namespace

ParseError error_at(const toml::node& node, std::string message) {
  const auto& begin = node.source().begin;
  return ParseError{std::move(message), begin.line, begin.column};
}

bool is_date_time(const toml::node& node) {
  return node.is_date() || node.is_time() || node.is_date_time();
}

std::string unexpected(const toml::node& node) {
  if (auto* v = node.as_string()) return "string " + text::quoted(v->get());
  if (auto* v = node.as_integer()) return fmt::format("integer `{}`", v->get());
  if (auto* v = node.as_floating_point())
    return fmt::format("floating point `{}`", float_text(v->get()));
  if (auto* v = node.as_boolean()) return fmt::format("boolean `{}`", v->get());
  if (node.is_table()) return "map";
  if (node.is_array()) return "sequence";
  if (is_date_time(node)) return fmt::format("datetime `{}`", date_time_text(node));
  return "value";
}

ParseError invalid_type(const toml::node& node, std::string_view expected) {
  return error_at(node, fmt::format("invalid type: {}, expected {}", unexpected(node), expected));
}

// Sorts by line, then column, so a key at 2:9 comes before one at 3:1. This decides which of
// several errors is reported first. The returned views and pointers refer into `table`, which must
// outlive them.
std::vector<std::pair<std::string_view, const toml::node*>> entries_in_order(
    const toml::table& table) {
  struct Entry {
    std::uint32_t line;
    std::uint32_t column;
    std::string_view key;
    const toml::node* value;
  };
  std::vector<Entry> entries;
  entries.reserve(table.size());
  for (const auto& [key, value] : table) {
    const auto& at = key.source().begin;
    entries.push_back(Entry{at.line, at.column, key.str(), &value});
  }
  std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    return std::tie(a.line, a.column) < std::tie(b.line, b.column);
  });
  std::vector<std::pair<std::string_view, const toml::node*>> out;
  out.reserve(entries.size());
  for (const Entry& entry : entries) out.emplace_back(entry.key, entry.value);
  return out;
}

std::string expecting_text(const RecordSpec& spec) { return fmt::format("struct {}", spec.name); }

std::string array_length_text(const RecordSpec& spec) {
  return fmt::format("struct {} with {} element{}", spec.name, spec.fields.size(),
                     spec.fields.size() == 1 ? "" : "s");
}

// `record` must point to the very type the spec's fields were built for: the decode pointers cast
// it back from void without a check.
Status decode_record(const toml::node& node, const RecordSpec& spec, void* record) {
  const std::size_t count = spec.fields.size();

  if (const toml::array* array = node.as_array()) {
    for (std::size_t i = 0; i < count; ++i) {
      const FieldSpec& field = spec.fields[i];
      // Elements beyond the last field are ignored. An optional field past the end is skipped, and
      // the length reported is the index of the first required field with no element: for required
      // a, optional b, required c, the array `[1]` gives `invalid length 2`.
      if (i < array->size()) {
        if (auto status = field.decode(*array->get(i), record); !status) return status;
      } else if (field.required) {
        return std::unexpected(error_at(
            node, fmt::format("invalid length {}, expected {}", i, array_length_text(spec))));
      }
    }
    return {};
  }

  const toml::table* table = node.as_table();
  // A date-time gets past this test with `table` still null. It then supplies no keys, so it fails
  // on the first required field, or succeeds with the defaults when there is none.
  if (table == nullptr && !is_date_time(node)) {
    return std::unexpected(invalid_type(node, expecting_text(spec)));
  }

  // Every record has a handful of keys; a bit per field is plenty.
  std::vector<bool> set(count, false);
  if (table != nullptr) {
    for (auto [key, value] : entries_in_order(*table)) {
      auto it = std::find_if(spec.fields.begin(), spec.fields.end(),
                             [&](const FieldSpec& f) { return f.key == key; });
      if (it == spec.fields.end()) continue;  // not ours: skipped unread
      const auto i = static_cast<std::size_t>(it - spec.fields.begin());
      if (set[i]) {
        return std::unexpected(error_at(*value, fmt::format("duplicate field `{}`", key)));
      }
      if (auto status = it->decode(*value, record); !status) return status;
      set[i] = true;
    }
  }
  // Runs only after the present keys have decoded, so a bad value is reported ahead of a missing
  // key. The error points at the record itself, since an absent key has no position.
  for (std::size_t i = 0; i < count; ++i) {
    if (!set[i] && spec.fields[i].required) {
      return std::unexpected(error_at(node, fmt::format("missing field `{}`", spec.fields[i].key)));
    }
  }
  return {};
}

// `index` is written only on success. For AdapterKind, both `"shell"` and `{ shell = {} }` give 1.
Status decode_enum(const toml::node& node, std::string_view enum_name,
                   std::span<const std::string_view> spellings, std::size_t& index) {
  auto unknown = [&](const toml::node& at, std::string_view text) {
    return std::unexpected(error_at(
        at, fmt::format("unknown variant `{}`, expected {}", text, spellings_text(spellings))));
  };

  if (auto* text = node.as_string()) {
    auto found = find_spelling(text->get(), spellings);
    if (!found) return unknown(node, text->get());
    index = *found;
    return {};
  }

  if (auto* table = node.as_table()) {
    // Must precede the use of begin(): an empty table has no entry to read and fails here with
    // `found 0 elements`.
    if (table->size() != 1) {
      return std::unexpected(
          error_at(node, fmt::format("wanted exactly 1 element, found {} elements for enum {}",
                                     table->size(), enum_name)));
    }
    const auto entry = *table->begin();
    const toml::key& key = entry.first;
    const toml::node& value = entry.second;
    auto found = find_spelling(key.str(), spellings);
    if (!found) return unknown(node, key.str());
    // The variants carry no data, so the key's value may only be an empty table or array. `{ shell
    // = 1 }` is reported as integer `1`, `{ shell = [1] }` as a `non-empty sequence`.
    if (!is_empty_container(value)) {
      return std::unexpected(error_at(
          value, fmt::format("invalid type: {}, expected an empty table or array for unit "
                             "variant `{}` of enum {}",
                             value.is_table() || value.is_array() ? "non-empty " + unexpected(value)
                                                                  : unexpected(value),
                             key.str(), enum_name)));
    }
    index = *found;
    return {};
  }

  return std::unexpected(
      invalid_type(node, fmt::format("a string or table for enum {}", enum_name)));
}

// Nothing is converted: an integer or boolean is refused, not turned into text, and `out` keeps
// its old value on failure.
Status Codec<std::string>::decode(const toml::node& node, std::string& out) {
  const auto* text = node.as_string();
  if (text == nullptr) return std::unexpected(invalid_type(node, "a string"));
  out = text->get();
  return {};
}

Status Codec<bool>::decode(const toml::node& node, bool& out) {
  const auto* flag = node.as_boolean();
  if (flag == nullptr) return std::unexpected(invalid_type(node, "a boolean"));
  out = flag->get();
  return {};
}

namespace {

template <class T>
Status decode_unsigned(const toml::node& node, T& out, std::string_view type_name) {
  const auto* integer = node.as_integer();
  if (integer == nullptr) return std::unexpected(invalid_type(node, type_name));
  const std::int64_t value = integer->get();
  // The sign is tested first because the cast would turn -1 into a huge positive number. For u32,
  // 4294967295 passes and 4294967296 fails. For u64 only the sign matters, as a TOML integer
  // arrives as a signed 64-bit value.
  if (value < 0 || static_cast<std::uint64_t>(value) > std::numeric_limits<T>::max()) {
    return std::unexpected(
        error_at(node, fmt::format("invalid value: integer `{}`, expected {}", value, type_name)));
  }
  out = static_cast<T>(value);
  return {};
}

TomlDate to_date(const toml::date& d) { return TomlDate{d.year, d.month, d.day}; }

TomlTime to_time(const toml::time& t) { return TomlTime{t.hour, t.minute, t.second, t.nanosecond}; }

}  // namespace

Status Codec<std::uint64_t>::decode(const toml::node& node, std::uint64_t& out) {
  return decode_unsigned(node, out, "u64");
}

Status Codec<std::uint32_t>::decode(const toml::node& node, std::uint32_t& out) {
  return decode_unsigned(node, out, "u32");
}

// Copies a node and everything below it, recursing through arrays and tables, so the result does
// not depend on the parsed document staying alive.
TomlValue to_value(const toml::node& node) {
  if (auto* v = node.as_string()) return TomlValue{v->get()};
  if (auto* v = node.as_integer()) return TomlValue{v->get()};
  if (auto* v = node.as_floating_point()) return TomlValue{v->get()};
  if (auto* v = node.as_boolean()) return TomlValue{v->get()};
  // A lone date fills only the date part and a lone time only the time part; the remaining parts
  // are left value-initialised.
  if (auto* v = node.as_date()) return TomlValue{TomlDateTime{to_date(v->get()), {}, {}}};
  if (auto* v = node.as_time()) return TomlValue{TomlDateTime{{}, to_time(v->get()), {}}};
  if (auto* v = node.as_date_time()) {
    const toml::date_time& dt = v->get();
    TomlDateTime out{to_date(dt.date), to_time(dt.time), {}};
    // Set only when the text gives an offset. toml++ counts it in minutes, so `+02:00` becomes
    // 120.
    if (dt.offset) out.offset_minutes = dt.offset->minutes;
    return TomlValue{out};
  }
  if (auto* array = node.as_array()) {
    TomlValue::Array out;
    out.reserve(array->size());
    for (const toml::node& element : *array) out.push_back(to_value(element));
    return TomlValue{std::move(out)};
  }
  // A node that matches none of the kinds tested also ends here and becomes an empty table.
  TomlValue::Table out;
  if (auto* table = node.as_table()) {
    for (const auto& [key, value] : *table) out.emplace(std::string(key.str()), to_value(value));
  }
  return TomlValue{std::move(out)};
}

}  // namespace qev::manifest::decode
