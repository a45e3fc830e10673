/*
 * Fixes the choice at build time: POSIX builds answer kPosix.
 */
#include "platform/program_search.h"

namespace qev::platform {

ProgramSearch program_search() { return ProgramSearch::kPosix; }

}  // namespace qev::platform
