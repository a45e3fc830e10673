/*
 * Builds the path from the first variable that is set and not empty; it neither creates the folder
 * nor checks that it exists.
 */
#include "platform/data_home.h"

#include "platform/env.h"

namespace qev::platform {

std::optional<std::filesystem::path> user_data_home() {
  if (auto xdg = env_nonempty("XDG_DATA_HOME")) return std::filesystem::path(*xdg) / "qev-core";
  if (auto home = env_nonempty("HOME")) {
    return std::filesystem::path(*home) / ".local" / "share" / "qev-core";
  }
  return std::nullopt;
}

}  // namespace qev::platform
