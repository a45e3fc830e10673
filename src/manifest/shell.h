// The shell section of a manifest: [shell] and its sub-tables, present only
// for adapters of kind "shell".
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "manifest/enums.h"

namespace qev::manifest {

// [shell.capabilities.NAME]
struct ShellCapability {
  std::vector<std::string> args{};
  ShellApproval require_approval = ShellApproval::kNone;
  // Its presence alone, even as an empty text, requires `require_approval` to be something other
  // than kNone.
  std::optional<std::string> class_key{};
  bool operator==(const ShellCapability&) const = default;
};

// [shell.sensory]
struct Sensory {
  std::vector<std::string> types{};
  bool operator==(const Sensory&) const = default;
};

// [shell.drive]
struct Drive {
  std::vector<std::string> types{};
  bool operator==(const Drive&) const = default;
};

// [shell.tunnel]
struct Tunnel {
  // Must be true when `protocol` is present, or validate() fails.
  bool enable = false;
  std::optional<std::string> protocol{};
  bool operator==(const Tunnel&) const = default;
};

// [shell]
struct Shell {
  std::string spawn{};
  bool ephemeral = false;
  std::optional<Broadcast> broadcast{};
  std::optional<CommandReceipt> command_receipt{};
  std::optional<std::string> pre_close{};
  // Optional, so an omitted key stays distinct from an explicit 0.
  std::optional<std::uint64_t> close_timeout_ms{};
  bool persistent = false;
  std::optional<std::string> wake_command{};
  bool can_shutdown = false;
  // Separate from each capability's own `require_approval`; the `class_key` rule looks at the
  // capability's.
  ShellApproval require_approval = ShellApproval::kNone;
  std::optional<std::uint32_t> max_instances_per_owner{};
  OverCap over_cap = OverCap::kReject;
  // The ordering also decides which capability validate() reports first when several break a rule.
  std::map<std::string, ShellCapability> capabilities{};  // by name, byte order
  // Held by value, like the two members below: a missing sub-table leaves the defaults.
  Sensory sensory{};
  Drive drive{};
  Tunnel tunnel{};
  bool operator==(const Shell&) const = default;
};

}  // namespace qev::manifest
