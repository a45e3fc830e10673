/*
 * Turns events and replies into wire messages by two routes. The envelope builders fill a record,
 * convert it to JSON and wrap it under its kind string, leaving the framing to later code. Output
 * and stream data also have a direct route, which writes a finished length-prefixed frame as text
 * without building a Json value. The kind strings of those two messages are spelled in both
 * routes, so a change has to be made in both.
 */
#include "wire/events.h"

#include <charconv>

#include <fmt/format.h>

#include "wire/base64.h"
#include "wire/frame_codec.h"

namespace qev::wire {

Envelope size_envelope(std::uint64_t session_id, std::uint16_t rows, std::uint16_t cols) {
  return make_envelope("size", to_json(SizeEvent{session_id, rows, cols}));
}

Envelope output_envelope(std::uint64_t session_id, std::uint64_t seq, std::string_view bytes) {
  // Base64 comes first because a JSON string cannot carry arbitrary bytes.
  return make_envelope("output", to_json(OutputEvent{session_id, seq, base64_encode(bytes)}));
}

Envelope applied_envelope(std::uint64_t session_id, std::uint64_t op_id, bool applied_now) {
  return make_envelope("applied", to_json(AppliedEvent{session_id, op_id, applied_now}));
}

Envelope viewer_evicted_envelope(std::uint64_t session_id) {
  return make_envelope("viewer_evicted", to_json(ViewerEvictedEvent{session_id}));
}

Envelope displaced_envelope(std::uint64_t session_id, std::string_view by) {
  return make_envelope("displaced", to_json(DisplacedEvent{session_id, std::string(by)}));
}

Envelope subscribed_envelope(std::uint64_t session_id, SubscribeOutcome outcome) {
  return make_envelope("subscribed", to_json(SubscribedReply{session_id, std::move(outcome)}));
}

Envelope endpoint_injected_envelope(std::string_view endpoint, bool delivered) {
  return make_envelope("endpoint-injected",
                       to_json(EndpointInjected{std::string(endpoint), delivered}));
}

Envelope net_dialed_envelope(std::uint64_t conn_id, std::string remote_id_hex,
                             std::optional<std::uint64_t> op_id, bool applied_now,
                             Json remote_addr) {
  return make_envelope("net-dialed", to_json(NetDialed{conn_id, std::move(remote_id_hex), op_id,
                                                       applied_now, std::move(remote_addr)}));
}

Envelope net_stream_data_envelope(std::uint64_t stream_id, std::uint64_t seq, std::string_view bytes) {
  return make_envelope("net-stream-data",
                       to_json(NetStreamData{stream_id, seq, base64_encode(bytes)}));
}

Envelope net_stream_eof_envelope(std::uint64_t stream_id, std::uint64_t next_seq) {
  return make_envelope("net-stream-eof", to_json(NetStreamEof{stream_id, next_seq}));
}

Envelope net_presence_envelope(const NetPresenceEvent& event) {
  return make_envelope("net-presence-event", to_json(event));
}

namespace {

// The frame {"protocol_version":1,"kind":KIND,"payload":{ID_KEY:id,"seq":seq,
// "data_b64":base64(bytes)}} written directly over what `frame` held. `head`
// is everything up to the id's digits; base64 text never needs escaping.
std::expected<void, IoError> encode_chunk_frame_into(std::string& frame, std::string_view head, std::uint64_t id,
                                                     std::uint64_t seq, std::string_view bytes) {
  // No spaces and a fixed key order: decode_canonical_body matches its literals byte for byte, so
  // any other spelling would fall to the general reader.
  constexpr std::string_view kSeq = R"(,"seq":)";
  constexpr std::string_view kData = R"(,"data_b64":")";
  constexpr std::string_view kTail = R"("}})";
  static_assert(PROTOCOL_VERSION == 1, "the heads spell the version");

  // A 64-bit number has at most 20 digits, so to_chars cannot run out of room and its error code
  // is not looked at. It writes no terminator, hence the views built from the end pointers.
  char ids[2][24];
  auto id_end = std::to_chars(ids[0], ids[0] + sizeof ids[0], id).ptr;
  auto seq_end = std::to_chars(ids[1], ids[1] + sizeof ids[1], seq).ptr;
  std::string_view id_text(ids[0], id_end), seq_text(ids[1], seq_end);

  // The length is needed before the text exists, since the prefix goes first. For an output frame
  // with id 7, seq 12 and 5 bytes: 62 + 1 + 7 + 2 + 13 + 8 + 3 = 96.
  const size_t body_len = head.size() + id_text.size() + kSeq.size() + seq_text.size() +
                          kData.size() + base64_encoded_size(bytes.size()) + kTail.size();
  // The limit applies to the body without its four prefix bytes. Testing it before the buffer is
  // touched leaves the old contents of `frame` intact on failure.
  if (body_len > MAX_FRAME_LEN) {
    return std::unexpected(IoError::invalid_data(fmt::format("frame too large: {} bytes", body_len)));
  }
  // From here the old contents are gone, so `bytes` must not point into `frame`.
  frame.clear();
  frame.reserve(4 + body_len);
  // Big-endian length of the body alone: 96 is written as 00 00 00 60, and the whole frame is then
  // 100 bytes.
  frame.push_back(static_cast<char>((body_len >> 24) & 0xff));
  frame.push_back(static_cast<char>((body_len >> 16) & 0xff));
  frame.push_back(static_cast<char>((body_len >> 8) & 0xff));
  frame.push_back(static_cast<char>(body_len & 0xff));
  frame += head;
  frame += id_text;
  frame += kSeq;
  frame += seq_text;
  frame += kData;
  // Has to add exactly base64_encoded_size(bytes.size()) characters, or the prefix already written
  // would be wrong.
  base64_append(frame, bytes);
  frame += kTail;
  return {};
}

// Each head stops right before the id's digits, so the id must stay the first key of the payload.
constexpr std::string_view kOutputHead = R"({"protocol_version":1,"kind":"output","payload":{"session_id":)";
constexpr std::string_view kStreamDataHead =
    R"({"protocol_version":1,"kind":"net-stream-data","payload":{"stream_id":)";

}  // namespace

std::expected<std::string, IoError> encode_output_frame(std::uint64_t session_id, std::uint64_t seq,
                                                        std::string_view bytes) {
  std::string frame;
  auto done = encode_output_frame_into(frame, session_id, seq, bytes);
  if (!done) return std::unexpected(std::move(done.error()));
  return frame;
}

// A caller that keeps one string across calls can reuse its storage. After an error the string
// still holds the previous frame, so check the result before sending.
std::expected<void, IoError> encode_output_frame_into(std::string& frame, std::uint64_t session_id,
                                                      std::uint64_t seq, std::string_view bytes) {
  return encode_chunk_frame_into(frame, kOutputHead, session_id, seq, bytes);
}

std::expected<std::string, IoError> encode_net_stream_data_frame(std::uint64_t stream_id, std::uint64_t seq,
                                                                 std::string_view bytes) {
  std::string frame;
  auto done = encode_chunk_frame_into(frame, kStreamDataHead, stream_id, seq, bytes);
  if (!done) return std::unexpected(std::move(done.error()));
  return frame;
}

}  // namespace qev::wire
