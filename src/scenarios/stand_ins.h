// The console programs the scenarios drive. The scenarios were written for
// the Windows command interpreter and its line filter (cmd /c, findstr .);
// on POSIX systems the same checks run with /bin/sh -c and
// grep --line-buffered . (stand_ins_posix.cc, stand_ins_win.cc).
//
// QEV_SCENARIOS_LINE_FILTER, when set and not empty, names a program that
// stands in for the system's line filter where that one does not work
// (wine's findstr prints nothing): qev-line-filter, built with the
// scenarios. On Windows the stand-in also starts the shell
// ("<stand-in> --console cmd /c ..."), giving it the console it runs on as
// its standard handles, which a program on wine's pseudo console lacks.
// qev-scenarios says on standard error when a stand-in is in use.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qev::scenarios {

inline constexpr std::string_view kLineFilterVariable = "QEV_SCENARIOS_LINE_FILTER";

// The stand-in's path, when QEV_SCENARIOS_LINE_FILTER names one.
std::optional<std::string> line_filter_stand_in();

struct ProgramCall {
  std::string program;
  std::vector<std::string> args;
};

// A filter that writes back every non-empty line it reads, line by line.
ProgramCall line_filter_call();

// The command interpreter running `script`.
ProgramCall shell_call(std::string script);

// A script that prints `label`, '=' and the value of the environment
// variable `variable`.
std::string echo_variable_script(std::string_view label, std::string_view variable);

// The harness command of the manifest scenario: print the endpoint id the
// program sees ("EID=" and its value), then run the line filter. Braces
// are the manifest's own placeholders, so none appear here.
std::string harness_command();

}  // namespace qev::scenarios
