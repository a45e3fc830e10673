// Helpers shared by the manifest tests.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <variant>

#include "manifest/manifest.h"

namespace qev::manifest::testing {

// The smallest valid [adapter] table.
inline constexpr std::string_view kAdapter =
    "[adapter]\nname = \"mock\"\nversion = \"1\"\nmin_qev_core_version = \"0\"\n";

// The same adapter as an inline table, so that root keys may follow it.
inline constexpr std::string_view kInlineAdapter =
    "adapter = { name = \"mock\", version = \"1\", min_qev_core_version = \"0\" }\n";

// A manifest of the smallest adapter followed by `rest` (root keys or tables).
inline std::string with_adapter(std::string_view rest) {
  return std::string(kInlineAdapter) + std::string(rest);
}

// The smallest [adapter] table with further keys of that table.
inline std::string with_adapter_keys(std::string_view rest) {
  return std::string(kAdapter) + std::string(rest);
}

// A shell adapter followed by `rest`.
inline std::string with_shell_adapter(std::string_view rest) {
  return "adapter = { name = 'sh', kind = 'shell', version = '1', min_qev_core_version = '0' }\n" +
         std::string(rest);
}

// The manifest the endpoint scenarios launch "wall-b" from.
inline constexpr std::string_view kScenarioManifest =
    "[adapter]\n"
    "name = \"mock\"\n"
    "kind = \"harness\"\n"
    "version = \"1\"\n"
    "min_qev_core_version = \"0\"\n"
    "\n"
    "[session.self]\n"
    "command = 'cmd /c \"echo EID=%QEV_ENDPOINT_ID%& findstr .\"'\n"
    "\n"
    "[env.QEV_ENDPOINT_ID]\n"
    "direction = \"inject\"\n"
    "value = \"{id}\"\n";

// The same manifest with the POSIX command.
inline constexpr std::string_view kPosixScenarioManifest =
    "[adapter]\n"
    "name = \"mock\"\n"
    "kind = \"harness\"\n"
    "version = \"1\"\n"
    "min_qev_core_version = \"0\"\n"
    "\n"
    "[session.self]\n"
    "command = '/bin/sh -c \"echo EID=$QEV_ENDPOINT_ID; exec grep --line-buffered .\"'\n"
    "\n"
    "[env.QEV_ENDPOINT_ID]\n"
    "direction = \"inject\"\n"
    "value = \"{id}\"\n";

inline Manifest parse_ok(std::string_view text) {
  auto manifest = Manifest::parse(text);
  EXPECT_TRUE(manifest.has_value())
      << text << "\n-> " << (manifest ? "" : manifest.error().debug_string());
  return manifest ? *manifest : Manifest{};
}

// The Parse error of a text that must fail to decode.
inline ParseError parse_error(std::string_view text) {
  auto manifest = Manifest::parse(text);
  if (manifest) {
    ADD_FAILURE() << "decoded, expected a parse error:\n" << text;
    return {};
  }
  auto* parse = std::get_if<ManifestError::Parse>(&manifest.error().value);
  if (parse == nullptr) {
    ADD_FAILURE() << "expected a parse error, got " << manifest.error().debug_string() << "\n"
                  << text;
    return {};
  }
  return parse->error;
}

}  // namespace qev::manifest::testing
