/*
 * Opens the native wide path with _wfopen, which needs the mode widened too.
 */
#include "platform/stdio_file.h"

#include "platform/win_util.h"

namespace qev::platform {

std::FILE* open_stdio_file(const std::filesystem::path& path, const char* mode) {
  return ::_wfopen(path.c_str(), win::widen(mode).c_str());
}

}  // namespace qev::platform
