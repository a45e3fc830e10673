/*
 * Builds the failure texts of decoding, each returned as a string for the caller to wrap in its
 * error; describe_json supplies the wording for the value that was found.
 */
#include "wire/record_codec.h"

#include <fmt/format.h>

namespace qev::wire {

std::string invalid_type(const Json& found, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", describe_json(found), expected);
}

std::string invalid_value(const Json& found, std::string_view expected) {
  return fmt::format("invalid value: {}, expected {}", describe_json(found), expected);
}

std::string invalid_length(size_t length, std::string_view expected) {
  return fmt::format("invalid length {}, expected {}", length, expected);
}

std::string missing_field(std::string_view name) { return fmt::format("missing field `{}`", name); }

// The wording depends on the number of names: two give "`a` or `b`", three give "one of `a`, `b`,
// `c`". The names appear in table order.
std::string unknown_variant(std::string_view found, std::span<const std::string_view> names) {
  std::string expected;
  switch (names.size()) {
    case 0: expected = "there are no variants"; break;
    case 1: expected = fmt::format("`{}`", names[0]); break;
    case 2: expected = fmt::format("`{}` or `{}`", names[0], names[1]); break;
    default:
      expected = "one of ";
      for (size_t i = 0; i < names.size(); ++i) {
        if (i > 0) expected += ", ";
        expected += fmt::format("`{}`", names[i]);
      }
  }
  return fmt::format("unknown variant `{}`, expected {}", found, expected);
}

}  // namespace qev::wire
