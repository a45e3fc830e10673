#include "broker/inject.h"

#include <fmt/format.h>

#include "broker/trace.h"

namespace qev::broker {

// Translation injection is not wired in yet: a named binary is reported and
// the session runs on raw input, as for a binary that cannot start.
InjectStatePtr start_translation(const std::string& /*endpoint*/,
                                 const InputWriterPtr& /*writer*/,
                                 const std::string& binary_path) {
  trace_line(fmt::format("TRANSLATION_SPAWN_FAILED:{}: {} — degrading to raw inject\n",
                         binary_path, "translation injection is not available in this build"));
  return nullptr;
}

}  // namespace qev::broker
