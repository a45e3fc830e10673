/*
 * Renders manifest errors as text, with the message quoted and escaped in the debug form.
 */
#include "manifest/manifest_error.h"

#include <fmt/format.h>

#include "manifest/text.h"

namespace qev::manifest {

std::string ParseError::to_string() const {
  if (line == 0) return message;
  return fmt::format("{} at line {}, column {}", message, line, column);
}

std::string ManifestError::debug_string() const {
  if (auto* e = std::get_if<Parse>(&value)) {
    return fmt::format("Parse({})", text::quoted(e->error.to_string()));
  }
  if (auto* e = std::get_if<Validation>(&value)) {
    return fmt::format("Validation({})", text::quoted(e->message));
  }
  // Both other alternatives have returned above; a new alternative needs its own branch, or
  // std::get throws here.
  const auto& e = std::get<UnknownProfile>(value);
  return fmt::format("UnknownProfile({})", text::quoted(e.name));
}

}  // namespace qev::manifest
