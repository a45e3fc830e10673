// The inject floor: while an injection is under way, the operator's own
// input is held back here and follows the injected keys afterwards.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "broker/input_writer.h"

namespace qev::broker {

// Each operation is done under the floor lock by its caller.
struct InjectFloor {
  std::string buffered;  // held-back operator input, in arrival order
  bool open = false;     // an injection (and the flush after it) is under way

  // Opens the floor with nothing held back.
  void open_floor();
  // Appends `bytes` and returns true while open; false when closed.
  bool buffer_if_open(std::string_view bytes);
  // Takes everything held back (the floor stays open); when nothing is
  // left, closes the floor and returns nothing.
  std::optional<std::string> take_floor_chunk();
};

// The floor and its lock, shared by the session's input path and its
// inject worker. The lock is never held while offering to the input queue.
struct SharedFloor {
  std::mutex mu;
  InjectFloor floor;
};

using FloorPtr = std::shared_ptr<SharedFloor>;

// Moves held-back input to the input queue and closes the floor. The floor
// closes only in the locked step that finds it empty, so input that arrives
// during the flush is held back and flushed after what came before it.
// Returns the number of bytes moved.
size_t flush_inject_floor(SharedFloor& floor, InputWriter& writer);

}  // namespace qev::broker
