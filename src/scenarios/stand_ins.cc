#include "scenarios/stand_ins.h"

#include "platform/env.h"

namespace qev::scenarios {

std::optional<std::string> line_filter_stand_in() {
  return platform::env_nonempty(kLineFilterVariable);
}

}  // namespace qev::scenarios
