/*
 * Works out where the program keeps its files, from environment variables and identity names.
 * home_dir picks the root, and the fixed paths go through under_home, which hands on the error
 * when there is no root. A status folder takes more steps: the name is checked, classified by its
 * suffix and, when it is a derived one, placed in a "nested" folder under its base.
 */
#include "store/home.h"

#include <fmt/format.h>

#include "platform/data_home.h"
#include "platform/env.h"
#include "platform/path_text.h"
#include "platform/utf8.h"

namespace qev::store {
namespace {

// A variable that is set and valid UTF-8 (else it counts as unset).
std::optional<std::string> env_text(std::string_view name) {
  // An empty value still counts as set here; callers that need text test for it.
  auto v = platform::env_var(name);
  if (!v || !platform::is_valid_utf8(*v)) return std::nullopt;
  return v;
}

// Runs `join` only when a home folder was found, so the callers' lambdas need not handle failure.
template <typename F>
std::expected<Path, IoError> under_home(F&& join) {
  auto home = home_dir();
  if (!home) return home;
  return join(*home);
}

// A name must stay a single path component: a separator would add levels and ".." would climb out
// of the parent folder.
bool usable_folder_name(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  // The length 4 is spelled out because the set holds a NUL, where a view of the bare literal
  // would end.
  return name.find_first_of(std::string_view("/\\:\0", 4)) == std::string_view::npos;
}

IoError bad_name(std::string_view name) {
  return IoError::with_text(std::errc::invalid_argument,
                            fmt::format("invalid identity name for a status folder: \"{}\"",
                                        platform::utf8_lossy(name)));
}

}  // namespace

std::expected<Path, IoError> home_dir() {
  if (auto v = env_text("QEV_HOME"); v && !v->empty()) return platform::path_from_utf8(*v);
  return default_home_dir();
}

std::expected<Path, IoError> default_home_dir() {
  if (auto v = env_text("LOCALAPPDATA"); v && !v->empty()) return platform::path_from_utf8(*v) / "qev-core";
  if (auto v = env_text("USERPROFILE")) return platform::path_from_utf8(*v) / "AppData" / "Local" / "qev-core";
  if (auto p = platform::user_data_home()) return *p;
  return std::unexpected(
      IoError::with_text(std::errc::no_such_file_or_directory, std::string(kNoHomeText)));
}

std::expected<Path, IoError> identity_dir() {
  return under_home([](const Path& h) { return h / "identity"; });
}
std::expected<Path, IoError> epoch_path() {
  return under_home([](const Path& h) { return h / "identity" / "epoch"; });
}
std::expected<Path, IoError> roster_path() {
  return under_home([](const Path& h) { return h / "identity" / "roster.json"; });
}
std::expected<Path, IoError> subnet_path() {
  return under_home([](const Path& h) { return h / "identity" / "subnet.json"; });
}
std::expected<Path, IoError> peer_addrs_path() {
  return under_home([](const Path& h) { return h / "identity" / "peer-addrs.json"; });
}
std::expected<Path, IoError> machine_id_path() {
  return under_home([](const Path& h) { return h / "identity" / "machine-id"; });
}
std::expected<Path, IoError> default_journal_path() {
  return under_home([](const Path& h) { return h / "daemon-effects.log"; });
}
std::expected<Path, IoError> corvik_dir() {
  return under_home([](const Path& h) { return h / "corvik"; });
}

bool has_worker_suffix(std::string_view name) {
  // Only the first "-w" counts: "a-w2" passes, while "my-web-w2" fails because "eb-w2" is left to
  // check.
  size_t at = name.find("-w");
  if (at == std::string_view::npos || at == 0) return false;
  std::string_view rest = name.substr(at + 2);
  if (rest.empty()) return false;
  for (char c : rest) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

IdentityKind identity_kind(std::string_view name) {
  // The worker test comes first, so "a-velmar-w3" is a worker with base "a-velmar".
  if (has_worker_suffix(name)) return IdentityKind::kWorker;
  // A bare "-velmar" is 7 bytes long and stays plain, as its base would be empty.
  if (name.size() > 7 && name.ends_with("-velmar")) return IdentityKind::kVelmar;
  return IdentityKind::kPlain;
}

std::optional<std::string> base_identity_name(std::string_view name, IdentityKind kind) {
  switch (kind) {
    case IdentityKind::kPlain:
      return std::nullopt;
    case IdentityKind::kVelmar:
      // The suffix is tested again because `kind` comes from the caller and may not fit the name.
      if (!name.ends_with("-velmar")) return std::nullopt;
      return std::string(name.substr(0, name.size() - 7));
    case IdentityKind::kWorker:
      if (!has_worker_suffix(name)) return std::nullopt;
      return std::string(name.substr(0, name.find("-w")));
  }
  return std::nullopt;
}

std::expected<Path, IoError> identity_folder(std::string_view name,
                                             std::optional<std::string_view> base) {
  auto parent = corvik_dir();
  if (!parent) return parent;
  return identity_folder_in(*parent, name, base);
}

std::expected<Path, IoError> identity_folder_in(const Path& parent, std::string_view name,
                                                std::optional<std::string_view> base) {
  if (!usable_folder_name(name)) return std::unexpected(bad_name(name));
  IdentityKind kind = identity_kind(name);
  // Names are UTF-8 text; a path keeps the system's own form.
  const Path leaf = platform::path_from_utf8(name);
  if (kind == IdentityKind::kPlain) return parent / leaf;
  std::optional<std::string> chosen =
      base ? std::optional<std::string>(std::string(*base)) : base_identity_name(name, kind);
  if (!chosen) return parent / leaf;
  // The base becomes a folder too and must pass the same check: ".-w1" is a usable name, but its
  // base "." is not.
  if (!usable_folder_name(*chosen)) return std::unexpected(bad_name(*chosen));
  // "node-w2" ends up in <parent>/node/nested/node-w2.
  return parent / platform::path_from_utf8(*chosen) / "nested" / leaf;
}

}  // namespace qev::store
