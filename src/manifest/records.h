// The records of an adapter manifest's tables. Plain data: members are named
// as their keys and declared in key order (the order of the array form);
// optional keys are std::optional, defaults are the member initialisers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "manifest/enums.h"

namespace qev::manifest {

// [adapter]
struct Adapter {
  std::string name{};
  AdapterKind kind = AdapterKind::kHarness;
  std::string version{};
  std::string min_qev_core_version{};
  std::vector<std::string> hostable_types{};
  std::optional<std::string> shortcut_basename{};
  std::vector<std::string> host_binaries{};
  bool operator==(const Adapter&) const = default;
};

// [hooks.NAME]
struct Hook {
  std::string fires{};
  std::vector<std::string> reads{};
  bool can_inject = false;
  bool operator==(const Hook&) const = default;
};

// [session.ROLE]: one way of launching the adapter's program. `command` is a
// command template (see command_template.h).
struct SessionRole {
  std::string command{};
  std::optional<std::string> cwd{};
  std::optional<std::string> recursion_guard_env{};
  bool detach = false;
  std::vector<std::string> env_remove{};
  std::vector<std::string> keys{};
  bool operator==(const SessionRole&) const = default;
};

// [session]: the launch roles. Unrelated to a session the broker hosts.
struct Session {
  std::optional<std::string> commune_dir{};
  std::optional<std::string> signoff_dir{};
  std::optional<SessionRole> self{};
  std::optional<SessionRole> resume{};
  std::optional<SessionRole> velmar_init{};
  std::optional<SessionRole> velmar_resume{};
  std::optional<SessionRole> echo_commune{};
  std::optional<SessionRole> signoff{};
  std::optional<SessionRole> notif{};
  bool operator==(const Session&) const = default;
};

// [env.NAME]: the entry's name is the variable's name. `value` is a template.
struct EnvVar {
  EnvDirection direction = EnvDirection::kInject;
  std::optional<std::string> value{};
  std::optional<std::string> channel{};
  bool operator==(const EnvVar&) const = default;
};

// [history]
struct History {
  HistoryStrategy strategy = HistoryStrategy::kFetcher;
  std::optional<std::string> fetcher{};
  std::optional<std::string> locate_template{};
  std::optional<std::string> normalize_command{};
  bool operator==(const History&) const = default;
};

// [digest]
struct Digest {
  std::string extractor{};
  std::optional<std::string> source{};
  std::optional<std::uint64_t> window_turns{};
  std::optional<std::uint64_t> arg_truncation{};
  std::optional<bool> sprint_collapse{};
  bool operator==(const Digest&) const = default;
};

// [inject]
struct Inject {
  std::vector<InjectMethod> activity{};
  std::vector<InjectMethod> idle{};
  bool operator==(const Inject&) const = default;
};

// [message-idle-translation-binary]
struct IdleTranslationBinary {
  std::string path{};
  bool operator==(const IdleTranslationBinary&) const = default;
};

// [identity]
struct Identity {
  SessionIdSource session_id_source = SessionIdSource::kPostSpawn;
  std::optional<std::string> parent_ancestor_name{};
  bool operator==(const Identity&) const = default;
};

// [update]
struct Update {
  UpdateAvenue avenue = UpdateAvenue::kDelegated;
  std::optional<std::string> command{};
  std::optional<std::string> repo{};
  std::optional<std::string> path_regex{};
  std::optional<std::string> asset{};
  std::optional<std::string> signing_key{};
  bool self_verifies = false;
  bool version_check = false;
  std::optional<std::string> uninstall{};
  bool operator==(const Update&) const = default;
};

// [[hints]]
struct Hint {
  std::vector<std::string> keywords{};
  std::string text{};
  bool regex = false;
  bool operator==(const Hint&) const = default;
};

}  // namespace qev::manifest
