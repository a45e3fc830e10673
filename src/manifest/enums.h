// Enumerations of an adapter manifest and their spellings.
//
// Each enumeration is written in a manifest as one of its spellings; the
// spelling tables below are the single source for decoding and printing.
// Values are declared in spelling order, so a value's position indexes its
// spelling.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>

namespace qev::manifest {

enum class AdapterKind { kHarness, kShell };
enum class EnvDirection { kInject, kRead };
enum class HistoryStrategy { kFetcher, kLocateNormalize, kNative };
enum class InjectMethod { kPty, kHook, kRelay, kHttp };
enum class UpdateAvenue { kDelegated, kFilePull, kGhRelease };
enum class SessionIdSource { kPostSpawn, kUuidInject };
enum class ShellApproval { kNone, kRemembered, kAlways };
enum class OverCap { kReject, kApprove };
enum class Broadcast { kSubnet, kSameNode, kNone };
enum class CommandReceipt { kHttp, kStdin, kRelay };

// EnumSpellings<E>::kName is the enumeration's name as decoding errors show
// it ("enum " + kName); kValues lists the spellings in value order.
template <class E>
struct EnumSpellings;

template <>
struct EnumSpellings<AdapterKind> {
  static constexpr std::string_view kName = "AdapterKind";
  static constexpr std::array<std::string_view, 2> kValues{"harness", "shell"};
};

template <>
struct EnumSpellings<EnvDirection> {
  static constexpr std::string_view kName = "EnvDirection";
  static constexpr std::array<std::string_view, 2> kValues{"inject", "read"};
};

template <>
struct EnumSpellings<HistoryStrategy> {
  static constexpr std::string_view kName = "HistoryStrategy";
  static constexpr std::array<std::string_view, 3> kValues{"fetcher", "locate_normalize", "native"};
};

template <>
struct EnumSpellings<InjectMethod> {
  static constexpr std::string_view kName = "InjectMethod";
  static constexpr std::array<std::string_view, 4> kValues{"pty", "hook", "relay", "http"};
};

template <>
struct EnumSpellings<UpdateAvenue> {
  static constexpr std::string_view kName = "UpdateAvenue";
  static constexpr std::array<std::string_view, 3> kValues{"delegated", "file_pull", "gh_release"};
};

template <>
struct EnumSpellings<SessionIdSource> {
  static constexpr std::string_view kName = "SessionIdSource";
  static constexpr std::array<std::string_view, 2> kValues{"post_spawn", "uuid_inject"};
};

template <>
struct EnumSpellings<ShellApproval> {
  static constexpr std::string_view kName = "ShellApproval";
  static constexpr std::array<std::string_view, 3> kValues{"none", "remembered", "always"};
};

template <>
struct EnumSpellings<OverCap> {
  static constexpr std::string_view kName = "OverCap";
  static constexpr std::array<std::string_view, 2> kValues{"reject", "approve"};
};

template <>
struct EnumSpellings<Broadcast> {
  static constexpr std::string_view kName = "Broadcast";
  static constexpr std::array<std::string_view, 3> kValues{"subnet", "same-node", "none"};
};

template <>
struct EnumSpellings<CommandReceipt> {
  static constexpr std::string_view kName = "CommandReceipt";
  static constexpr std::array<std::string_view, 3> kValues{"http", "stdin", "relay"};
};

// The manifest spelling of a value, e.g. "same-node".
template <class E>
constexpr std::string_view spelling(E value) {
  return EnumSpellings<E>::kValues[static_cast<std::size_t>(value)];
}

// The kind's name as diagnostics print it: "Harness" or "Shell".
constexpr std::string_view debug_name(AdapterKind kind) {
  return kind == AdapterKind::kHarness ? "Harness" : "Shell";
}

}  // namespace qev::manifest
