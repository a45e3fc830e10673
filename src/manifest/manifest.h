// An adapter manifest: the TOML document that describes one hostable
// program (a harness or a shell) and how its sessions launch.
//
//   auto manifest = Manifest::parse(text);   // decode, then validate
//   if (!manifest) fmt::print("{}", manifest.error().debug_string());
#pragma once

#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "manifest/manifest_error.h"
#include "manifest/records.h"
#include "manifest/shell.h"
#include "manifest/value.h"

namespace qev::manifest {

struct Manifest {
  Adapter adapter{};
  std::map<std::string, Hook> hooks{};
  Session session{};
  std::map<std::string, EnvVar> env{};  // by variable name, byte order
  std::optional<History> history{};
  std::optional<Digest> digest{};
  std::optional<Inject> inject{};
  // The root key `message-idle-translation-binary`.
  std::optional<IdleTranslationBinary> message_idle_translation_binary{};
  std::optional<Identity> identity{};
  std::optional<Update> update{};
  std::optional<Shell> shell{};
  std::map<std::string, TomlValue> profiles{};
  std::map<std::string, TomlValue> strings{};
  std::vector<Hint> hints{};

  bool operator==(const Manifest&) const = default;

  // Decodes the TOML text (keys exact, unknown keys skipped, first error in
  // document order) and validates it. A decoding or syntax error is
  // ManifestError::Parse; a broken rule is ManifestError::Validation.
  static std::expected<Manifest, ManifestError> parse(std::string_view text);

  // The rules that tie keys together, in a fixed order; the first that fails
  // is returned as ManifestError::Validation.
  std::expected<void, ManifestError> validate() const;
};

}  // namespace qev::manifest
