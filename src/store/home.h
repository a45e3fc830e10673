// The program's home folder and the places of the files under it. These are
// plain path functions: they read the environment at every call, create
// nothing and cache nothing.
//
//   <home>/daemon-effects.log        effect journal
//   <home>/identity/                 the node's own files (mode 0700)
//     machine-id epoch roster.json subnet.json peer-addrs.json
//   <home>/corvik/<name>/            status folder of a hosted identity
//   <home>/corvik/<base>/nested/<name>   ... of a derived ("-velmar", "-w<n>") name
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "store/error.h"

namespace qev::store {

using Path = std::filesystem::path;

// The failure text when no home folder can be found.
inline constexpr std::string_view kNoHomeText = "LOCALAPPDATA or USERPROFILE must be set on Windows";

// QEV_HOME when it is set, valid UTF-8 and not empty; else default_home_dir.
std::expected<Path, IoError> home_dir();
// LOCALAPPDATA/qev-core, else USERPROFILE/AppData/Local/qev-core (an empty
// USERPROFILE gives a relative folder), else XDG_DATA_HOME/qev-core, else
// HOME/.local/share/qev-core; fails with kNoHomeText when none is set.
std::expected<Path, IoError> default_home_dir();

std::expected<Path, IoError> identity_dir();
std::expected<Path, IoError> epoch_path();
std::expected<Path, IoError> roster_path();
std::expected<Path, IoError> subnet_path();
std::expected<Path, IoError> peer_addrs_path();
std::expected<Path, IoError> machine_id_path();
std::expected<Path, IoError> default_journal_path();
std::expected<Path, IoError> corvik_dir();

enum class IdentityKind { kPlain, kVelmar, kWorker };

// The first "-w" in `name` is not at its start and is followed by one or
// more ASCII digits and nothing else.
bool has_worker_suffix(std::string_view name);
IdentityKind identity_kind(std::string_view name);
// The base of a derived name: the name without one trailing "-velmar", or
// the part before the first "-w"; nothing for a plain name.
std::optional<std::string> base_identity_name(std::string_view name, IdentityKind kind);

// The status folder of `name` under corvik_dir (identity_folder) or under
// `parent`. A derived name lives in <base>/nested/<name>, `base` overriding
// the derived base. Names that are empty, "." or "..", or hold '/', '\\',
// ':' or NUL have no folder: std::errc::invalid_argument.
std::expected<Path, IoError> identity_folder(std::string_view name,
                                             std::optional<std::string_view> base = std::nullopt);
std::expected<Path, IoError> identity_folder_in(const Path& parent, std::string_view name,
                                                std::optional<std::string_view> base = std::nullopt);

}  // namespace qev::store
