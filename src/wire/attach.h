// What a subscriber asks for when it follows a session.
#pragma once

#include <type_traits>

#include "wire/record_codec.h"

namespace qev::wire {

enum class AttachIntent {
  Viewer,   // "viewer": follow the output only
  Control,  // "control": ask for control without taking it from a controller
  Take,     // "take": ask for control, displacing any controller
};

// Read from "viewer", "control", "take" (or {"take":null}); anything else is
// "unknown variant `x`, expected one of `viewer`, `control`, `take`".
const EnumTable<AttachIntent>& enum_table(std::type_identity<AttachIntent>);

}  // namespace qev::wire
