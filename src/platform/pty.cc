// What the POSIX and Windows pseudo-terminals share: the check that a
// program's texts can be handed to the system whole.
#include "platform/pty.h"

#include <fmt/format.h>

#include <string_view>

namespace qev::platform {
namespace {

bool holds_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

}  // namespace

std::optional<std::string> unpassable_field(const PtyProgram& launch) {
  if (holds_nul(launch.program)) return "the program holds a NUL byte";
  for (std::size_t i = 0; i < launch.args.size(); ++i) {
    if (holds_nul(launch.args[i])) return fmt::format("argument {} holds a NUL byte", i + 1);
  }
  if (launch.cwd && holds_nul(*launch.cwd)) return "the working folder holds a NUL byte";
  for (const auto& [name, value] : launch.env) {
    if (name.empty()) return "an environment name is empty";
    if (holds_nul(name)) return "an environment name holds a NUL byte";
    if (name.find('=') != std::string::npos) {
      return fmt::format("the environment name \"{}\" holds \"=\"", name);
    }
    if (holds_nul(value)) return fmt::format("the value of the environment variable {} holds a NUL byte", name);
  }
  return std::nullopt;
}

}  // namespace qev::platform
