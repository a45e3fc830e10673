// Builders of the event and reply envelopes that the broker and the network
// host send. Each builds its record, turns it into JSON and wraps it with
// make_envelope under its kind; byte inputs are sent as canonical base64.
// They keep nothing and may run on any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "wire/envelope.h"
#include "wire/io.h"
#include "wire/net_records.h"
#include "wire/session_records.h"

namespace qev::wire {

Envelope size_envelope(std::uint64_t session_id, std::uint16_t rows, std::uint16_t cols);
Envelope output_envelope(std::uint64_t session_id, std::uint64_t seq, std::string_view bytes);
Envelope applied_envelope(std::uint64_t session_id, std::uint64_t op_id, bool applied_now);
Envelope viewer_evicted_envelope(std::uint64_t session_id);  // kind "viewer_evicted"
Envelope displaced_envelope(std::uint64_t session_id, std::string_view by);
Envelope subscribed_envelope(std::uint64_t session_id, SubscribeOutcome outcome);
Envelope endpoint_injected_envelope(std::string_view endpoint, bool delivered);
Envelope net_dialed_envelope(std::uint64_t conn_id, std::string remote_id_hex,
                             std::optional<std::uint64_t> op_id, bool applied_now,
                             Json remote_addr);
Envelope net_stream_data_envelope(std::uint64_t stream_id, std::uint64_t seq, std::string_view bytes);
Envelope net_stream_eof_envelope(std::uint64_t stream_id, std::uint64_t next_seq);
Envelope net_presence_envelope(const NetPresenceEvent& event);

// The whole frame (header and body) of output_envelope(session_id, seq,
// bytes), written directly: byte for byte what encode_frame gives for it,
// without building the JSON value. Output is the broker's hot path: one
// frame per chunk, shared by every subscriber. A chunk too large for one
// frame gives "frame too large: {} bytes".
std::expected<std::string, IoError> encode_output_frame(std::uint64_t session_id, std::uint64_t seq,
                                                        std::string_view bytes);
// The same frame, written over what `out` held (its buffer is used again).
std::expected<void, IoError> encode_output_frame_into(std::string& out, std::uint64_t session_id,
                                                      std::uint64_t seq, std::string_view bytes);
// The same for net_stream_data_envelope(stream_id, seq, bytes): the network
// host writes one per stream chunk.
std::expected<std::string, IoError> encode_net_stream_data_frame(std::uint64_t stream_id, std::uint64_t seq,
                                                                 std::string_view bytes);

}  // namespace qev::wire
