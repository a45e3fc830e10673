// Encoded frames of the events the broker sends on its own: built once and
// shared by every subscriber that receives them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "broker/conn_writer.h"
#include "wire/envelope.h"

namespace qev::broker {

// The frame of `envelope`; an envelope that cannot be encoded stops the
// calling thread with "<what> serializes".
Frame encode_or_throw(const wire::Envelope& envelope, std::string_view what);

Frame output_frame(uint64_t session_id, uint64_t seq, std::string_view bytes);
Frame size_frame(uint64_t session_id, uint16_t rows, uint16_t cols);
Frame viewer_evicted_frame(uint64_t session_id);
Frame displaced_frame(uint64_t session_id, std::string_view by);
Frame exit_frame(uint64_t session_id, int32_t code);

}  // namespace qev::broker
