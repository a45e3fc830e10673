// The line filter the scenarios can run in place of the system's own
// (findstr . on Windows, grep --line-buffered . elsewhere), for systems
// where that one does not work: wine's findstr prints nothing. Built as the
// program qev-line-filter.
#pragma once

namespace qev::scenarios {

// Copies every line of standard input that holds at least one character
// (its line end not counted) to standard output as soon as the line is
// complete, and ends at the end of the input with status 0 (1 when the
// output fails). A last line without its line end counts as a line. Lines
// end as this system writes them: on Windows a CR before the LF belongs to
// the line end, and every line written ends in CR LF. Windows: when the
// process has no standard handles but runs on a console (wine gives a
// program on a pseudo console none), it reads and writes the console.
int run_line_filter();

}  // namespace qev::scenarios
