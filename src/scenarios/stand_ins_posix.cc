#include <fmt/format.h>

#include "scenarios/stand_ins.h"

namespace qev::scenarios {

ProgramCall line_filter_call() {
  if (auto stand_in = line_filter_stand_in()) return {*stand_in, {"."}};
  return {"grep", {"--line-buffered", "."}};
}

ProgramCall shell_call(std::string script) { return {"/bin/sh", {"-c", std::move(script)}}; }

std::string echo_variable_script(std::string_view label, std::string_view variable) {
  // The shell expands the variable: "A" and "B" give "echo A=$B".
  return fmt::format("echo {}=${}", label, variable);
}

std::string harness_command() {
  if (auto stand_in = line_filter_stand_in()) {
    // exec lets the filter take over the shell's process.
    return fmt::format("/bin/sh -c \"echo EID=$QEV_ENDPOINT_ID; exec {} .\"", *stand_in);
  }
  return "/bin/sh -c \"echo EID=$QEV_ENDPOINT_ID; exec grep --line-buffered .\"";
}

}  // namespace qev::scenarios
