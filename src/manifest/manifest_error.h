// Errors of reading a manifest.
#pragma once

#include <cstdint>
#include <string>
#include <variant>

namespace qev::manifest {

// A TOML syntax error or a decoding error, with where in the text it lies
// (line and column from 1; 0 when unknown).
struct ParseError {
  std::string message;  // e.g. "missing field `name`"
  std::uint32_t line = 0;
  std::uint32_t column = 0;

  // "{message} at line {line}, column {column}", or the message alone.
  std::string to_string() const;
  bool operator==(const ParseError&) const = default;
};

struct ManifestError {
  struct Parse {
    ParseError error;
    bool operator==(const Parse&) const = default;
  };
  struct Validation {
    std::string message;
    bool operator==(const Validation&) const = default;
  };
  // For lookups in `profiles` by name; reading never returns it.
  struct UnknownProfile {
    std::string name;
    bool operator==(const UnknownProfile&) const = default;
  };

  std::variant<Parse, Validation, UnknownProfile> value;

  // The variant's name and its content in parentheses, the text quoted:
  // Validation("adapter.name must not be empty").
  std::string debug_string() const;
  bool operator==(const ManifestError&) const = default;
};

}  // namespace qev::manifest
