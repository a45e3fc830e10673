// Writing to the process's standard error without the C library's buffer.
#pragma once

#include <string_view>

namespace qev::platform {

// Writes `bytes` straight to standard error, in one system write when the
// system allows, so lines written by different threads stay apart. Failures
// are ignored: there is nowhere left to report them.
void write_stderr(std::string_view bytes);

}  // namespace qev::platform
