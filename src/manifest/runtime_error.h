// Errors of the template runtime. Only MissingSubstitution arises from the
// operations here; the others name failures of launching sessions.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>

namespace qev::manifest {

struct RuntimeError {
  struct MissingSubstitution {
    std::string key;
    std::string command;
    bool operator==(const MissingSubstitution&) const = default;
  };
  struct EmptyCommand {
    bool operator==(const EmptyCommand&) const = default;
  };
  struct MissingRole {
    std::string role;
    bool operator==(const MissingRole&) const = default;
  };
  struct SpawnFailed {
    std::error_code error;
    bool operator==(const SpawnFailed&) const = default;
  };
  struct TimedOut {
    std::chrono::nanoseconds after;
    std::string command;
    bool operator==(const TimedOut&) const = default;
  };

  std::variant<MissingSubstitution, EmptyCommand, MissingRole, SpawnFailed, TimedOut> value{};

  // The display text, e.g. "no value for substitution key {id} in command: x".
  std::string to_string() const;
  bool operator==(const RuntimeError&) const = default;
};

// MissingSubstitution for an opening brace without a closing one: the key is
// the first 16 characters (not bytes) of the text after the brace.
RuntimeError unclosed_placeholder_error(std::string_view after_brace, std::string_view command);

// MissingSubstitution for a key that has no value.
RuntimeError unknown_key_error(std::string_view key, std::string_view command);

}  // namespace qev::manifest
