// The current process and whether another one is still running.
#pragma once

#include <cstdint>
#include <string>

namespace qev::platform {

uint32_t current_process_id();

// Who this process runs as, in a form that compares equal for the same user:
// POSIX the effective user id in decimal, Windows the token user's SID
// ("S-1-5-...").
std::string current_user();

// False only when the system is sure no process with this id exists (it
// has ended and been reaped). A process of another user counts as running.
// An id no process can have (0, or beyond what the system allows) counts as
// running too, so that no caller acts on it. A process id can be reused: a
// true answer may be about a newer process with the same number.
bool process_alive(uint32_t pid);

}  // namespace qev::platform
