// Frames: a 4-byte big-endian body length, then the envelope as compact
// JSON. The codec only frames, limits and parses; it never resynchronises,
// so after any error the caller ends the connection.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "platform/local_socket.h"
#include "wire/envelope.h"
#include "wire/io.h"

namespace qev::wire {

// The largest body, inclusive, on both the reading and the writing side.
inline constexpr size_t MAX_FRAME_LEN = 16 * 1024 * 1024;

// The compact body: {"protocol_version":..,"kind":..,"payload":..}.
std::expected<std::string, IoError> encode_body(const Envelope& envelope);

// Header and body in one buffer, ready for write_encoded_frame; one encoding
// can be written to any number of connections. Fails on a body above
// MAX_FRAME_LEN ("frame too large: {} bytes").
std::expected<std::string, IoError> encode_frame(const Envelope& envelope);

// Parses a body: exactly one JSON value (white space around it allowed), at
// most 127 levels deep, no byte-order mark, no key repeated in the envelope.
std::expected<Envelope, IoError> decode_body(std::string_view body);

// Reads exactly one frame. A length above MAX_FRAME_LEN fails before any
// body byte is read or any buffer allocated.
std::expected<Envelope, IoError> read_frame(Reader& in);
std::expected<Envelope, IoError> read_frame(const platform::LocalStream& in);

// Encodes and writes one frame, then flushes. Nothing is written when the
// encoding fails; after a stream error part of the frame may be written.
// Callers sharing a connection hold its writer lock around the call.
std::expected<void, IoError> write_frame(Writer& out, const Envelope& envelope);
std::expected<void, IoError> write_frame(const platform::LocalStream& out, const Envelope& envelope);

// Writes a frame made by encode_frame (or encode_output_frame), then flushes.
std::expected<void, IoError> write_encoded_frame(Writer& out, std::string_view frame);
std::expected<void, IoError> write_encoded_frame(const platform::LocalStream& out,
                                                 std::string_view frame);

}  // namespace qev::wire
