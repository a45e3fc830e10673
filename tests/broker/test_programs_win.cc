/*
 * Each vector starts the test child, whose next argument picks what it does.
 */
#include "broker/test_programs.h"

#include "broker/broker_fixture.h"

namespace qev::broker::testing {

// What follows "console" is itself a command line: the same child again, as cat.
std::vector<std::string> cat_program() {
  return {QEV_TEST_CHILD, "console", QEV_TEST_CHILD, "cat"};
}

bool wait_typed_line(Client& client, uint64_t sid, const std::string& line) {
  return client.wait_occurrences(sid, line, 2);
}

// Prints nothing, so it needs no "console" in front.
std::vector<std::string> exit_program(int code) {
  return {QEV_TEST_CHILD, "exit", std::to_string(code)};
}

std::vector<std::string> report_program(const std::string& variable, const std::string& arg) {
  return {QEV_TEST_CHILD, "console", QEV_TEST_CHILD, "report", variable, arg};
}

}  // namespace qev::broker::testing
