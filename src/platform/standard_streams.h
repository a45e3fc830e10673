// This process's standard input and output as plain byte streams, and the
// console pieces that a filter program needs on Windows, where wine gives a
// program on a pseudo console no standard handles (scenarios/line_filter.h).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace qev::platform {

// Makes standard input and output ready for the calls below. Windows: when
// the process has no standard handles but runs on a console, they are the
// console's; false when there are none to be had. Other systems: true.
bool open_standard_streams();

// Up to `size` bytes of standard input; 0 at its end or when reading fails.
std::size_t read_standard_input(char* buf, std::size_t size);

// All of `bytes` to standard output; false when writing fails.
bool write_standard_output(std::string_view bytes);

// Whether text lines here end in CR LF (Windows) rather than LF.
bool lines_end_in_crlf();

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
