// Where a per-user data folder lives on this platform, for when none of the
// program's own variables names one.
#pragma once

#include <filesystem>
#include <optional>

namespace qev::platform {

// XDG_DATA_HOME/qev-core when XDG_DATA_HOME is set and not empty, else
// HOME/.local/share/qev-core when HOME is set and not empty, else nothing.
std::optional<std::filesystem::path> user_data_home();

}  // namespace qev::platform
