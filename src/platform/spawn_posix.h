// What the POSIX spawns of this folder share (pty programs and piped child
// processes). Internal to src/platform: it holds OS types.
#pragma once

#include <signal.h>
#include <spawn.h>

#include <cstring>

namespace qev::platform {

// posix_spawn's objects, destroyed on every path.
struct SpawnObjects {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  bool actions_ok = false;
  bool attr_ok = false;
  ~SpawnObjects() {
    if (actions_ok) posix_spawn_file_actions_destroy(&actions);
    if (attr_ok) posix_spawnattr_destroy(&attr);
  }
};

// Every signal, the C library's own two (32 and 33) among them: sigfillset
// leaves those out, and a spawn resetting only its set would hand them to
// the program ignored.
inline sigset_t every_signal() {
  sigset_t all;
  std::memset(&all, 0xff, sizeof all);
  return all;
}

}  // namespace qev::platform
