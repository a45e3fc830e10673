// The line filter the scenarios can run in place of the system's own
// (findstr . on Windows, grep --line-buffered . elsewhere), for systems
// where that one does not work: wine's findstr prints nothing. Built as the
// program qev-line-filter.
#pragma once

#include <string>
#include <vector>

namespace qev::platform {

// Copies every line of standard input that holds at least one character
// (its line end not counted) to standard output as soon as the line is
// complete, and ends at the end of the input with status 0. Windows: when
// the process has no standard handles but runs on a console (wine gives a
// program on a pseudo console none), it reads and writes the console.
int run_line_filter();

// Windows: runs `command_line` (a program and its arguments as one command
// line, exactly as given) with the console this process runs on as its
// standard handles, and gives its exit status; wine's pseudo console gives a
// shell started on it no standard handles of its own. Other systems: 2 (no
// such need there).
int run_on_console(const std::wstring& command_line);

// This process's command line after its first `words` words, exactly as it
// was given (Windows; elsewhere empty): what run_on_console runs.
std::wstring command_line_after(int words);

}  // namespace qev::platform
