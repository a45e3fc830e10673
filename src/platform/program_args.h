// The program's command-line arguments as UTF-8 text. main's argv holds
// them in the system's narrow form: the bytes as given on POSIX systems,
// but the ANSI code page on Windows, where a socket name or a path with a
// character outside it arrives as '?'.
#pragma once

#include <string>
#include <vector>

namespace qev::platform {

// The arguments after the program's name. POSIX: argv[1..argc) as they
// are. Windows: the process's UTF-16 command line, split as the C runtime
// splits it; argv itself when that cannot be had.
std::vector<std::string> program_arguments(int argc, char** argv);

}  // namespace qev::platform
