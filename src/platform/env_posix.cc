#include "platform/env.h"

#include <cstdlib>

namespace qev::platform {

std::optional<std::string> env_var(std::string_view name) {
  const char* v = std::getenv(std::string(name).c_str());
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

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
  return ::setenv(std::string(name).c_str(), std::string(value).c_str(), 1) == 0;
}

bool unset_env_var(std::string_view name) {
  if (!usable_name(name)) return false;
  return ::unsetenv(std::string(name).c_str()) == 0;
}

}  // namespace qev::platform
