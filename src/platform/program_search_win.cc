/*
 * Makes Windows builds choose the PATH and PATHEXT rules.
 */
#include "platform/program_search.h"

namespace qev::platform {

ProgramSearch program_search() { return ProgramSearch::kWindows; }

}  // namespace qev::platform
