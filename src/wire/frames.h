// Encoded frames of the events the broker sends on its own: built once and
// shared by every subscriber that receives them.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "wire/conn_writer.h"
#include "wire/envelope.h"

namespace qev::wire {

// The frame of `envelope`; an envelope that cannot be encoded stops the
// calling thread with "<what> serializes".
Frame encode_or_throw(const Envelope& envelope, std::string_view what);

Frame output_frame(uint64_t session_id, uint64_t seq, std::string_view bytes);

// The "output" frames of one session, encoded into buffers used again: a
// frame's buffer comes back once its last holder (the ring, a channel, a
// pump) lets go of it, and the next frame is written over it, so a steady
// stream of chunks costs no allocation and no zero-filling of its frames.
// Buffers are kept only while output flows; at most kMaxSpare wait.
class OutputFrames {
 public:
  static constexpr size_t kMaxSpare = 16;
  // Buffers larger than this are let go instead (a frame of a big chunk
  // from a test or a replay must not stay held).
  static constexpr size_t kMaxKept = 64 * 1024;

  // output_frame, in a buffer used again. Not for concurrent calls (the
  // session lock orders them); frames may be released on any thread.
  Frame make(uint64_t session_id, uint64_t seq, std::string_view bytes);

  // Buffers waiting to be used again (for tests).
  size_t spare() const;

 private:
  struct Spare {
    mutable std::mutex mu;
    std::vector<std::unique_ptr<std::string>> buffers;
  };
  std::shared_ptr<Spare> spare_;  // made with the first frame
};
Frame size_frame(uint64_t session_id, uint16_t rows, uint16_t cols);
Frame viewer_evicted_frame(uint64_t session_id);
Frame displaced_frame(uint64_t session_id, std::string_view by);
Frame exit_frame(uint64_t session_id, int32_t code);

}  // namespace qev::wire
