// What the environment's POSIX and Windows sources share: the checks on
// names and values, made before the system sees them.
#include "platform/env.h"

#include "platform/env_os.h"

namespace qev::platform {

std::optional<std::string> env_nonempty(std::string_view name) {
  auto v = env_var(name);
  if (!v || v->empty()) return std::nullopt;
  return v;
}

namespace {

bool usable_name(std::string_view name) {
  return !name.empty() && name.find_first_of(std::string_view("=\0", 2)) == std::string_view::npos;
}

}  // namespace

bool set_env_var(std::string_view name, std::string_view value) {
  if (!usable_name(name) || value.find('\0') != std::string_view::npos) return false;
  return set_checked_env_var(name, value);
}

bool unset_env_var(std::string_view name) {
  if (!usable_name(name)) return false;
  return unset_checked_env_var(name);
}

}  // namespace qev::platform
