// Preparing the launch of a harness endpoint from its adapter's manifest:
// which role runs, its argument vector, its environment and its translation
// binary. Pure: it starts nothing.
#pragma once

#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "manifest/manifest.h"

namespace qev::manifest {

struct HarnessSpawnPlan {
  std::vector<std::string> argv{};           // never empty: program, then arguments
  std::map<std::string, std::string> env{};  // by variable name
  std::optional<std::string> translation_binary{};
  bool operator==(const HarnessSpawnPlan&) const = default;
};

// Picks `session.resume` when resuming and it is present, else
// `session.self`; expands its command and every injected [env] value with the
// variables id and session_name (the endpoint id), adapter_name and
// session_id. Errors are texts meant for the person bringing the endpoint up.
std::expected<HarnessSpawnPlan, std::string> prepare_harness_spawn(std::string_view endpoint_id,
                                                                   std::string_view adapter_name,
                                                                   std::string_view session_id,
                                                                   const Manifest& manifest,
                                                                   bool resume);

// "adapter '{}' declares no [session.self] — nothing to bring up"
std::string missing_role_error(std::string_view adapter_name);

}  // namespace qev::manifest
