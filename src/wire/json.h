// The JSON value model of the protocol and a strict reader for frame bodies.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace qev::wire {

// Objects keep their keys in insertion order, so records write their fields
// in declaration order.
using Json = nlohmann::ordered_json;

struct ParseOptions {
  // Most levels of nested arrays and objects; the outermost value is level 1.
  size_t max_depth = 127;
  // Refuse a key repeated in the outermost object. Keys repeated deeper keep
  // their last value, at the place of the first occurrence.
  bool refuse_repeated_top_keys = false;
};

// Parses exactly one JSON value; white space may surround it. A byte-order
// mark, trailing characters, ill-formed UTF-8 and nesting deeper than
// `max_depth` are refused. The error text describes the failure.
std::expected<Json, std::string> parse_json(std::string_view text, const ParseOptions& options = {});

// Compact text of `value`; fails on a string that is not valid UTF-8.
std::expected<std::string, std::string> dump_json(const Json& value);

// How decoding failures describe the value they found: "null",
// "boolean `true`", "integer `-1`", "floating point `24.0`",
// "string \"x\"", "sequence", "map".
std::string describe_json(const Json& value);

}  // namespace qev::wire
