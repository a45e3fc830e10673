/*
 * Hands the path's native narrow string to std::fopen as it is, without conversion.
 */
#include "platform/stdio_file.h"

namespace qev::platform {

std::FILE* open_stdio_file(const std::filesystem::path& path, const char* mode) {
  return std::fopen(path.c_str(), mode);
}

}  // namespace qev::platform
