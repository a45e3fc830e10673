// The requests that end a program from outside: SIGINT and SIGTERM on POSIX
// (Ctrl+C and console close events on Windows).
#pragma once

namespace qev::platform {

// Holds the termination requests back in this thread and every thread it
// starts afterwards, so that wait_for_termination receives them. Call
// first thing in main, before any thread starts.
void hold_termination_requests();

// Blocks until a termination request arrives; the number of the request:
// the signal on POSIX. Windows has console events in place of signals
// (SetConsoleCtrlHandler); they are given the numbers of the signals that
// mean the same: SIGINT for Ctrl+C and Ctrl+Break, SIGTERM for the console
// closing, log-off and shutdown. After one of the last three the system
// ends the process about 5 s later whatever it does, so what follows the
// wait must be quick.
int wait_for_termination();

}  // namespace qev::platform
