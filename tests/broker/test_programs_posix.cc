/*
 * Runs the stock shell and cat, and matches typed lines byte for byte.
 */
#include "broker/test_programs.h"

#include "broker/broker_fixture.h"

namespace qev::broker::testing {

std::vector<std::string> cat_program() { return {"/bin/cat"}; }

bool wait_typed_line(Client& client, uint64_t sid, const std::string& line) {
  return client.wait_output(sid, line + "\r\n" + line + "\r\n");
}

std::vector<std::string> exit_program(int code) {
  return {"/bin/sh", "-c", "exit " + std::to_string(code)};
}

// `arg` becomes $1, after "sh" as $0, so the shell never parses it; `variable` is pasted into the
// script.
std::vector<std::string> report_program(const std::string& variable, const std::string& arg) {
  return {"/bin/sh", "-c", "echo \"$" + variable + ":$1:$(pwd)\"", "sh", arg};
}

}  // namespace qev::broker::testing
