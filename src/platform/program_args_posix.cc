/*
 * Copies argv past the program's name; argc 0 gives an empty list.
 */
#include "platform/program_args.h"

namespace qev::platform {

std::vector<std::string> program_arguments(int argc, char** argv) {
  if (argc < 1) return {};
  return std::vector<std::string>(argv + 1, argv + argc);
}

}  // namespace qev::platform
