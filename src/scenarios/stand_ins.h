// The console programs the scenarios drive. The scenarios were written for
// the Windows command interpreter and its line filter; on POSIX the same
// checks run with /bin/sh and grep, chosen here once.
#pragma once

#include <array>
#include <string_view>

namespace qev::scenarios {

// A filter that writes back every non-empty line it reads, line by line.
inline constexpr std::string_view kLineFilterProgram = "grep";
inline constexpr std::array<std::string_view, 2> kLineFilterArgs = {"--line-buffered", "."};

// The command interpreter: kShellProgram kShellRunFlag "<script>".
inline constexpr std::string_view kShellProgram = "/bin/sh";
inline constexpr std::string_view kShellRunFlag = "-c";

// The harness command of the manifest scenario: print the endpoint id the
// program sees, then run the line filter. Variables are written $VAR: braces
// are the manifest's own placeholders.
inline constexpr std::string_view kHarnessCommand =
    "/bin/sh -c \"echo EID=$QEV_ENDPOINT_ID; exec grep --line-buffered .\"";

}  // namespace qev::scenarios
