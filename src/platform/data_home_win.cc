#include "platform/data_home.h"

namespace qev::platform {

// LOCALAPPDATA and USERPROFILE, the Windows places, are tried before this;
// there is nothing further to try.
std::optional<std::filesystem::path> user_data_home() { return std::nullopt; }

}  // namespace qev::platform
