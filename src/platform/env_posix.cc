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

}  // namespace qev::platform
