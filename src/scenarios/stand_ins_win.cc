#include <fmt/format.h>

#include "scenarios/stand_ins.h"

namespace qev::scenarios {

ProgramCall line_filter_call() {
  if (auto stand_in = line_filter_stand_in()) return {*stand_in, {"."}};
  return {"findstr", {"."}};
}

ProgramCall shell_call(std::string script) {
  if (auto stand_in = line_filter_stand_in()) {
    return {*stand_in, {"--console", "cmd", "/c", std::move(script)}};
  }
  return {"cmd", {"/c", std::move(script)}};
}

std::string echo_variable_script(std::string_view label, std::string_view variable) {
  // cmd expands the variable: "A" and "B" give "echo A=%B%".
  return fmt::format("echo {}=%{}%", label, variable);
}

std::string harness_command() {
  if (auto stand_in = line_filter_stand_in()) {
    return fmt::format("{0} --console cmd /c \"echo EID=%QEV_ENDPOINT_ID%& {0} .\"", *stand_in);
  }
  return "cmd /c \"echo EID=%QEV_ENDPOINT_ID%& findstr .\"";
}

}  // namespace qev::scenarios
