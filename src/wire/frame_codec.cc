/*
 * Turns envelopes into length-prefixed bytes and back, over a Reader, a Writer or a local socket.
 * Encoding reserves the four header bytes first, appends the body behind them and fills in the
 * length last, so a frame is built in one buffer. Reading goes the other way: header, limit check,
 * body, then decode_body. Nothing is kept between calls, and failures come back as IoError values.
 */
#include "wire/frame_codec.h"

#include "wire/canonical_body.h"

#include <fmt/format.h>

namespace qev::wire {
namespace {

constexpr size_t kHeaderLen = 4;

IoError too_large(size_t n) { return IoError::invalid_data(fmt::format("frame too large: {} bytes", n)); }

// Most significant byte first: a body of 300 bytes gives 00 00 01 2C. The largest allowed body,
// 16777216 bytes, gives 01 00 00 00, so the top byte is needed. Callers check the limit before
// this, so no higher bits of n are lost.
void put_header(char* at, size_t n) {
  at[0] = static_cast<char>((n >> 24) & 0xff);
  at[1] = static_cast<char>((n >> 16) & 0xff);
  at[2] = static_cast<char>((n >> 8) & 0xff);
  at[3] = static_cast<char>(n & 0xff);
}

// Appends the body to `out` (which may already hold a header's room).
std::expected<void, IoError> append_body(std::string& out, const Envelope& envelope) {
  // Both values are dumped before the first append, so a failure leaves `out` as it was. The kind
  // goes through dump_json too, which quotes and escapes it.
  auto kind = dump_json(Json(envelope.kind));
  if (!kind) return std::unexpected(IoError::invalid_data(std::move(kind.error())));
  auto payload = dump_json(envelope.payload);
  if (!payload) return std::unexpected(IoError::invalid_data(std::move(payload.error())));
  out += fmt::format("{{\"protocol_version\":{},\"kind\":", envelope.protocol_version);
  out += *kind;
  out += ",\"payload\":";
  out += *payload;
  out += '}';
  return {};
}

}  // namespace

std::expected<std::string, IoError> encode_body(const Envelope& envelope) {
  std::string body;
  if (auto st = append_body(body, envelope); !st) return std::unexpected(std::move(st.error()));
  if (body.size() > MAX_FRAME_LEN) return std::unexpected(too_large(body.size()));
  return body;
}

std::expected<std::string, IoError> encode_frame(const Envelope& envelope) {
  std::string frame(kHeaderLen, '\0');
  if (auto st = append_body(frame, envelope); !st) return std::unexpected(std::move(st.error()));
  // The limit applies to the body alone: a body of exactly 16777216 bytes passes and makes a frame
  // of 16777220.
  size_t body_len = frame.size() - kHeaderLen;
  if (body_len > MAX_FRAME_LEN) return std::unexpected(too_large(body_len));
  put_header(frame.data(), body_len);
  return frame;
}

std::expected<Envelope, IoError> decode_body(std::string_view body) {
  // A body the canonical decoder does not take is not yet an error; the general parser below
  // decides.
  if (auto fast = decode_canonical_body(body)) return std::move(*fast);
  ParseOptions options;
  options.max_depth = 127;
  options.refuse_repeated_top_keys = true;
  auto json = parse_json(body, options);
  if (!json) return std::unexpected(IoError::invalid_data(std::move(json.error())));
  auto envelope = from_json<Envelope>(std::move(*json));
  if (!envelope) return std::unexpected(IoError::invalid_data(std::move(envelope.error())));
  return std::move(*envelope);
}

std::expected<Envelope, IoError> read_frame(Reader& in) {
  char header[kHeaderLen] = {0, 0, 0, 0};
  if (auto st = read_exact(in, header); !st) return std::unexpected(std::move(st.error()));
  // Each byte passes through unsigned char because a plain char may be signed: 0x80 would
  // otherwise widen to a huge value and spoil the higher bytes.
  size_t len = (size_t{static_cast<unsigned char>(header[0])} << 24) |
               (size_t{static_cast<unsigned char>(header[1])} << 16) |
               (size_t{static_cast<unsigned char>(header[2])} << 8) |
               size_t{static_cast<unsigned char>(header[3])};
  if (len > MAX_FRAME_LEN) return std::unexpected(too_large(len));
  std::string body;
  // Without zero-filling first: the read fills it or the body is dropped.
  // (g++ 12's library hands the callback the capacity: return our length.)
  body.resize_and_overwrite(len, [len](char*, size_t) { return len; });
  // A length of zero reads nothing here and leaves decode_body to judge the empty text.
  if (auto st = read_exact(in, body); !st) return std::unexpected(std::move(st.error()));
  return decode_body(body);
}

std::expected<Envelope, IoError> read_frame(const platform::LocalStream& in) {
  // SocketStream does not read ahead, so a wrapper made for one call takes no bytes of the next
  // frame.
  SocketStream s(in);
  return read_frame(s);
}

std::expected<void, IoError> write_encoded_frame(Writer& out, std::string_view frame) {
  // A failed write returns at once, without a flush.
  if (auto st = write_all(out, frame); !st) return st;
  return out.flush();
}

std::expected<void, IoError> write_encoded_frame(const platform::LocalStream& out,
                                                 std::string_view frame) {
  SocketStream s(out);
  return write_encoded_frame(s, frame);
}

std::expected<void, IoError> write_frame(Writer& out, const Envelope& envelope) {
  auto frame = encode_frame(envelope);
  if (!frame) return std::unexpected(std::move(frame.error()));
  return write_encoded_frame(out, *frame);
}

std::expected<void, IoError> write_frame(const platform::LocalStream& out, const Envelope& envelope) {
  SocketStream s(out);
  return write_frame(s, envelope);
}

}  // namespace qev::wire
