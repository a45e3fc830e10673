/*
 * Turns a parsed manifest into a launch plan or an error text. The adapter's kind is checked
 * first, then a role is chosen, and its command and the injected environment are expanded from one
 * shared set of variables. The first failure returns at once, so the caller gets a whole plan or
 * none.
 */
#include "manifest/harness_spawn.h"

#include <fmt/format.h>

#include "manifest/command_template.h"

namespace qev::manifest {

std::string missing_role_error(std::string_view adapter_name) {
  return fmt::format("adapter '{}' declares no [session.self] \u2014 nothing to bring up",
                     adapter_name);
}

std::expected<HarnessSpawnPlan, std::string> prepare_harness_spawn(std::string_view endpoint_id,
                                                                   std::string_view adapter_name,
                                                                   std::string_view session_id,
                                                                   const Manifest& manifest,
                                                                   bool resume) {
  if (manifest.adapter.kind != AdapterKind::kHarness) {
    return std::unexpected(fmt::format(
        "adapter '{}' is kind={}, not a harness \u2014 `qev endpoint run` brings up harness "
        "endpoints",
        adapter_name, debug_name(manifest.adapter.kind)));
  }

  const Session& session = manifest.session;
  const SessionRole* role = nullptr;
  // With resume=true a missing `resume` role falls back to `self`. With resume=false a manifest
  // holding just `resume` ends in the missing-role error.
  if (resume && session.resume) {
    role = &*session.resume;
  } else if (session.self) {
    role = &*session.self;
  }
  if (role == nullptr) return std::unexpected(missing_role_error(adapter_name));

  const TemplateVars vars{
      {"id", std::string(endpoint_id)},
      {"adapter_name", std::string(adapter_name)},
      {"session_id", std::string(session_id)},
      {"session_name", std::string(endpoint_id)},
  };

  HarnessSpawnPlan plan;
  auto argv = expand_command(role->command, vars);
  if (!argv) return std::unexpected(argv.error().to_string());
  // Keeps the plan's promise that argv has at least the program name, even when expansion succeeds
  // but yields no words.
  if (argv->empty()) return std::unexpected(std::string("empty session command"));
  plan.argv = std::move(*argv);

  for (const auto& [name, var] : manifest.env) {
    // The value test guards the dereference below; a Manifest built in code may not have passed
    // validate().
    if (var.direction != EnvDirection::kInject || !var.value) continue;
    auto value = expand_template(*var.value, vars);
    if (!value) return std::unexpected(value.error().to_string());
    plan.env.emplace(name, std::move(*value));
  }

  if (manifest.message_idle_translation_binary) {
    plan.translation_binary = manifest.message_idle_translation_binary->path;
  }
  return plan;
}

}  // namespace qev::manifest
