// The programs the broker tests run in their sessions, as argument vectors
// (the program first), so that one test holds on both systems: shell
// commands on POSIX systems; on Windows the test child (and cmd), behind
// its "console" mode where the program talks to its terminal (wine gives a
// program on a pseudo console no standard handles of its own).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qev::broker::testing {

class Client;

// Copies its input to its output until it is killed. The terminal echoes
// what is typed, so a line typed with "\r" comes back twice.
std::vector<std::string> cat_program();

// Waits until `client` has read `line`, typed with "\r" into cat_program,
// back twice: echoed by the terminal, then copied by the program. POSIX
// systems: exactly "<line>\r\n<line>\r\n". Windows's console writes control
// sequences of its own in between, so there: `line` twice.
bool wait_typed_line(Client& client, uint64_t sid, const std::string& line);

// Ends at once with exit code `code`, printing nothing.
std::vector<std::string> exit_program(int code);

// Prints "<value of `variable`>:<arg>:<its working folder>" and a line end,
// then ends with exit code 0.
std::vector<std::string> report_program(const std::string& variable, const std::string& arg);

}  // namespace qev::broker::testing
