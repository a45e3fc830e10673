// Which rules this system finds the program of a command by: the POSIX
// ones (a name with a '/' as given, else the PATH folders, an executable
// file) or the Windows ones (PATH and PATHEXT, batch files and PowerShell
// scripts run by their interpreters). The rules themselves are plain logic
// (term/program_resolution.h); only the choice belongs to the system.
#pragma once

namespace qev::platform {

enum class ProgramSearch { kPosix, kWindows };

// The rules of the system this program was built for.
ProgramSearch program_search();

}  // namespace qev::platform
