/*
 * Keeps operator input in arrival order while an injection runs, then moves it to the input queue.
 * The flush takes the held text in a locked step, offers it with the lock released, and repeats
 * until a locked step finds nothing and closes the floor.
 */
#include "broker/inject_floor.h"

#include <fmt/format.h>

#include "platform/log.h"

namespace qev::broker {

void InjectFloor::open_floor() {
  open = true;
  buffered.clear();
}

bool InjectFloor::buffer_if_open(std::string_view bytes) {
  if (!open) return false;
  buffered.append(bytes);
  return true;
}

std::optional<std::string> InjectFloor::take_floor_chunk() {
  if (buffered.empty()) {
    open = false;
    return std::nullopt;
  }
  std::string chunk;
  // The swap leaves `buffered` empty, so the next call closes the floor unless more input arrived
  // in between.
  chunk.swap(buffered);
  return chunk;
}

size_t flush_inject_floor(SharedFloor& floor, InputWriter& writer) {
  size_t total = 0;
  for (;;) {
    std::optional<std::string> chunk;
    {
      std::lock_guard lock(floor.mu);
      chunk = floor.floor.take_floor_chunk();
    }
    if (!chunk) break;
    total += chunk->size();
    // Held-back input was accepted from the operator: it waits for room.
    enqueue_promised_input(writer, std::move(*chunk), "held-back operator input");
  }
  platform::wedge_trace(fmt::format(
      "flush_inject_floor: enqueued {} buffered controller bytes to InputWriter (0 = nothing "
      "was buffered/flushed)",
      total));
  return total;
}

}  // namespace qev::broker
