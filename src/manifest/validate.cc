// Manifest::validate: the rules that tie keys together, checked in a fixed
// order; only the first failure is reported. Optional keys count as present
// whatever their value; only the blank tests look inside texts.

#include <fmt/format.h>

#include "manifest/manifest.h"
#include "manifest/text.h"

namespace qev::manifest {

namespace {

// Gives every rule the same error kind, so a check is a single return.
std::expected<void, ManifestError> fail(std::string message) {
  return std::unexpected(ManifestError{ManifestError::Validation{std::move(message)}});
}

}  // namespace

std::expected<void, ManifestError> Manifest::validate() const {
  // Checked first because later messages identify the adapter by this name.
  if (text::is_blank(adapter.name)) return fail("adapter.name must not be empty");
  if (text::is_blank(adapter.version)) {
    return fail(fmt::format("adapter '{}': version must not be empty", adapter.name));
  }

  // Together with the next check this ties the section to the kind: a shell adapter has [shell], a
  // harness adapter does not.
  if (adapter.kind == AdapterKind::kShell && !shell) {
    return fail(fmt::format("shell adapter '{}' is missing its [shell] section", adapter.name));
  }
  if (adapter.kind == AdapterKind::kHarness && shell) {
    return fail(fmt::format(
        "harness adapter '{}' must not declare a [shell] section (set kind = \"shell\")",
        adapter.name));
  }

  if (shell) {
    if (shell->tunnel.protocol && !shell->tunnel.enable) {
      return fail(
          "[shell.tunnel]: `protocol` label needs `enable = true` \u2014 the label only "
          "describes an enabled tunnel's opaque wire");
    }
    // The map iterates in byte order of the names, so with several offenders the same one is
    // reported on each run.
    for (const auto& [name, capability] : shell->capabilities) {
      if (capability.class_key && capability.require_approval == ShellApproval::kNone) {
        return fail(
            fmt::format("[shell.capabilities.{}]: `class_key` needs a gated `require_approval` "
                        "(remembered|always) \u2014 a class key only scopes a grant",
                        name));
      }
    }
  }

  if (history) {
    if (history->strategy == HistoryStrategy::kFetcher && !history->fetcher) {
      return fail("[history] strategy = \"fetcher\" requires `fetcher`");
    }
    // Either key missing is enough to fail, since this strategy needs the pair.
    if (history->strategy == HistoryStrategy::kLocateNormalize &&
        (!history->locate_template || !history->normalize_command)) {
      return fail(
          "[history] strategy = \"locate_normalize\" requires both `locate_template` and "
          "`normalize_command`");
    }
  }

  if (digest) {
    if (text::is_blank(digest->extractor)) {
      return fail("[digest] requires a non-empty `extractor` command");
    }
    // The history's strategy is not consulted: a "fetcher" history that also sets
    // `locate_template` satisfies this rule.
    if (!digest->source && !(history && history->locate_template)) {
      return fail(
          "[digest] needs `source` (own-source) or a [history] `locate_template` to read from "
          "(a log-less adapter pushes via `api digest-entry` and declares no [digest])");
    }
    // An absent key passes and an explicit 0 fails, so the smallest accepted value is 1.
    if (digest->window_turns && *digest->window_turns == 0) {
      return fail("[digest] `window_turns` must be greater than 0");
    }
  }

  // An absent table passes; a present one must hold more than white space.
  if (message_idle_translation_binary && text::is_blank(message_idle_translation_binary->path)) {
    return fail(
        "[message-idle-translation-binary] `path` must be non-empty (omit the table entirely "
        "for no translation binary)");
  }

  // Tests presence, so `value = ""` passes. Entries with another direction need no value, and
  // prepare_harness_spawn skips them.
  for (const auto& [name, var] : env) {
    if (var.direction == EnvDirection::kInject && !var.value) {
      return fail(fmt::format("[env.{}] direction = \"inject\" requires a `value`", name));
    }
  }

  if (update) {
    // Each avenue has its own required keys; keys that belong to another avenue are ignored, not
    // refused.
    switch (update->avenue) {
      case UpdateAvenue::kDelegated:
        if (!update->command) return fail("[update] avenue = \"delegated\" requires `command`");
        break;
      case UpdateAvenue::kFilePull:
        if (!update->repo) return fail("[update] avenue = \"file_pull\" requires `repo`");
        // Reached once `repo` is known to be present, so a table lacking both keys is reported for
        // `repo`.
        if (!update->signing_key) {
          return fail(
              "[update] avenue = \"file_pull\" requires `signing_key` (adapter content signing)");
        }
        break;
      // Unlike file_pull, this avenue does not demand a `signing_key`.
      case UpdateAvenue::kGhRelease:
        if (!update->repo) {
          return fail(
              "[update] avenue = \"gh_release\" requires `repo` (the user/repo whose GitHub "
              "releases ship updates)");
        }
        break;
    }
  }
  // A value-initialised expected<void> means success: no rule failed.
  return {};
}

}  // namespace qev::manifest
