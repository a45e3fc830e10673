// C stdio streams opened on paths in the system's own form. std::fopen takes
// a narrow name, which Windows reads in the ANSI code page: a file under
// C:\Users\José could not be opened by its path.
#pragma once

#include <cstdio>
#include <filesystem>

namespace qev::platform {

// std::fopen on `path` with the usual `mode` ("ab", "wb", ...); nullptr on
// failure. The caller closes the stream with std::fclose.
std::FILE* open_stdio_file(const std::filesystem::path& path, const char* mode);

}  // namespace qev::platform
